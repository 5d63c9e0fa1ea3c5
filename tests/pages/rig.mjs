// Page test rig: Debian's Chromium through playwright-core, the pages served from
// desktop/ui on a fake origin, a recording stand-in for the page API, and a paused
// page clock so every timer moves only when a test says so.
import { chromium, errors } from 'playwright-core';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../desktop/ui');
export const ORIGIN = 'http://ui.orbilune.test';
// Served the same way, never reaching the network; a loopback name makes a secure context.
export const LOOPBACK = 'http://localhost';
export const CHROMIUM = process.env.ORBILUNE_CHROMIUM || '/usr/bin/chromium';
export const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];

// A fixed moment away from any daylight-saving change in Europe or America.
export const NOW = Date.UTC(2026, 4, 14, 10, 30, 0);

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.txt': 'text/plain', '.woff2': 'font/woff2', '.svg': 'image/svg+xml' };

// playwright makes a fresh temporary profile for each launch.
export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: FLAGS, headless: true });
}

async function serve(route, extra) {
  const url = new URL(route.request().url());
  const rel = decodeURIComponent(url.pathname).replace(/^\/+/, '');
  if (Object.hasOwn(extra, rel)) {
    return route.fulfill({ status: 200, contentType: 'text/html', body: extra[rel] });
  }
  const file = path.resolve(UI_DIR, rel);
  if (!file.startsWith(UI_DIR + path.sep)) return route.fulfill({ status: 404, body: '' });
  try {
    const body = await readFile(file);
    return route.fulfill({ status: 200, contentType: TYPES[path.extname(file)] || 'application/octet-stream', body });
  } catch {
    return route.fulfill({ status: 404, body: '' });
  }
}

// Runs in the page before any of its scripts: the look and host globals and the page API.
function installMock(cfg) {
  if (cfg.platform != null) window.__QB_PLATFORM = cfg.platform;
  if (cfg.host != null) window.__QB_HOST = cfg.host;
  if (cfg.dev) window.__QB_DEV = true;
  try {
    if (cfg.storage && !sessionStorage.getItem('__rig_seeded')) {
      for (const [k, v] of Object.entries(cfg.storage)) localStorage.setItem(k, v);
      sessionStorage.setItem('__rig_seeded', '1');
    }
  } catch { /* storage off in this context */ }
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const m = {
    calls: [], state: cfg.state, settings: cfg.settings, replies: cfg.replies || {},
    rejects: cfg.rejects || {}, held: {}, listeners: {}, focus: [], listenFail: cfg.listenFail || [],
    zoom: cfg.zoom, zooms: [],
  };
  // Native bodies the pages lean on; anything else answers null.
  const native = {
    get_state: () => { if (m.state == null) throw 'no state'; return m.state; },
    get_settings: () => { if (m.settings == null) throw 'no settings'; return m.settings; },
    set_setting: (a) => {
      if (!m.settings || !Object.hasOwn(m.settings, a.key)) throw 'unknown setting or bad value: ' + a.key;
      m.settings = { ...m.settings, [a.key]: a.value };
      return m.settings;
    },
  };
  m.emit = (name, payload) => {
    if (name === 'app_state') m.state = payload;
    if (name === 'settings') m.settings = payload;
    for (const h of m.listeners[name] || []) h({ event: name, id: 0, payload: clone(payload) });
  };
  m.setFocus = (on) => { for (const h of m.focus) h({ payload: on }); };
  // The desktop's text scale, as the native side tells a page of a new one.
  m.setZoom = (z) => { m.zoom = z; for (const h of m.zooms) h({ payload: z }); };
  const record = (cmd, args) => { m.calls.push({ cmd, args: clone(args) }); };
  const invoke = (cmd, args) => {
    record(cmd, args);
    if (Object.hasOwn(m.rejects, cmd)) return Promise.reject(m.rejects[cmd]);
    if (m.held[cmd]) return new Promise((res, rej) => m.held[cmd].push({ res, rej }));
    if (Object.hasOwn(m.replies, cmd)) return Promise.resolve(clone(m.replies[cmd]));
    try {
      return Promise.resolve(clone(native[cmd] ? native[cmd](args || {}) : null));
    } catch (e) {
      return Promise.reject(String(e));
    }
  };
  m.release = (cmd, value, error) => {
    const q = m.held[cmd] || [];
    delete m.held[cmd];
    for (const p of q) (error !== undefined ? p.rej(error) : p.res(clone(value)));
    return q.length;
  };
  let channels = 0;
  class Channel {
    constructor() { this.id = ++channels; this.onmessage = null; }
    toJSON() { return { __channel: this.id }; }
  }
  const op = (name, result) => (arg) => { record(name, arg); return Promise.resolve(result); };
  const handle = {
    label: cfg.label,
    minimize: op('window|minimize'),
    hide: op('window|hide'),
    setSize: op('window|set_size'),
    outerPosition: op('window|outer_position', { x: 0, y: 0 }),
    scaleFactor: op('window|scale_factor', 1),
    startDragging: op('window|start_dragging'),
    onFocusChanged: (h) => { m.focus.push(h); return Promise.resolve(() => {}); },
    get zoom() { return m.zoom; },
    onZoomChanged: (h) => { m.zooms.push(h); return Promise.resolve(() => {}); },
  };
  window.__mock = m;
  window.__ORBILUNE__ = {
    core: { invoke, Channel },
    event: {
      listen: (name, h) => {
        if (m.listenFail.includes(name)) return Promise.reject('listen ' + name + ' refused');
        (m.listeners[name] ||= []).push(h);
        return Promise.resolve(() => { m.listeners[name] = m.listeners[name].filter((x) => x !== h); });
      },
    },
    window: { getCurrentWindow: () => handle },
    dpi: {
      LogicalSize: function LogicalSize(width, height) { this.width = width; this.height = height; },
      PhysicalPosition: function PhysicalPosition(x, y) { this.x = x; this.y = y; },
    },
    app: { getName: () => Promise.resolve('Orbilune'), getVersion: () => Promise.resolve('0.1.0') },
  };
}

export class PageRig {
  constructor(context, page, opts) {
    this.context = context;
    this.page = page;
    this.opts = opts;
    this.errors = [];
    page.on('pageerror', (e) => this.errors.push(e.message));
  }

  // Every command the page invoked, in order; with a name, only those.
  async calls(cmd) {
    const all = await this.page.evaluate(() => window.__mock.calls);
    return cmd ? all.filter((c) => c.cmd === cmd) : all;
  }

  // Commands other than the foundation's start-up reads and the height reports.
  async actions() {
    const quiet = new Set(['get_state', 'get_settings', 'popover_resize', 'log_ui']);
    return (await this.calls()).filter((c) => !quiet.has(c.cmd));
  }

  clearCalls() { return this.page.evaluate(() => { window.__mock.calls.length = 0; }); }
  emit(name, payload) { return this.page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]); }
  async pushState(state) { await this.emit('app_state', state); await this.settle(); }
  async pushSettings(settings) { await this.emit('settings', settings); await this.settle(); }
  focus(on = true) { return this.page.evaluate((v) => window.__mock.setFocus(v), on); }
  reply(cmd, value) { return this.page.evaluate(([c, v]) => { window.__mock.replies[c] = v; }, [cmd, value]); }
  reject(cmd, text) { return this.page.evaluate(([c, t]) => { window.__mock.rejects[c] = t; }, [cmd, text]); }
  unreject(cmd) { return this.page.evaluate((c) => { delete window.__mock.rejects[c]; }, cmd); }
  hold(cmd) { return this.page.evaluate((c) => { window.__mock.held[c] = []; }, cmd); }
  release(cmd, value, error) {
    return this.page.evaluate(([c, v, e]) => window.__mock.release(c, v, e ?? undefined), [cmd, value, error ?? null]);
  }

  // Switches the system colour scheme and waits until the page has been told: the
  // browser fires the media query's change event at its next rendering step, some
  // real time after the switch, and the paused page clock does not bring it closer.
  async colorScheme(scheme) {
    const before = await this.page.evaluate(() => {
      if (!window.__rigScheme) {
        const s = { changes: 0, query: matchMedia('(prefers-color-scheme: dark)') };
        s.query.addEventListener('change', () => { s.changes++; });
        window.__rigScheme = s;
      }
      return { changes: window.__rigScheme.changes, dark: window.__rigScheme.query.matches };
    });
    await this.page.emulateMedia({ colorScheme: scheme });
    if (before.dark === (scheme === 'dark')) return;
    await this.until((n) => window.__rigScheme.changes > n, before.changes);
  }

  // Waits until the page has sent at least n commands named cmd. An unhandled rejection
  // reaches the page's handler in a task of its own, which a settle does not wait for.
  untilCalls(cmd, n) {
    return this.until(([c, k]) => window.__mock.calls.filter((x) => x.cmd === c).length >= k, [cmd, n]);
  }

  // Waits until fn(arg) holds in the page. The limit is only there to end a broken run:
  // when it passes, the test's own assertion reports what the page did instead.
  async until(fn, arg) {
    try {
      await this.page.waitForFunction(fn, arg, { timeout: 20_000 });
    } catch (e) {
      if (!(e instanceof errors.TimeoutError)) throw e;
    }
  }

  // Moves the page clock; timers and animation frames due on the way run.
  tick(ms) { return this.page.clock.runFor(ms); }

  // Lets pending promises, an animation frame and short timers run.
  async settle(ms = 40) {
    await this.page.evaluate(() => new Promise((r) => queueMicrotask(r)));
    await this.page.clock.runFor(ms);
    await this.page.evaluate(() => document.fonts.ready.then(() => 0));
    await this.page.clock.runFor(ms);
  }

  text(sel) { return this.page.locator(sel).first().innerText(); }
  close() { return this.context.close(); }
}

// Opens one page of desktop/ui (or a page given in opts.pages) with the stand-in API.
// opts: platform, host (default "linux"), label, state, settings, replies, rejects,
// listenFail, storage, colorScheme, timezone, locale, userAgent, viewport, now, pages,
// zoom (the page's zoom by the desktop's text scale, as the window handle tells it),
// init (a function, or [function, argument], run before the page API is used),
// dev (the developer switches' global, as the native side sets it for the mirror),
// origin (LOOPBACK for a secure context, where WebCodecs exists).
export async function openPage(browser, file, opts = {}) {
  const o = {
    host: 'linux', colorScheme: 'light', timezone: 'Europe/Berlin', locale: 'en-GB',
    viewport: { width: 420, height: 640 }, now: NOW, pages: {}, ...opts,
  };
  const label = o.label ?? file.replace(/\.html.*$/, '');
  const context = await browser.newContext({
    viewport: o.viewport, colorScheme: o.colorScheme, timezoneId: o.timezone, locale: o.locale,
    deviceScaleFactor: o.scale ?? 1, ...(o.userAgent ? { userAgent: o.userAgent } : {}),
  });
  await context.route('**/*', (r) => r.abort());
  const origin = o.origin ?? ORIGIN;
  await context.route(origin + '/**', (r) => serve(r, o.pages));
  // The clock is set before the context has a page: each new document replays both
  // steps and starts paused at o.now however long the browser took between them. On a
  // live page pauseAt moves the running clock and fails once it has passed o.now.
  await context.clock.install({ time: o.now });
  await context.clock.pauseAt(o.now);
  const page = await context.newPage();
  await page.addInitScript(installMock, {
    platform: o.platform, host: o.host, label, state: o.state ?? null, settings: o.settings ?? null,
    replies: o.replies, rejects: o.rejects, listenFail: o.listenFail, storage: o.storage, dev: o.dev, zoom: o.zoom,
  });
  // A page-side stand-in (a decoder, a display size) that must exist before the page's scripts.
  if (o.init) await (Array.isArray(o.init) ? page.addInitScript(o.init[0], o.init[1]) : page.addInitScript(o.init));
  const rig = new PageRig(context, page, o);
  await page.goto(`${origin}/${file}`);
  await rig.settle();
  return rig;
}

// A page that loads only the foundation script and the style sheet.
// script: the page's own inline script, run after the foundation as the pages do.
export function barePage(body = '', script = '') {
  return `<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="tokens.css"></head>` +
    `<body>${body}<script src="common.js"></script>${script ? `<script>${script}</script>` : ''}</body></html>`;
}
