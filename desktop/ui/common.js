// Shared by every page: look and host, theme and style, the bridge to the native
// side, the last state and settings, and the formatting helpers. Publishes only QB.
(function () {
  'use strict';
  const root = document.documentElement;
  const T = window.__ORBILUNE__;
  const STYLES = ['native', 'signal', 'soft'];
  const STYLE_KEY = 'qb.style';

  const uaWin = /windows/i.test(navigator.userAgent || '') ? 'windows' : 'mac';
  const platform = window.__QB_PLATFORM || uaWin;
  const host = window.__QB_HOST || uaWin;
  const isWin = platform === 'windows';
  // Only a Mac has the application menu with ⌘ shortcuts; every other host uses Ctrl.
  const ctrlHost = host !== 'mac';
  root.setAttribute('data-platform', platform);
  root.setAttribute('data-host', host);

  const dark = window.matchMedia('(prefers-color-scheme: dark)');

  let settings = null;
  let state = null;
  const stateSubs = [];
  const settingsSubs = [];

  try {
    const stored = window.localStorage.getItem(STYLE_KEY);
    if (STYLES.includes(stored)) root.setAttribute('data-style', stored);
  } catch (e) { /* no storage: the style comes from the settings */ }

  function invoke(cmd, args) {
    return T.core.invoke(cmd, args || {});
  }

  function logUi(level, msg) {
    try {
      Promise.resolve(invoke('log_ui', { level, msg: String(msg) })).catch(() => {});
    } catch (e) { /* forwarding must never raise */ }
  }

  function currentWindow() {
    return T.window.getCurrentWindow();
  }

  function listen(ev, cb) {
    return T.event.listen(ev, (e) => cb(e.payload));
  }

  // A failing subscriber is logged and does not keep the later ones from running.
  function notify(subs, value) {
    for (const f of subs) {
      try {
        f(value);
      } catch (e) {
        logUi('error', location.pathname + ': ' + (e && e.message ? e.message : String(e)));
      }
    }
  }

  function esc(s) {
    if (s === null || s === undefined) return '';
    return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
  }

  // Escaped, with each hyphenated word (Wi-Fi, -ltnp) kept whole: a line may
  // break after a hyphen, and the fonts have no non-breaking one.
  function escWords(s) {
    return esc(s).replace(/[^\s&;<>-]{0,24}(?:-[^\s&;<>-]{1,24})+/g, (w) => '<span class="nw">' + w + '</span>');
  }

  // A phone's text, escaped and isolated: whatever direction marks it holds,
  // the words around it keep their order.
  function bdi(s) {
    return '<bdi>' + esc(closeDirections(s)) + '</bdi>';
  }

  // The text with what its direction marks left open closed at its end:
  // Chromium and WebKit let an override that is followed by an unclosed
  // isolate run on past the end of the <bdi>.
  function closeDirections(s) {
    const t = s === null || s === undefined ? '' : String(s);
    const open = [];
    for (const c of t) {
      if ('\u202A\u202B\u202D\u202E'.includes(c)) open.push('\u202C');
      else if ('\u2066\u2067\u2068'.includes(c)) open.push('\u2069');
      else if (c === '\u202C' && open[open.length - 1] === '\u202C') open.pop();
      else if (c === '\u2069' && open.includes('\u2069')) open.length = open.lastIndexOf('\u2069');
    }
    return t + open.reverse().join('');
  }

  // One of our texts that has a phone's name filled in: escaped, each
  // occurrence of the name isolated.
  function escNamed(text, name) {
    const t = text === null || text === undefined ? '' : String(text);
    const n = name === null || name === undefined ? '' : String(name);
    if (!n || !t.includes(n)) return escWords(t);
    return t.split(n).map(escWords).join(bdi(n));
  }

  // Icon names can come from the state, so only ligature names get through.
  function ic(name, extra, style) {
    const n = String(name == null ? '' : name);
    if (!/^[a-z0-9_]+$/.test(n)) return '';
    return '<span class="ic ' + esc(extra || '') + '" style="' + esc(style || '') + '">' + n + '</span>';
  }

  function pad(n) {
    return String(n).padStart(2, '0');
  }

  function ms(v) {
    if (v === null || v === undefined) return '— ms';
    if (v < 1) return '<1 ms';
    return v + ' ms';
  }

  function elapsed(startMs) {
    if (!startMs) return '00:00';
    const s = Math.max(0, Math.floor((Date.now() - startMs) / 1000));
    const h = Math.floor(s / 3600);
    const m = Math.floor(s / 60) % 60;
    const sec = s % 60;
    return h ? h + ':' + pad(m) + ':' + pad(sec) : pad(m) + ':' + pad(sec);
  }

  function countdown(expiresAtMs) {
    if (!expiresAtMs) return '0:00';
    const s = Math.max(0, Math.ceil((expiresAtMs - Date.now()) / 1000));
    return Math.floor(s / 60) + ':' + pad(s % 60);
  }

  function midnight(d) {
    return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  }

  function relDay(t) {
    if (!t) return 'Never used';
    const now = Date.now();
    const then = new Date(t);
    // Rounded, so a 23- or 25-hour day across a clock change still counts as one.
    const days = Math.round((midnight(new Date(now)) - midnight(then)) / 86400000);
    if (days <= 0) {
      const minutes = Math.floor((now - t) / 60000);
      if (minutes < 2) return 'Just now';
      if (minutes < 60) return minutes + ' min ago';
      return 'Today';
    }
    if (days === 1) return 'Yesterday';
    if (days < 7) return days + ' days ago';
    if (days < 30) return Math.floor(days / 7) + (days < 14 ? ' week ago' : ' weeks ago');
    return then.toLocaleDateString(undefined, { day: 'numeric', month: 'short' });
  }

  function resolvedTheme() {
    const a = settings ? settings.appearance : undefined;
    if (a === 'Dark') return 'dark';
    if (a === 'Light') return 'light';
    return dark.matches ? 'dark' : 'light';
  }

  function resolvedStyle() {
    const s = String((settings && settings.style) || 'Native').toLowerCase();
    return STYLES.includes(s) ? s : 'native';
  }

  function applyTheme() {
    root.setAttribute('data-theme', resolvedTheme());
    if (!settings) return;
    const style = resolvedStyle();
    root.setAttribute('data-style', style);
    try {
      window.localStorage.setItem(STYLE_KEY, style);
    } catch (e) { /* ignored: the settings bring the style next time */ }
  }

  async function init() {
    try {
      settings = await invoke('get_settings');
    } catch (e) {
      console.error('get_settings', e);
    }
    applyTheme();
    try {
      state = await invoke('get_state');
    } catch (e) {
      console.error('get_state', e);
    }
    await listen('app_state', (p) => {
      state = p;
      notify(stateSubs, p);
    });
    await listen('settings', (p) => {
      settings = p;
      applyTheme();
      notify(settingsSubs, p);
    });
    return { state, settings };
  }

  async function setSetting(key, value) {
    try {
      settings = await invoke('set_setting', { key, value });
      applyTheme();
    } catch (e) {
      logUi('warn', 'set_setting ' + key + ': ' + String(e));
    }
    return settings;
  }

  // The label names a key the user can press: ⌘ only in the Mac look on a Mac.
  function key(k) {
    return (isWin || ctrlHost ? 'Ctrl+' : '⌘') + String(k).toUpperCase();
  }

  function modKey(e) {
    return ctrlHost ? e.ctrlKey && !e.altKey : e.metaKey;
  }

  function closeOwnWindow() {
    return invoke('close_window', { label: currentWindow().label });
  }

  function buildCaptionBars() {
    for (const bar of document.querySelectorAll('.titlebar')) {
      if (bar.querySelector('.caption')) continue;
      const app = document.createElement('span');
      app.className = 'ic qb-app';
      app.textContent = 'cast';
      bar.insertBefore(app, bar.firstChild);
      const cap = document.createElement('div');
      cap.className = 'caption';
      for (const [id, title, icon] of [['min', 'Minimize', 'remove'], ['max', 'Maximize', 'crop_square'], ['close', 'Close', 'close']]) {
        const b = document.createElement('button');
        b.type = 'button';
        b.setAttribute('data-cap', id);
        b.title = title;
        b.setAttribute('aria-label', title);
        if (id === 'max') b.disabled = true;
        if (id === 'close') b.className = 'close';
        const i = document.createElement('span');
        i.className = 'ic';
        i.textContent = icon;
        b.appendChild(i);
        cap.appendChild(b);
      }
      cap.addEventListener('click', (ev) => {
        const b = ev.target instanceof Element ? ev.target.closest('[data-cap]') : null;
        if (!b || b.disabled) return;
        const id = b.getAttribute('data-cap');
        if (id === 'min') currentWindow().minimize();
        else if (id === 'close') closeOwnWindow();
      });
      bar.appendChild(cap);
    }
  }

  function onShortcut(e) {
    if (!e.ctrlKey || e.altKey || e.defaultPrevented) return;
    const k = String(e.key || '').toLowerCase();
    if (k === ',') {
      e.preventDefault();
      invoke('open_settings', {});
    } else if (k === 'w') {
      e.preventDefault();
      const w = currentWindow();
      if (w.label === 'mirror' || w.label === 'popover') w.hide();
      else closeOwnWindow();
    }
  }

  // Load sequence.
  if (dark.addEventListener) dark.addEventListener('change', applyTheme);
  else if (dark.addListener) dark.addListener(applyTheme);

  if (isWin) {
    if (document.readyState !== 'loading') buildCaptionBars();
    else document.addEventListener('DOMContentLoaded', buildCaptionBars);
  }

  if (ctrlHost) document.addEventListener('keydown', onShortcut);

  window.addEventListener('error', (e) => {
    logUi('error', location.pathname + ': ' + e.message + ' @' + e.lineno);
  });
  window.addEventListener('unhandledrejection', (e) => {
    logUi('error', location.pathname + ': ' + String(e.reason));
  });

  const QB = {
    platform, host, isWin,
    // The word for this computer: the look's own on the Windows look, else the host's.
    dev: isWin ? 'PC' : host === 'mac' ? 'Mac' : 'computer',
    key, modKey, T, invoke, listen, init, esc, escWords, bdi, escNamed, ic, pad, ms, elapsed, countdown, relDay,
    applyTheme, resolvedStyle, logUi,
    get state() { return state; },
    get settings() { return settings; },
    onState(f) { stateSubs.push(f); },
    onSettings(f) { settingsSubs.push(f); },
    setSetting,
    get win() { return currentWindow(); },
  };
  Object.freeze(QB);
  window.QB = QB;
})();
