// The mirror's input capture: pointer, wheel, pinch, keys and text over the phone screen,
// coalesced to one move, scroll and pinch update per animation frame.
'use strict';

const NORM = 65535;
const LINE_PX = 16;
const PINCH_MIN_R = 18;

// The events waiting to go out and what the gestures in progress hold.
class InputQueue {
  constructor() {
    this.q = [];
    this.move = null;       // pending pointer move {x, y, t}
    this.scroll = null;     // pending summed scroll {x, y, dx, dy}
    this.pinchMove = null;  // pending pinch move
    this.flushQueued = false;
    this.down = false;      // a press went out and its release has not
    this.pinch = null;      // {mode, cx, cy, vx, vy, base, scale}
    this.hover = null;      // last pointer position over the screen
    this.kbd = false;       // keyboard mode
    this.pinchTimer = 0;
  }

  add(ev) { this.q.push(ev); }

  flush() {
    this.flushQueued = false;
    if (this.move) { this.q.push({ Pointer: { id: 0, act: 1, x: this.move.x, y: this.move.y, t: this.move.t } }); this.move = null; }
    if (this.scroll) { this.q.push({ Scroll: this.scroll }); this.scroll = null; }
    if (this.pinchMove) { this.q.push({ Pinch: this.pinchMove }); this.pinchMove = null; }
    if (!this.q.length) return;
    const events = this.q;
    this.q = [];
    QB.invoke('send_input', { batch: { events } }).catch((e) => QB.logUi('warn', 'send_input: ' + errText(e)));
  }

  schedule() {
    if (this.flushQueued) return;
    this.flushQueued = true;
    requestAnimationFrame(() => this.flush());
  }
}
const input = new InputQueue();

function canControl() {
  const s = S();
  return s.menu === 'live' && !!(s.control && s.control.enabled) && s.secure !== true;
}
function textMode() { return canControl() && (input.kbd || !!ST().keysAsText); }

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const nowT = () => Math.floor(performance.now()) >>> 0;

// A zero-sized canvas maps to 0 rather than NaN, which would void the whole batch natively.
function norm(px, py) {
  const r = cv.getBoundingClientRect();
  const fx = r.width > 0 ? clamp((px - r.left) / r.width, 0, 1) : 0;
  const fy = r.height > 0 ? clamp((py - r.top) / r.height, 0, 1) : 0;
  return { x: Math.round(fx * NORM), y: Math.round(fy * NORM) };
}

function sendGlobal(action) {
  if (!canControl()) { flashViewOnly(); return; }
  QB.invoke('send_global', { action }).catch(() => {});
}

function sendText(op, value) {
  input.add({ Text: { op, value } });
  input.flush();
}

function scrollKey(dx, dy) {
  if (!canControl()) return;
  const h = cv.height === 0 ? 780 : cv.height;
  input.add({ Scroll: { x: 32768, y: 32768, dx: dx * 0.12 * h, dy: dy * 0.12 * h } });
  input.flush();
}

function flashViewOnly() {
  const s = S();
  if (s.menu !== 'live' || s.secure === true) return;
  const el = $('viewOnly');
  el.classList.add('pulse');
  setTimeout(() => el.classList.remove('pulse'), 130);
}

function toggleKbd() {
  input.kbd = !input.kbd;
  refresh();
  ime.focus({ preventScroll: true });
}

function ripple(px, py) {
  if (!ST().showTouches) return;
  const r = scr.getBoundingClientRect();
  const d = document.createElement('div');
  d.className = 'ripple';
  d.style.left = px - r.left + 'px';
  d.style.top = py - r.top + 'px';
  $('fx').appendChild(d);
  setTimeout(() => d.remove(), 500);
}

function screenCentre() {
  const r = cv.getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
}

function pinchSetV(vx, vy) {
  const len = Math.hypot(vx, vy);
  if (len < PINCH_MIN_R) {
    if (len < 0.5) { vx = PINCH_MIN_R; vy = 0; }
    else { vx = (vx / len) * PINCH_MIN_R; vy = (vy / len) * PINCH_MIN_R; }
  }
  input.pinch.vx = vx;
  input.pinch.vy = vy;
}

function pinchPoints() {
  const p = input.pinch;
  const a = norm(p.cx + p.vx, p.cy + p.vy);
  const b = norm(p.cx - p.vx, p.cy - p.vy);
  return { x0: a.x, y0: a.y, x1: b.x, y1: b.y };
}

function pinchDots(on) {
  for (const d of document.querySelectorAll('.pdot')) d.remove();
  const p = input.pinch;
  if (!on || !p) return;
  const r = cv.getBoundingClientRect();
  const s = scr.getBoundingClientRect();
  for (const sign of [1, -1]) {
    const d = document.createElement('div');
    d.className = 'pdot';
    d.style.left = clamp(p.cx + sign * p.vx, r.left, r.right) - s.left + 'px';
    d.style.top = clamp(p.cy + sign * p.vy, r.top, r.bottom) - s.top + 'px';
    $('fx').appendChild(d);
  }
}

function pinchStart(mode, cx, cy, vx, vy) {
  if (input.pinch) pinchEnd();
  if (input.down || !canControl()) return;
  input.pinch = { mode, cx, cy, vx: 0, vy: 0, base: 0, scale: 1 };
  pinchSetV(vx, vy);
  input.pinch.base = Math.hypot(input.pinch.vx, input.pinch.vy);
  input.add({ Pinch: { act: 0, ...pinchPoints(), t: nowT() } });
  pinchDots(true);
  input.flush();
}

function pinchMove() {
  if (!input.pinch) return;
  input.pinchMove = { act: 1, ...pinchPoints(), t: nowT() };
  pinchDots(true);
  input.schedule();
}

function pinchEnd() {
  if (!input.pinch) return;
  clearTimeout(input.pinchTimer);
  if (input.pinchMove) { input.add({ Pinch: input.pinchMove }); input.pinchMove = null; }
  input.add({ Pinch: { act: 2, ...pinchPoints(), t: nowT() } });
  input.pinch = null;
  pinchDots(false);
  input.flush();
}

function pinchScale(s) {
  const p = input.pinch;
  p.scale = clamp(s, 0.05, 8);
  p.vx = p.base * p.scale;
  p.vy = 0;
  pinchMove();
}

function trackpadStart(mode, x, y) {
  pinchStart(mode, x, y, 0.12 * cv.getBoundingClientRect().width, 0);
}

function wheelPinch(e) {
  if (input.pinch && input.pinch.mode !== 'wheel') return;
  if (!input.pinch) {
    trackpadStart('wheel', e.clientX, e.clientY);
    if (!input.pinch) return;
  }
  const f = e.deltaMode === 1 ? LINE_PX : 1;
  pinchScale(input.pinch.scale * Math.exp((-e.deltaY * f) / 100));
  clearTimeout(input.pinchTimer);
  input.pinchTimer = setTimeout(pinchEnd, 160);
}

function onRelease(e) {
  if (input.pinch && input.pinch.mode === 'alt') { pinchEnd(); return; }
  if (!input.down) return;
  input.down = false;
  const m = input.move;
  if (m) { input.add({ Pointer: { id: 0, act: 1, x: m.x, y: m.y, t: m.t } }); input.move = null; }
  const p = norm(e.clientX, e.clientY);
  input.add({ Pointer: { id: 0, act: 2, x: p.x, y: p.y, t: nowT() } });
  input.flush();
}

function takeField() {
  const v = ime.value;
  ime.value = '';
  if (v && textMode()) sendText('insert', v);
}

function onKey(e) {
  if (e.isComposing || e.keyCode === 229) return;
  const k = e.key;
  if (k === 'Escape') { e.preventDefault(); sendGlobal('BACK'); return; }
  if (QB.modKey(e)) {
    const act = { h: 'HOME', r: 'RECENTS', arrowup: 'VOLUME_UP', arrowdown: 'VOLUME_DOWN' }[k.toLowerCase()];
    if (act) { e.preventDefault(); sendGlobal(act); }
    else if (k.toLowerCase() === 'k') { e.preventDefault(); toggleKbd(); }
    return;
  }
  const tm = textMode();
  if (k === 'ArrowUp' || k === 'ArrowDown') { e.preventDefault(); scrollKey(0, k === 'ArrowUp' ? -1 : 1); return; }
  if ((k === 'ArrowLeft' || k === 'ArrowRight') && !tm) { e.preventDefault(); scrollKey(k === 'ArrowLeft' ? -1 : 1, 0); return; }
  if (!tm) {
    const one = [...k].length === 1;
    if (one || k === 'Backspace' || k === 'Enter') e.preventDefault();
    if (one || k === 'Enter') flashViewOnly();
    return;
  }
  if (k === 'Backspace') { e.preventDefault(); sendText('backspace', ''); }
  else if (k === 'Enter') { e.preventDefault(); sendText('enter', ''); }
  else if (k === 'Tab') { e.preventDefault(); sendText('insert', '\t'); }
}

function installInput() {
  scr.addEventListener('pointerdown', (e) => {
    // The frame around the screen is a drag region; a press on the screen must not move the window.
    e.preventDefault();
    if (e.target.closest('#viewOnly')) return;
    ime.focus({ preventScroll: true });
    if (e.button === 1) { sendGlobal('HOME'); return; }
    if (e.button !== 0) return;
    if (!canControl()) { flashViewOnly(); return; }
    try { scr.setPointerCapture(e.pointerId); } catch { /* synthetic pointer */ }
    if (e.altKey) {
      const c = screenCentre();
      pinchStart('alt', c.x, c.y, e.clientX - c.x, e.clientY - c.y);
      return;
    }
    input.down = true;
    input.move = null;
    const p = norm(e.clientX, e.clientY);
    input.add({ Pointer: { id: 0, act: 0, x: p.x, y: p.y, t: nowT() } });
    ripple(e.clientX, e.clientY);
    input.flush();
  });

  scr.addEventListener('pointermove', (e) => {
    input.hover = { x: e.clientX, y: e.clientY };
    if (input.pinch && input.pinch.mode === 'alt') {
      pinchSetV(e.clientX - input.pinch.cx, e.clientY - input.pinch.cy);
      pinchMove();
      return;
    }
    if (!input.down) return;
    input.move = { ...norm(e.clientX, e.clientY), t: nowT() };
    input.schedule();
  });

  scr.addEventListener('pointerup', onRelease);
  scr.addEventListener('pointercancel', onRelease);
  scr.addEventListener('contextmenu', (e) => { e.preventDefault(); sendGlobal('BACK'); });

  scr.addEventListener('wheel', (e) => {
    e.preventDefault();
    if (!canControl()) return;
    if (e.ctrlKey) { wheelPinch(e); return; }
    const r = cv.getBoundingClientRect();
    const factor = e.deltaMode === 1 ? LINE_PX : e.deltaMode === 2 ? r.height : 1;
    const rx = cv.width > 0 && r.width > 0 ? cv.width / r.width : 1;
    const ry = cv.height > 0 && r.height > 0 ? cv.height / r.height : 1;
    const dx = e.deltaX * factor * rx;
    const dy = e.deltaY * factor * ry;
    const p = norm(e.clientX, e.clientY);
    const s = input.scroll;
    if (s) { s.dx += dx; s.dy += dy; s.x = p.x; s.y = p.y; }
    else input.scroll = { x: p.x, y: p.y, dx, dy };
    input.schedule();
  }, { passive: false });

  // Trackpad pinches arrive as gesture events (the window turns touchpad pinches into them);
  // one dispatched at the document rather than an element counts as over the screen.
  const onScreen = (e) => !(e.target instanceof Element) || scr.contains(e.target);
  const gesture = (type, h) => window.addEventListener(type, (e) => { if (onScreen(e)) h(e); }, true);
  gesture('gesturestart', (e) => {
    e.preventDefault();
    if (!canControl()) return;
    let p;
    if (typeof e.clientX === 'number') p = { x: e.clientX, y: e.clientY };
    else p = input.hover || screenCentre();
    trackpadStart('gesture', p.x, p.y);
  });
  gesture('gesturechange', (e) => {
    e.preventDefault();
    if (input.pinch && input.pinch.mode === 'gesture') pinchScale(typeof e.scale === 'number' ? e.scale : 1);
  });
  gesture('gestureend', (e) => {
    e.preventDefault();
    if (input.pinch && input.pinch.mode === 'gesture') pinchEnd();
  });

  document.addEventListener('keydown', onKey);

  ime.addEventListener('input', (e) => { if (!e.isComposing) takeField(); });
  ime.addEventListener('compositionend', takeField);
  ime.addEventListener('paste', (e) => {
    e.preventDefault();
    const t = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
    if (t && canControl()) sendText('insert', t);
  });
  // A press anywhere leaves the keyboard with the field: a toolbar button that took it would
  // swallow typed text and pasting, and press itself again on Space; elsewhere the press
  // would hand the keyboard to the page's body.
  document.addEventListener('mousedown', (e) => { if (e.target !== ime) e.preventDefault(); }, true);
}

const wait = (ms) => new Promise((r) => setTimeout(r, ms));

function atFrac(fx, fy) {
  const r = cv.getBoundingClientRect();
  return { x: r.left + fx * r.width, y: r.top + fy * r.height };
}

function gestureEvent(type, extra) {
  const ev = new Event(type, { bubbles: true, cancelable: true });
  for (const [k, v] of Object.entries(extra)) Object.defineProperty(ev, k, { value: v });
  scr.dispatchEvent(ev);
}

// The developer hook: the real handlers driven by synthetic events, positions as
// fractions of the canvas.
function devHook() {
  return {
    fire(type, fx, fy, extra = {}) {
      const p = atFrac(fx, fy);
      scr.dispatchEvent(new PointerEvent(type, {
        bubbles: true, cancelable: true, pointerId: 1, pointerType: 'mouse', isPrimary: true,
        button: type === 'pointermove' ? -1 : 0, buttons: type === 'pointerup' ? 0 : 1,
        clientX: p.x, clientY: p.y, ...extra,
      }));
    },
    async tap(fx, fy) { this.fire('pointerdown', fx, fy); await wait(60); this.fire('pointerup', fx, fy); },
    async drag(x0, y0, x1, y1, steps = 12, ms = 16, extra = {}) {
      this.fire('pointerdown', x0, y0, extra);
      for (let i = 1; i <= steps; i++) {
        await wait(ms);
        this.fire('pointermove', x0 + ((x1 - x0) * i) / steps, y0 + ((y1 - y0) * i) / steps, extra);
      }
      this.fire('pointerup', x1, y1, extra);
    },
    async wheel(fx, fy, dy, n = 1) {
      const p = atFrac(fx, fy);
      for (let i = 0; i < n; i++) {
        if (i) await wait(30);
        scr.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, clientX: p.x, clientY: p.y, deltaY: dy, deltaMode: 0 }));
      }
    },
    pinch(x0, y0, x1, y1, steps = 16, ms = 16) { return this.drag(x0, y0, x1, y1, steps, ms, { altKey: true }); },
    async trackpad(fx, fy, scale, steps = 16, ms = 16) {
      const p = atFrac(fx, fy);
      gestureEvent('gesturestart', { clientX: p.x, clientY: p.y, scale: 1 });
      for (let i = 1; i <= steps; i++) {
        await wait(ms);
        gestureEvent('gesturechange', { clientX: p.x, clientY: p.y, scale: 1 + ((scale - 1) * i) / steps });
      }
      gestureEvent('gestureend', { clientX: p.x, clientY: p.y, scale });
    },
    toolbar(g) { const b = document.querySelector(`#tb [data-g="${g}"]`); if (b) b.click(); },
    type(text) {
      input.kbd = true;
      refresh();
      ime.value = text;
      ime.dispatchEvent(new InputEvent('input', { bubbles: true, data: text, inputType: 'insertText' }));
    },
    key(k) { document.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true })); },
    info() {
      const r = cv.getBoundingClientRect();
      return {
        canvas: { w: cv.width, h: cv.height }, css: { w: r.width, h: r.height }, video: { ...geo.video },
        frames: player.frames, firstFrame: player.firstFrame, control: canControl(),
        win: { w: window.innerWidth, h: window.innerHeight },
      };
    },
  };
}

async function devInput(dev) {
  while (!(player.firstFrame && canControl())) await wait(300);
  await wait(1500);
  QB.logUi('info', 'dev input: click at (0.5, 0.25)');
  await dev.tap(0.5, 0.25);
  await wait(800);
  QB.logUi('info', 'dev input: drag (0.5,0.8) → (0.5,0.3)');
  await dev.drag(0.5, 0.8, 0.5, 0.3, 10, 20);
  await wait(800);
  QB.logUi('info', 'dev input: wheel + Back + text');
  await dev.wheel(0.5, 0.5, 120);
  await wait(300);
  sendGlobal('BACK');
  await wait(300);
  if (textMode()) { sendText('insert', 'hello'); sendText('backspace', ''); sendText('enter', ''); }
}
