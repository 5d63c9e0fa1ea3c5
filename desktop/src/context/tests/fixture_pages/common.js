window.QB = { esc: (s) => String(s) };
