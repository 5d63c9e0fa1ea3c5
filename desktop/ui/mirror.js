// The mirror page: its markup, the canvas and the player, the demo picture, the video
// channel and the start sequence; the parts are in the mirror-*.js scripts before it.
'use strict';
const $ = (id) => document.getElementById(id);

const TB = [
  { g: 'BACK', tip: 'Back  (Esc)', ic: 'arrow_back' },
  { g: 'HOME', tip: 'Home  (⌘H)', ic: 'radio_button_unchecked' },
  { g: 'RECENTS', tip: 'Recents  (⌘R)', ic: 'crop_square' },
  null,
  { g: 'VOLUME_UP', tip: 'Volume up', ic: 'volume_up' },
  { g: 'VOLUME_DOWN', tip: 'Volume down', ic: 'volume_down' },
  { g: 'LOCK', tip: 'Lock phone', ic: 'lock' },
  { a: 'screen', tip: 'Turn screen off', ic: 'mobile_off' },
  null,
  { g: 'ROTATE', tip: 'Rotate', ic: 'screen_rotation' },
  { a: 'shot', tip: 'Screenshot', ic: 'photo_camera' },
  { a: 'kbd', tip: 'Keyboard', ic: 'keyboard' },
  { a: 'pin', tip: 'Keep on top', ic: 'push_pin' },
];

$('root').innerHTML = `
<div id="chip" class="chip" data-orbilune-drag-region>${QB.ic('drag_indicator')}<span class="name" id="chipName" dir="auto">Phone</span><span class="dot" id="chipDot"></span><span class="lat" id="chipLat">— ms</span></div>
<div id="frame" data-orbilune-drag-region>
  <div class="sideb" id="sb0" data-orbilune-drag-region></div><div class="sideb" id="sb1" data-orbilune-drag-region></div>
  <div id="screen">
    <canvas id="cv"></canvas>
    <div id="cam"></div>
    <div id="fx"></div>
    <div id="viewOnly" class="schip">${QB.ic('visibility')}<span>View only · Enable control</span></div>
    <div id="kbdHint" class="schip">${QB.ic('keyboard')}<span>Typing into focused field</span></div>
    <div id="ovWait" class="ov"><div class="ring"></div>${QB.ic('videocam_off')}<div class="t" id="waitT">Waiting for video…</div><div class="l" id="waitL">The phone's screen appears here in a moment.</div></div>
    <div id="ovSecure" class="ov">${QB.ic('visibility_off')}<div class="t">Hidden by app</div><div class="l">An app on your phone is protecting this screen. It's still visible on the phone.</div></div>
    <div id="ovRecon" class="ov"><div class="ring"></div><div class="t">Reconnecting…</div><div class="l">Wi-Fi dropped. Trying again for up to 30 seconds.</div></div>
    <div id="toast"></div>
  </div>
</div>
<div id="grip" title="Resize">${QB.ic('south_east')}</div>
<div id="tb">${TB.map((b) => (b ? `<button type="button" ${b.g ? `data-g="${b.g}"` : `data-a="${b.a}"`} data-tip="${QB.esc(b.tip)}">${QB.ic(b.ic)}</button>` : '<div class="sep"></div>')).join('')}</div>
<div id="tip"></div>
<textarea id="ime" autocomplete="off" autocorrect="off" autocapitalize="off" spellcheck="false" tabindex="-1"></textarea>`;

const cv = $('cv');
const ctx = cv.getContext('2d', { alpha: false, desynchronized: true });
const scr = $('screen');
const ime = $('ime');
const S = () => QB.state || {};
const ST = () => QB.settings || {};

const hasDecoder = typeof VideoDecoder === 'function';

// What the page's players draw on and whom they tell.
const pageView = {
  canvas: cv,
  ctx,
  resized: frameSize,
  first: () => refresh(),
  refusedChanged: () => refresh(),
};
const player = new Player(pageView);

const DEMO_BG = {
  native: { light: [['#6f97d0', 0], ['#b597cb', 0.6], ['#e6ad8c', 1]], dark: [['#24365a', 0], ['#4a3560', 0.6], ['#6b3f37', 1]] },
  signal: { light: [['#1b1c1f', 0], ['#33382a', 1]], dark: [['#1b1c1f', 0], ['#33382a', 1]] },
  soft: { light: [['#2aabe0', 0], ['#87ceeb', 0.55], ['#f0c9a0', 1]], dark: [['#123f60', 0], ['#2a6f96', 0.55], ['#7a5238', 1]] },
};

function roundRect(c, x, y, w, h, r) {
  c.beginPath();
  c.moveTo(x + r, y);
  c.arcTo(x + w, y, x + w, y + h, r);
  c.arcTo(x + w, y + h, x, y + h, r);
  c.arcTo(x, y + h, x, y, r);
  c.arcTo(x, y, x + w, y, r);
  c.closePath();
}

function demoPicture() {
  const W = 360, H = 780;
  const t = performance.now() / 1000;
  const root = document.documentElement;
  const style = DEMO_BG[root.dataset.style] || DEMO_BG.native;
  const stops = style[root.dataset.theme === 'dark' ? 'dark' : 'light'];
  const g = ctx.createLinearGradient(0, 0, 0.4 * W, H);
  for (const [c, at] of stops) g.addColorStop(at, c);
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, W, H);
  const sys = "-apple-system, system-ui, 'Segoe UI', sans-serif";
  const now = new Date();
  const hm = QB.pad(now.getHours()) + ':' + QB.pad(now.getMinutes());
  ctx.fillStyle = '#fff';
  ctx.textBaseline = 'middle';
  ctx.textAlign = 'left';
  ctx.font = `600 15px ${sys}`;
  ctx.fillText(hm, 26, 22);
  ctx.textAlign = 'center';
  ctx.font = `300 92px ${sys}`;
  ctx.fillText(hm, W / 2, 150);
  ctx.font = `400 18px ${sys}`;
  ctx.fillText(now.toLocaleDateString('en-GB', { weekday: 'long', day: 'numeric', month: 'long' }), W / 2, 214);
  ctx.fillStyle = 'rgba(255,255,255,0.86)';
  roundRect(ctx, 18, 260, W - 36, 64, 24);
  ctx.fill();
  ctx.fillStyle = '#3aa65a';
  roundRect(ctx, 34, 274, 36, 36, 12);
  ctx.fill();
  ctx.textAlign = 'left';
  ctx.fillStyle = '#6b6b70';
  ctx.font = `400 13px ${sys}`;
  ctx.fillText('Messages · now', 84, 282);
  ctx.fillStyle = '#1d1d1f';
  ctx.font = `600 16px ${sys}`;
  ctx.fillText('Lea: Lunch at 1?', 84, 302);
  ctx.fillStyle = 'rgba(255,255,255,0.88)';
  for (let i = 0; i < 4; i++) { ctx.beginPath(); ctx.arc(56 + 83 * i, H - 128, 28, 0, 2 * Math.PI); ctx.fill(); }
  roundRect(ctx, 20, H - 76, W - 40, 50, 25);
  ctx.fill();
  ctx.fillStyle = '#6b6b70';
  ctx.font = `400 16px ${sys}`;
  ctx.fillText('Search', 64, H - 51);
  ctx.fillStyle = 'rgba(255,255,255,0.5)';
  ctx.beginPath();
  ctx.arc(W / 2 + 120 * Math.sin(2 * t), 420, 10, 0, 2 * Math.PI);
  ctx.fill();
  if (!player.firstFrame) { player.firstFrame = true; refresh(); }
}

function demoLoop() {
  cv.width = 360;
  cv.height = 780;
  geo.video = { w: 360, h: 780 };
  const pic = () => {
    demoPicture();
    if (S().demo === true) setTimeout(() => requestAnimationFrame(pic), 33);
  };
  pic();
}

async function startVideo() {
  if (S().demo === true) { demoLoop(); layout(); return; }
  if (!hasDecoder) {
    QB.logUi('error', 'WebCodecs VideoDecoder is not available in this WebView');
    bar.unavailable = true;
    $('waitT').textContent = 'Video decoding unavailable';
    $('waitL').textContent = QB.host === 'mac' ? 'This macOS version lacks WebCodecs.' : 'This web view lacks WebCodecs.';
    return;
  }
  let msgCount = 0;
  const ch = new QB.T.core.Channel();
  ch.onmessage = (m) => {
    const b = asBytes(m);
    if (!b) return;
    msgCount++;
    player.push(b);
  };
  await QB.invoke('subscribe_video', { channel: ch });
  QB.logUi('info', 'video subscribed; WebCodecs ok');
  setInterval(() => {
    if (msgCount !== 0) {
      QB.logUi('info', 'video: ' + msgCount + ' msgs, ' + player.frames + ' frames drawn, queue ' + (player.dec ? player.dec.decodeQueueSize : '-'));
    }
    msgCount = 0;
    player.frames = 0;
  }, 10000);
}

installInput();
installGrip();
watchBound();
installToolbar();
// Only for the developer control and scripted input: a page of a normal run has no hook.
const dev = window.__QB_DEV === true ? devHook() : null;
if (dev) window.qbDev = dev;

(async () => {
  await QB.init();
  layout();
  refresh();
  QB.onState((s) => { refresh(); if (s && s.device) layout(); });
  QB.onSettings(() => { layout(); refresh(); });
  // A new text scale or window size changes the room the page has.
  window.addEventListener('resize', queueLayout);
  try {
    if (QB.win.onZoomChanged) Promise.resolve(QB.win.onZoomChanged(queueLayout)).catch(() => {});
  } catch { /* no window handle */ }
  await QB.listen('mirror_action', (p) => { if (p === 'screenshot') screenshot(); });
  try {
    Promise.resolve(QB.win.onFocusChanged((e) => {
      if (e && e.payload) ime.focus({ preventScroll: true });
      else pinchEnd();
    })).catch(() => {});
  } catch { /* no window handle */ }
  await startVideo();
  ime.focus({ preventScroll: true });
  QB.invoke('dev_flags', {}).then((r) => { if (r && r.input) devInput(dev || devHook()); }).catch(() => {});
  document.fonts.ready.then(() => layout());
})();
