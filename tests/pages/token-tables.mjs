// The token values each look, style and theme must end with.

// token → [native on the mac look, native on the Windows look, signal, soft]
export const TYPE_AND_SHAPE = {
  "--font": [
    "-apple-system, BlinkMacSystemFont, \"SF Pro Text\", \"Helvetica Neue\", system-ui, sans-serif",
    "\"Segoe UI Variable Text\", \"Segoe UI\", Selawik, system-ui, sans-serif",
    "\"IBM Plex Sans\", system-ui, sans-serif",
    "\"Nunito\", system-ui, sans-serif"
  ],
  "--display-font": [
    "-apple-system, BlinkMacSystemFont, \"SF Pro Display\", \"Helvetica Neue\", system-ui, sans-serif",
    "\"Segoe UI Variable Display\", \"Segoe UI\", Selawik, system-ui, sans-serif",
    "\"IBM Plex Sans\", system-ui, sans-serif",
    "\"Baloo 2\", \"Nunito\", sans-serif"
  ],
  "--display-weight": [
    "600",
    "600",
    "600",
    "700"
  ],
  "--display-spacing": [
    "-0.015em",
    "-0.015em",
    "-0.02em",
    "-0.01em"
  ],
  "--num-font": [
    "-apple-system, BlinkMacSystemFont, \"SF Pro Display\", system-ui, sans-serif",
    "\"Segoe UI Variable Display\", \"Segoe UI\", Selawik, system-ui, sans-serif",
    "\"IBM Plex Mono\", ui-monospace, monospace",
    "\"Baloo 2\", \"Nunito\", sans-serif"
  ],
  "--num-weight": [
    "600",
    "600",
    "500",
    "700"
  ],
  "--label-font": [
    "-apple-system, BlinkMacSystemFont, system-ui, sans-serif",
    "\"Segoe UI Variable Text\", \"Segoe UI\", Selawik, system-ui, sans-serif",
    "\"IBM Plex Mono\", ui-monospace, monospace",
    "\"Nunito\", system-ui, sans-serif"
  ],
  "--label-size": [
    "11px",
    "11px",
    "10.5px",
    "12px"
  ],
  "--label-weight": [
    "600",
    "600",
    "500",
    "800"
  ],
  "--label-case": [
    "none",
    "none",
    "uppercase",
    "none"
  ],
  "--label-spacing": [
    "0",
    "0",
    "0.08em",
    "0"
  ],
  "--radius": [
    "12px",
    "8px",
    "4px",
    "22px"
  ],
  "--radius-sm": [
    "8px",
    "4px",
    "2px",
    "14px"
  ],
  "--btn-radius": [
    "7px",
    "4px",
    "2px",
    "999px"
  ],
  "--switch-radius": [
    "999px",
    "999px",
    "2px",
    "999px"
  ],
  "--knob-radius": [
    "999px",
    "999px",
    "1px",
    "999px"
  ],
  "--icon-font": [
    "'Material Symbols Rounded'",
    "'Material Symbols Rounded'",
    "'Material Symbols Sharp'",
    "'Material Symbols Rounded'"
  ],
  "--pop-gap": [
    "0px",
    "0px",
    "5px",
    "0px"
  ]
};

// token → colour per column
export const COLOURS = {
  "color-scheme": {
    "native-light": "light",
    "native-dark": "dark",
    "win-light": "light",
    "win-dark": "dark",
    "signal-light": "light",
    "signal-dark": "dark",
    "soft-light": "light",
    "soft-dark": "dark"
  },
  "--menu-bg": {
    "native-light": "rgba(246,246,248,0.92)",
    "native-dark": "rgba(40,40,44,0.92)",
    "win-light": "rgba(243,243,243,0.95)",
    "win-dark": "rgba(44,44,44,0.95)",
    "signal-light": "#fbfbf8",
    "signal-dark": "#17181a",
    "soft-light": "rgba(255,255,255,0.97)",
    "soft-dark": "rgba(36,38,44,0.97)"
  },
  "--menu-solid": {
    "native-light": "#f6f6f8",
    "native-dark": "#2c2c30",
    "win-light": "#f3f3f3",
    "win-dark": "#2c2c2c",
    "signal-light": "#fbfbf8",
    "signal-dark": "#17181a",
    "soft-light": "#ffffff",
    "soft-dark": "#24262c"
  },
  "--surface": {
    "native-light": "#ffffff",
    "native-dark": "#2a2a2e",
    "win-light": "#fbfbfb",
    "win-dark": "#202020",
    "signal-light": "#ffffff",
    "signal-dark": "#1c1d20",
    "soft-light": "#ffffff",
    "soft-dark": "#24262c"
  },
  "--surface2": {
    "native-light": "rgba(0,0,0,0.045)",
    "native-dark": "rgba(255,255,255,0.07)",
    "win-light": "rgba(0,0,0,0.04)",
    "win-dark": "rgba(255,255,255,0.06)",
    "signal-light": "#efefe9",
    "signal-dark": "#25272b",
    "soft-light": "#f1f6fa",
    "soft-dark": "#2e323a"
  },
  "--hover": {
    "native-light": "rgba(0,0,0,0.06)",
    "native-dark": "rgba(255,255,255,0.08)",
    "win-light": "rgba(0,0,0,0.05)",
    "win-dark": "rgba(255,255,255,0.07)",
    "signal-light": "#e8e8e1",
    "signal-dark": "#2a2c30",
    "soft-light": "#eaf3f9",
    "soft-dark": "#333844"
  },
  "--fg": {
    "native-light": "#1d1d1f",
    "native-dark": "#f5f5f7",
    "win-light": "#1b1b1b",
    "win-dark": "#ffffff",
    "signal-light": "#121212",
    "signal-dark": "#ecece6",
    "soft-light": "#1a1a2e",
    "soft-dark": "#f5f5f7"
  },
  "--fg2": {
    "native-light": "#5f6066",
    "native-dark": "#b0b0b6",
    "win-light": "#5d5d5d",
    "win-dark": "#c5c5c5",
    "signal-light": "#4d4d47",
    "signal-dark": "#a9a9a1",
    "soft-light": "#56606e",
    "soft-dark": "#adb4bf"
  },
  "--fg3": {
    "native-light": "#7c7c82",
    "native-dark": "#8e8e95",
    "win-light": "#707070",
    "win-dark": "#9d9d9d",
    "signal-light": "#6e6e67",
    "signal-dark": "#85857e",
    "soft-light": "#6f7886",
    "soft-dark": "#8790a0"
  },
  "--border": {
    "native-light": "rgba(0,0,0,0.1)",
    "native-dark": "rgba(255,255,255,0.1)",
    "win-light": "rgba(0,0,0,0.09)",
    "win-dark": "rgba(255,255,255,0.09)",
    "signal-light": "#d6d6ce",
    "signal-dark": "#303236",
    "soft-light": "#e2e9ef",
    "soft-dark": "rgba(255,255,255,0.09)"
  },
  "--accent": {
    "native-light": "#1468e8",
    "native-dark": "#2a72e5",
    "win-light": "#0067c0",
    "win-dark": "#4cc2ff",
    "signal-light": "#c6f432",
    "signal-dark": "#c6f432",
    "soft-light": "#1a6fa0",
    "soft-dark": "#64d2ff"
  },
  "--accent-fg": {
    "native-light": "#ffffff",
    "native-dark": "#ffffff",
    "win-light": "#ffffff",
    "win-dark": "#000000",
    "signal-light": "#121212",
    "signal-dark": "#121212",
    "soft-light": "#ffffff",
    "soft-dark": "#0b2233"
  },
  "--accent-text": {
    "native-light": "#1262d8",
    "native-dark": "#7fb2ff",
    "win-light": "#005fb8",
    "win-dark": "#60cdff",
    "signal-light": "#3d6a00",
    "signal-dark": "#c6f432",
    "soft-light": "#1a6fa0",
    "soft-dark": "#7fdaff"
  },
  "--accent-soft": {
    "native-light": "rgba(20,104,232,0.1)",
    "native-dark": "rgba(80,150,255,0.16)",
    "win-light": "rgba(0,103,192,0.09)",
    "win-dark": "rgba(76,194,255,0.12)",
    "signal-light": "#eef9cc",
    "signal-dark": "rgba(198,244,50,0.12)",
    "soft-light": "rgba(42,171,224,0.14)",
    "soft-dark": "rgba(100,210,255,0.14)"
  },
  "--success": {
    "native-light": "#1b7f45",
    "native-dark": "#4cd472",
    "win-light": "#1b7f45",
    "win-dark": "#4cd472",
    "signal-light": "#2f7d1f",
    "signal-dark": "#8fdc6e",
    "soft-light": "#15803d",
    "soft-dark": "#4ade80"
  },
  "--success-soft": {
    "native-light": "rgba(31,143,78,0.12)",
    "native-dark": "rgba(52,199,89,0.16)",
    "win-light": "rgba(31,143,78,0.12)",
    "win-dark": "rgba(52,199,89,0.16)",
    "signal-light": "#e4f2dc",
    "signal-dark": "rgba(123,211,91,0.14)",
    "soft-light": "rgba(22,163,74,0.12)",
    "soft-dark": "rgba(48,209,88,0.15)"
  },
  "--danger": {
    "native-light": "#c62828",
    "native-dark": "#ff7a72",
    "win-light": "#c62828",
    "win-dark": "#ff7a72",
    "signal-light": "#c8321b",
    "signal-dark": "#ff7a63",
    "soft-light": "#c62828",
    "soft-dark": "#ff7b72"
  },
  "--danger-soft": {
    "native-light": "rgba(211,47,47,0.1)",
    "native-dark": "rgba(255,105,97,0.15)",
    "win-light": "rgba(211,47,47,0.1)",
    "win-dark": "rgba(255,105,97,0.15)",
    "signal-light": "#fbe3de",
    "signal-dark": "rgba(255,107,82,0.14)",
    "soft-light": "rgba(220,38,38,0.1)",
    "soft-dark": "rgba(255,69,58,0.15)"
  },
  "--warn": {
    "native-light": "#b86e00",
    "native-dark": "#ffb340",
    "win-light": "#b86e00",
    "win-dark": "#ffb340",
    "signal-light": "#9a5c00",
    "signal-dark": "#ffb547",
    "soft-light": "#b4652c",
    "soft-dark": "#f0a970"
  },
  "--toolbar-bg": {
    "native-light": "rgba(30,30,32,0.84)",
    "native-dark": "rgba(52,52,56,0.92)",
    "win-light": "rgba(32,32,32,0.88)",
    "win-dark": "rgba(44,44,44,0.94)",
    "signal-light": "#121212",
    "signal-dark": "#ecece6",
    "soft-light": "rgba(255,255,255,0.97)",
    "soft-dark": "rgba(36,38,44,0.97)"
  },
  "--toolbar-fg": {
    "native-light": "#f2f2f4",
    "native-dark": "#f2f2f4",
    "win-light": "#f2f2f4",
    "win-dark": "#f2f2f4",
    "signal-light": "#ecece6",
    "signal-dark": "#121212",
    "soft-light": "#1a1a2e",
    "soft-dark": "#f5f5f7"
  },
  "--phone-wall": {
    "native-light": "linear-gradient(170deg,#6f97d0,#b597cb 60%,#e6ad8c)",
    "native-dark": "linear-gradient(170deg,#24365a,#4a3560 60%,#6b3f37)",
    "win-light": "linear-gradient(170deg,#6f97d0,#b597cb 60%,#e6ad8c)",
    "win-dark": "linear-gradient(170deg,#24365a,#4a3560 60%,#6b3f37)",
    "signal-light": "linear-gradient(180deg,#1b1c1f,#33382a)",
    "signal-dark": "linear-gradient(180deg,#1b1c1f,#33382a)",
    "soft-light": "linear-gradient(165deg,#2aabe0,#87ceeb 55%,#f0c9a0)",
    "soft-dark": "linear-gradient(165deg,#123f60,#2a6f96 55%,#7a5238)"
  },
  "--btn2-bg": {
    "native-light": "rgba(0,0,0,0.06)",
    "native-dark": "rgba(255,255,255,0.1)",
    "win-light": "#ffffff",
    "win-dark": "rgba(255,255,255,0.06)",
    "signal-light": "#ffffff",
    "signal-dark": "transparent",
    "soft-light": "#eef4f9",
    "soft-dark": "#2e323a"
  },
  "--btn2-fg": {
    "native-light": "#1d1d1f",
    "native-dark": "#f5f5f7",
    "win-light": "#1b1b1b",
    "win-dark": "#ffffff",
    "signal-light": "#121212",
    "signal-dark": "#ecece6",
    "soft-light": "#1a1a2e",
    "soft-dark": "#f5f5f7"
  },
  "--btn2-border": {
    "native-light": "transparent",
    "native-dark": "transparent",
    "win-light": "rgba(0,0,0,0.13)",
    "win-dark": "rgba(255,255,255,0.1)",
    "signal-light": "#121212",
    "signal-dark": "#4a4c51",
    "soft-light": "transparent",
    "soft-dark": "transparent"
  },
  "--switch-off": {
    "native-light": "#d1d1d6",
    "native-dark": "#4a4a50",
    "win-light": "#c4c4c4",
    "win-dark": "#5a5a5a",
    "signal-light": "#c9c9c1",
    "signal-dark": "#3a3c41",
    "soft-light": "#d3dce4",
    "soft-dark": "#3d434e"
  },
  "--knob": {
    "native-light": "#ffffff",
    "native-dark": "#ffffff",
    "win-light": "#ffffff",
    "win-dark": "#000000",
    "signal-light": "#121212",
    "signal-dark": "#121212",
    "soft-light": "#ffffff",
    "soft-dark": "#ffffff"
  },
  "--seg-on": {
    "native-light": "#ffffff",
    "native-dark": "#5a5a60",
    "win-light": "#ffffff",
    "win-dark": "rgba(255,255,255,0.12)",
    "signal-light": "#121212",
    "signal-dark": "#c6f432",
    "soft-light": "#ffffff",
    "soft-dark": "#3d4452"
  },
  "--seg-on-fg": {
    "native-light": "#1d1d1f",
    "native-dark": "#ffffff",
    "win-light": "#1b1b1b",
    "win-dark": "#ffffff",
    "signal-light": "#c6f432",
    "signal-dark": "#121212",
    "soft-light": "#1a6fa0",
    "soft-dark": "#ffffff"
  },
  "--panel-shadow": {
    "native-light": "inset 0 0 0 0.5px rgba(0,0,0,0.16)",
    "native-dark": "inset 0 0 0 0.5px rgba(255,255,255,0.16)",
    "win-light": "inset 0 0 0 1px rgba(0,0,0,0.07)",
    "win-dark": "inset 0 0 0 1px rgba(255,255,255,0.08)",
    "signal-light": "inset 0 0 0 1px #121212, 5px 5px 0 rgba(18,18,18,0.16)",
    "signal-dark": "inset 0 0 0 1px #3a3c41, 5px 5px 0 rgba(0,0,0,0.55)",
    "soft-light": "inset 0 0 0 0.5px rgba(10,40,70,0.1)",
    "soft-dark": "inset 0 0 0 0.5px rgba(255,255,255,0.12)"
  },
  "--seg-on-shadow": {
    "native-light": "0 1px 2px rgba(0,0,0,0.12), 0 0 0 0.5px rgba(0,0,0,0.06)",
    "native-dark": "0 1px 2px rgba(0,0,0,0.3)",
    "win-light": "0 1px 2px rgba(0,0,0,0.12), 0 0 0 0.5px rgba(0,0,0,0.06)",
    "win-dark": "0 1px 2px rgba(0,0,0,0.3)",
    "signal-light": "none",
    "signal-dark": "none",
    "soft-light": "0 1px 3px rgba(10,40,70,0.14)",
    "soft-dark": "0 1px 2px rgba(0,0,0,0.3)"
  },
  "--live-dot": {
    "native-light": "#34c759",
    "native-dark": "#34c759",
    "win-light": "#34c759",
    "win-dark": "#34c759",
    "signal-light": "#34c759",
    "signal-dark": "#34c759",
    "soft-light": "#34c759",
    "soft-dark": "#34c759"
  }
};
