// The mirror's device frame, its layout and window size, the overlays and chips, the
// toolbar with its tooltips, and the toasts.
'use strict';

const FR = {
  s24: { label: 'Galaxy S24', ratio: 2.1667, bezel: 7, outer: 40, colour: '#1c1d21', cam: 9, camOff: 9, side: true, rim: 'inset 0 0 0 1.5px #3a3c42', camFill: '#000', camBorder: 'none' },
  pixel: { label: 'Pixel 8', ratio: 2.222, bezel: 11, outer: 50, colour: '#2b2d31', cam: 11, camOff: 10, side: true, rim: 'inset 0 0 0 2px #585b61', camFill: '#000', camBorder: 'none' },
  generic: { label: 'Generic', ratio: 2.11, bezel: 6, outer: 34, colour: '#33363c', cam: 11, camOff: 8, side: false, rim: 'inset 0 0 0 1px #4a4d53', camFill: 'transparent', camBorder: '1.5px dashed rgba(255,255,255,0.7)' },
};
const M = { side: 30, bottom: 44, chipTop: 12, frameTop: 50, gap: 14, tbW: 44, tbW2: 80 };

// video: the decoded frame size (0 × 0 before the first); shortEdge: the screen's short
// edge in CSS px (null until the first layout); lastSize: the window size last asked for;
// frameKey: the frame last laid out; drag: the resize in progress.
// askedH: the height last asked for; bound: the height the window manager gave instead
// of more (a window kept inside a small work area), which the page then lays out in.
const geo = { video: { w: 0, h: 0 }, shortEdge: null, lastSize: '', frameKey: null, drag: null, layoutQueued: false, askedH: 0, bound: null };

// What refresh() last showed: the toast's timer, the panel and its error, the tooltip's
// timer, and whether the web view can decode video at all.
const bar = { toastTimer: 0, lastPanel: null, lastScreenErr: null, tipTimer: 0, unavailable: false };

function pickFrame(s) {
  s = s || S();
  if (ST().frame === 'Generic') return 'generic';
  const d = s.device || {};
  const p = s.peer || {};
  const text = [d.model, d.manufacturer, p.model, p.name].filter((v) => v != null && v !== '').join(' ');
  if (/SM-S92\d|SM-S92|galaxy\s*s24|\bs24\b/i.test(text)) return 's24';
  if (/pixel/i.test(text)) return 'pixel';
  return 'generic';
}

// No phone is longer than this against its short edge; a size past it (a phone's report
// of 1 × 100000, a stream of such frames) would ask for a window no screen holds.
const MAX_RATIO = 4;
const usable = (v) => typeof v === 'number' && Number.isFinite(v) && v > 0;

function aspectInfo() {
  let w = geo.video.w;
  let h = geo.video.h;
  if (!usable(w) || !usable(h)) {
    const d = S().device;
    w = d && d.w;
    h = d && d.h;
  }
  if (!usable(w) || !usable(h)) { w = 1000; h = Math.round(1000 * FR[pickFrame()].ratio); }
  return { landscape: w > h, ratio: Math.min(Math.max(w, h) / Math.min(w, h), MAX_RATIO) };
}

// The screen tells its size in its own pixels; the page is zoomed by the desktop's text
// scale, so the room it has is that many fewer CSS pixels.
function pageZoom() {
  let z = 1;
  try { z = QB.win.zoom; } catch { /* no window handle */ }
  return usable(z) ? z : 1;
}

function availSize(less) {
  const z = pageZoom();
  const css = (v, dflt) => (v ? Math.floor(v / z) : dflt);
  const ah = css(screen.availHeight, 900);
  return { ah: (geo.bound ? Math.min(ah, geo.bound) : ah) - less, aw: css(screen.availWidth, 1400) - less };
}

// A window manager that keeps the window inside the work area gives it less height than
// asked: that is the room from then on.
function watchBound() {
  addEventListener('resize', () => {
    const h = window.innerHeight;
    if (geo.askedH && h > 0 && h < geo.askedH - 1 && (!geo.bound || h < geo.bound)) {
      geo.bound = h;
      queueLayout();
    }
  });
}

function defaultShortEdge(ratio, landscape) {
  const { ah, aw } = availSize(40);
  if (landscape) return Math.round(Math.min(360, (0.6 * aw) / ratio, ah - 150));
  return Math.round(clamp((ah - M.frameTop - M.bottom - 20) / ratio, 220, 340));
}

function clampShort(se, ratio, landscape) {
  const { ah, aw } = availSize(20);
  const byH = landscape ? ah - 124 : (ah - 124) / ratio;
  const byW = landscape ? (aw - 148) / ratio : aw - 148;
  const least = Math.max(Math.min(se, byH, byW), landscape ? 200 : 180);
  // Where even the least size would leave the screen, the screen wins.
  return Math.max(1, Math.min(least, byH, byW));
}

const peerId = () => (S().peer && S().peer.id) || '';

// A decoded frame's size: a new one (a rotation) lays the page out again.
function frameSize(w, h) {
  if (geo.video.w !== w || geo.video.h !== h) { geo.video = { w, h }; layout(); }
}

function layout() {
  const kind = pickFrame();
  const f = FR[kind];
  const { landscape, ratio } = aspectInfo();
  if (geo.shortEdge == null) {
    const m = ST().mirror;
    const saved = m && m[peerId()] && m[peerId()].shortEdge;
    geo.shortEdge = saved || defaultShortEdge(ratio, landscape);
  }
  geo.shortEdge = clampShort(geo.shortEdge, ratio, landscape);
  const se = geo.shortEdge;
  const k = se / 228;
  const sw = Math.round(landscape ? se * ratio : se);
  const sh = Math.round(landscape ? se : se * ratio);
  const bezel = Math.max(5, Math.round(f.bezel * k));
  let r = (f.outer - f.bezel) * k;
  const d = S().device;
  if (kind === 'generic' && d && d.corner_radius_px && d.w) {
    r = (d.corner_radius_px * se) / Math.min(d.w, d.h || d.w);
  }
  r = Math.round(Math.max(8, r));
  const fw = sw + 2 * bezel;
  const fh = sh + 2 * bezel;

  const fr = $('frame');
  Object.assign(fr.style, {
    left: M.side + 'px', top: M.frameTop + 'px', width: fw + 'px', height: fh + 'px', padding: bezel + 'px',
    borderRadius: r + bezel + 'px', background: f.colour,
    boxShadow: `${f.rim}, 0 12px 28px rgba(0,0,0,0.32), 0 2px 6px rgba(0,0,0,0.2), 0 0 0 0.5px rgba(0,0,0,0.4)`,
  });
  scr.style.borderRadius = r + 'px';

  const cam = $('cam');
  const cs = Math.max(7, Math.round(f.cam * k));
  const ct = Math.round(f.camOff * k);
  Object.assign(cam.style, {
    width: cs + 'px', height: cs + 'px', background: f.camFill, border: f.camBorder,
    left: landscape ? ct + 'px' : `calc(50% - ${cs / 2}px)`, top: landscape ? `calc(50% - ${cs / 2}px)` : ct + 'px',
  });

  const L = landscape ? fw : fh;
  const th = Math.max(3, Math.round(2.7 * k));
  [[0.2165, 0.11], [0.362, 0.059]].forEach(([at, len], i) => {
    const b = $('sb' + i);
    b.style.display = f.side ? '' : 'none';
    const pos = Math.round(at * L) + 'px';
    const size = Math.round(len * L) + 'px';
    Object.assign(b.style, landscape
      ? { left: pos, top: -th + 'px', right: '', width: size, height: th + 'px', borderRadius: '2px 2px 0 0' }
      : { top: pos, right: -th + 'px', left: '', height: size, width: th + 'px', borderRadius: '0 2px 2px 0' });
    b.style.background = f.colour;
  });

  const chipBottom = Math.round(0.25 * sh) + 'px';
  $('viewOnly').style.bottom = chipBottom;
  $('kbdHint').style.bottom = chipBottom;

  const tb = $('tb');
  const tbLeft = M.side + fw + M.gap;
  let tbTop = landscape ? M.frameTop : M.frameTop + Math.round(40 * Math.min(k, 1.2));
  tb.classList.remove('two');
  let tbH = tb.offsetHeight || 390;
  // Where the display is too short for the toolbar, it moves up beside the frame's top,
  // then takes two columns: every button stays inside the window.
  const room = availSize(0).ah;
  if (tbTop + tbH + M.bottom > room) tbTop = M.frameTop;
  const two = tbTop + tbH + M.bottom > room;
  if (two) {
    tb.classList.add('two');
    tbH = tb.offsetHeight || 240;
  }
  tb.style.left = tbLeft + 'px';
  tb.style.top = tbTop + 'px';

  const grip = $('grip');
  grip.style.left = M.side + fw - 18 + 'px';
  grip.style.top = M.frameTop + fh - 18 + 'px';

  const W = Math.ceil(tbLeft + (two ? M.tbW2 : M.tbW) + M.side);
  const H = Math.ceil(Math.max(M.frameTop + fh, tbTop + tbH) + M.bottom);
  const size = W + 'x' + H;
  if (size !== geo.lastSize) {
    geo.lastSize = size;
    geo.askedH = H;
    try {
      Promise.resolve(QB.win.setSize(new QB.T.dpi.LogicalSize(W, H))).catch(() => {});
    } catch { /* no window handle */ }
  }
  geo.frameKey = kind;
}

async function saveGeom() {
  const id = peerId();
  const se = Math.round(geo.shortEdge);
  let pos = null;
  try {
    const [p, s] = await Promise.all([QB.win.outerPosition(), QB.win.scaleFactor()]);
    if (p && s) pos = { x: p.x / s, y: p.y / s };
  } catch { /* keep the old position */ }
  // Read the map afresh: a phone forgotten meanwhile must stay forgotten.
  const map = { ...((QB.settings && QB.settings.mirror) || {}) };
  const entry = { ...(map[id] || {}), shortEdge: se };
  if (pos) { entry.x = pos.x; entry.y = pos.y; }
  map[id] = entry;
  return QB.setSetting('mirror', map);
}

// One layout at the next animation frame, however many ask before it.
function queueLayout() {
  if (geo.layoutQueued) return;
  geo.layoutQueued = true;
  requestAnimationFrame(() => { geo.layoutQueued = false; layout(); });
}

// Resize handle: keeps the phone's aspect.
function installGrip() {
  const grip = $('grip');
  grip.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    e.stopPropagation();
    try { grip.setPointerCapture(e.pointerId); } catch { /* synthetic pointer */ }
    const a = aspectInfo();
    geo.drag = { x: e.screenX, y: e.screenY, se: geo.shortEdge, landscape: a.landscape, ratio: a.ratio };
  });
  grip.addEventListener('pointermove', (e) => {
    const drag = geo.drag;
    if (!drag) return;
    const dx = e.screenX - drag.x;
    const dy = e.screenY - drag.y;
    const d = drag.landscape ? (dx / drag.ratio + dy) / 2 : (dx + dy / drag.ratio) / 2;
    geo.shortEdge = drag.se + d;
    queueLayout();
  });
  const gripEnd = () => {
    if (!geo.drag) return;
    geo.drag = null;
    saveGeom();
  };
  grip.addEventListener('pointerup', gripEnd);
  grip.addEventListener('pointercancel', gripEnd);
}

function toast(text) {
  const t = $('toast');
  t.textContent = text;
  t.classList.add('show');
  clearTimeout(bar.toastTimer);
  bar.toastTimer = setTimeout(() => t.classList.remove('show'), 1800);
}

function refresh() {
  const s = S();
  const st = ST();
  const live = s.menu === 'live';
  const recon = s.menu === 'reconnecting';
  const ctl = s.control || {};
  const sc = s.screen || {};
  $('chipName').textContent = (s.peer && s.peer.name) || FR[pickFrame()].label;
  $('chipDot').style.background = recon ? 'var(--warn)' : 'var(--live-dot)';
  $('chipLat').textContent = recon ? 'reconnecting' : QB.ms(s.stats ? s.stats.latency_ms : null);

  $('ovRecon').classList.toggle('show', recon);
  $('ovSecure').classList.toggle('show', live && s.secure === true);
  // A refused video format is said over the last picture too: the phone may have switched.
  const refused = !!player.refused && !bar.unavailable;
  const waiting = (!player.firstFrame || refused) && !recon;
  $('ovWait').classList.toggle('show', waiting);
  $('ovWait').classList.toggle('refused', refused);
  if (refused) {
    $('waitT').textContent = 'Video format not supported';
    $('waitL').textContent = "This phone's video format can't be shown here.";
  } else if (waiting && !bar.unavailable) {
    $('waitT').textContent = s.consentPending ? 'Allow screen sharing' : 'Waiting for video…';
    $('waitL').textContent = s.consentPending ? 'Tap Start now on your phone.' : "The phone's screen appears here in a moment.";
  }
  $('viewOnly').classList.toggle('show', live && !!ctl.known && !ctl.enabled && s.secure !== true && player.firstFrame);
  $('kbdHint').classList.toggle('show', live && !!ctl.enabled && input.kbd && player.firstFrame);

  const btn = (a) => document.querySelector(`#tb [data-a="${a}"]`);
  btn('kbd').classList.toggle('on', input.kbd);
  btn('pin').classList.toggle('on', !!st.keepOnTop);
  const sb = btn('screen');
  if (sc.available) {
    sb.innerHTML = QB.ic('mobile_off');
    sb.classList.toggle('on', !!sc.off);
    sb.dataset.tip = sc.off ? 'Turn screen on' : 'Turn screen off';
  } else {
    sb.innerHTML = QB.ic('brightness_low');
    sb.classList.toggle('on', !!st.dim);
    sb.dataset.tip = 'Dim phone\nTurn on USB or Wireless debugging for true screen-off';
  }
  sb.disabled = !live || !!sc.busy;

  if (live && sc.available) {
    if (bar.lastPanel !== null && bar.lastPanel !== !!sc.off) toast(sc.off ? 'Phone screen off' : 'Phone screen on');
  }
  if (live && sc.error && sc.error !== bar.lastScreenErr) toast(String(sc.error));
  bar.lastPanel = live && sc.available ? !!sc.off : null;
  bar.lastScreenErr = sc.error || null;

  const can = live && !!ctl.enabled;
  for (const b of document.querySelectorAll('#tb [data-g]')) b.disabled = !can;
  scr.classList.toggle('ctl', can);
  if (pickFrame() !== geo.frameKey) layout();
}

function tipText(t) { return t.replace(/⌘([A-Z,])/g, (_, c) => QB.key(c)); }

function installToolbar() {
  // Tooltips drawn by the page: a transparent window gets the system's own ones late.
  const tip = $('tip');
  const hideTip = () => { clearTimeout(bar.tipTimer); tip.classList.remove('show'); };
  const tb = $('tb');
  tb.addEventListener('pointerover', (e) => {
    const b = e.target.closest('button');
    if (!b || (e.relatedTarget && b.contains(e.relatedTarget))) return;
    hideTip();
    bar.tipTimer = setTimeout(() => {
      tip.textContent = tipText(b.dataset.tip || '');
      const r = b.getBoundingClientRect();
      const tr = tip.getBoundingClientRect();
      tip.style.left = Math.max(4, r.left - 10 - tr.width) + 'px';
      tip.style.top = r.top + r.height / 2 - tr.height / 2 + 'px';
      tip.classList.add('show');
    }, 450);
  });
  tb.addEventListener('pointerleave', hideTip);
  tb.addEventListener('pointerdown', hideTip);

  tb.addEventListener('click', async (e) => {
    const b = e.target.closest('button');
    if (!b || b.disabled) return;
    if (b.dataset.g) { sendGlobal(b.dataset.g); return; }
    const st = ST();
    const sc = S().screen || {};
    switch (b.dataset.a) {
      case 'shot': screenshot(); break;
      case 'kbd': toggleKbd(); break;
      case 'pin': await QB.setSetting('keepOnTop', !st.keepOnTop); refresh(); break;
      case 'screen':
        if (sc.available) {
          if (!sc.busy) await QB.invoke('set_screen_off', { off: !sc.off });
        } else {
          const after = await QB.setSetting('dim', !st.dim);
          toast(after && after.dim ? 'Phone dimmed' : 'Phone brightness restored');
        }
        refresh();
        break;
    }
  });

  $('viewOnly').addEventListener('click', async () => {
    await QB.invoke('enable_control', {});
    toast('Check your phone to turn on control');
  });
}
