// The mirror page's video path against a phone that sends its parameter sets as a
// codec-config message of their own: the real WebCodecs decoder on a secure (loopback)
// origin, and a recording stand-in for what reaches the decoder in both chunk forms.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { launchBrowser, openPage, LOOPBACK } from './rig.mjs';
import { defaultSettings, appState, peer, stats, au, msg, logs } from './fixtures.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const live = () => appState({ menu: 'live', peer: peer(), stats: stats(), control: { backend: 'a11y', enabled: true, known: true } });

// Keeps the page's channel where the test can feed it.
function keepChannel() {
  const Base = window.__ORBILUNE__.core.Channel;
  window.__ORBILUNE__.core.Channel = class extends Base { constructor() { super(); window.__chan = this; } };
}

// NAL units (without start codes) of an Annex-B stream, in order.
function nalUnits(b) {
  const starts = [];
  for (let i = 0; i + 2 < b.length; i++) if (b[i] === 0 && b[i + 1] === 0 && b[i + 2] === 1) starts.push(i + 3);
  return starts.map((s, k) => {
    let e = k + 1 < starts.length ? starts[k + 1] - 3 : b.length;
    while (e > s && b[e - 1] === 0) e--;
    return [...b.subarray(s, e)];
  });
}

// A flat colour from libx264, cut as such a phone sends it: SPS and PPS alone, then a
// delimiter alone and the SEI alone, then the IDR and the P frames without parameter sets.
const W = 160, H = 320, COLOUR = [255, 128, 0], FRAMES = 6;
async function splitStream() {
  const dir = await mkdtemp(path.join(tmpdir(), 'orbilune-split-'));
  try {
    const file = path.join(dir, 'orange.h264');
    await promisify(execFile)('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi',
      '-i', `color=c=0xff8000:s=${W}x${H}:r=30`, '-frames:v', String(FRAMES), '-c:v', 'libx264',
      '-preset', 'ultrafast', '-tune', 'zerolatency', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p',
      '-x264-params', 'aud=1', '-f', 'h264', file], { timeout: 60_000 });
    const units = nalUnits(await readFile(file));
    const type = (u) => u[0] & 0x1f;
    const of = (t) => units.filter((u) => type(u) === t);
    const out = [msg(0, 1, au(of(7)[0], of(8)[0])), msg(0, 1, au(of(9)[0])), msg(0, 1, au(of(6)[0]))];
    // Each picture with its delimiter; parameter sets and SEI left out.
    let pic = null;
    for (const u of units) {
      if (type(u) === 9) { if (pic) out.push(pic); pic = [u]; }
      else if (type(u) >= 1 && type(u) <= 5) pic.push(u);
    }
    out.push(pic);
    const sps = of(7)[0];
    const codec = 'avc1.' + sps.slice(1, 4).map((v) => v.toString(16).padStart(2, '0')).join('');
    return { codec, msgs: out.map((m, i) => (i < 3 ? m : msg((i - 3) * 33333, m.some((u) => type(u) === 5) ? 1 : 0, au(...m)))) };
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

describe('parameter sets in a message of their own', () => {
  let stream;
  before(async () => { stream = await splitStream(); });

  test('the real decoder draws the first frame in the right colour, with and without a description', async () => {
    assert.equal(stream.msgs.length, 3 + FRAMES);
    const rig = await openPage(browser, 'mirror.html', {
      origin: LOOPBACK, platform: 'mac', settings: defaultSettings(), state: live(),
      viewport: { width: 460, height: 780 }, init: keepChannel,
    });
    const ready = await rig.page.evaluate(async (codec) => ({
      secure: window.isSecureContext,
      decoder: typeof VideoDecoder === 'function' && (await VideoDecoder.isConfigSupported({ codec })).supported,
    }), stream.codec);
    assert.deepEqual(ready, { secure: true, decoder: true }, 'WebCodecs H.264 on the loopback origin');
    // The page's own player through its channel handler (avcC form), then a second one
    // in Annex-B form on a blacked-out canvas.
    const feed = [
      (ms) => { window.__players = [player]; for (const m of ms) window.__chan.onmessage(new Uint8Array(m).buffer); },
      (ms) => {
        ctx.fillStyle = '#000';
        ctx.fillRect(0, 0, cv.width, cv.height);
        const p = new Player(pageView);
        p.avcc = false;
        window.__players.push(p);
        for (const m of ms) p.push(new Uint8Array(m));
      },
    ];
    for (const [k, name] of ['avcC', 'Annex-B'].entries()) {
      await rig.page.evaluate(feed[k], stream.msgs);
      await rig.until(([i, n]) => window.__players[i].frames >= n || window.__players[i].errors > 0, [k, FRAMES]);
      const got = await rig.page.evaluate((i) => ({
        frames: window.__players[i].frames, errors: window.__players[i].errors, size: [cv.width, cv.height],
        centre: [...ctx.getImageData(cv.width >> 1, cv.height >> 1, 1, 1).data.slice(0, 3)],
      }), k);
      assert.deepEqual([got.frames, got.errors, got.size], [FRAMES, 0, [W, H]], name + ': ' + (await logs(rig)).join(' | '));
      assert.ok(got.centre.every((v, i) => Math.abs(v - COLOUR[i]) <= 40), `${name}: centre ${got.centre}`);
    }
    assert.deepEqual(await logs(rig, /^first frame|^decoder configured/), [`decoder configured ${stream.codec} avcC`,
      `first frame ${W}x${H}`, `decoder configured ${stream.codec} annexb`, `first frame ${W}x${H}`]);
    await rig.close();
  });

  // What reaches the decoder, in both chunk forms.
  function recorder() {
    window.__chunks = [];
    window.__configs = 0;
    window.__descs = [];
    window.__decoders = [];
    window.VideoDecoder = class {
      constructor(init) { this.decodeQueueSize = 0; this.init = init; window.__decoders.push(this); }
      configure(cfg) { window.__configs++; window.__descs.push(cfg.description ? [...cfg.description] : null); }
      decode(ch) {
        const b = new Uint8Array(ch.byteLength); ch.copyTo(b);
        window.__chunks.push([ch.type, ch.timestamp, [...b]]);
      }
      close() {}
    };
  }

  test('messages without a slice configure, decode nothing and leave the wait for a key frame; '
    + 'after a decoder error the kept parameter sets configure the next key frame', async () => {
    const SPS = [0x67, 0x42, 0xc0, 0x0c, 0xd9];
    const PPS = [0x68, 0xce, 0x3c, 0x80];
    const AUD = [0x09, 0xf0];
    const SEI = [0x06, 0x05, 0x01, 0x80];
    const IDR = [0x65, 0x88, 0x84];
    const P = [0x41, 0x9a, 0x02];
    const lp = (...us) => us.flatMap((u) => [0, 0, 0, u.length, ...u]);
    const steps = [
      // [message, chunk in avcC form, chunk in Annex-B form]; null: nothing decoded.
      [msg(1, 1, au(SPS, PPS)), null, null],
      [msg(2, 1, au(AUD)), null, null],
      [msg(3, 1, au(SEI)), null, null],
      [msg(4, 1, au(AUD, SPS, PPS, SEI)), null, null],
      [msg(5, 0, au(P)), null, null],
      [msg(6, 1, au(AUD, IDR)), ['key', 6, lp(IDR)], ['key', 6, au(SPS, PPS, AUD, IDR)]],
      [msg(7, 0, au(SEI)), null, null],
      [msg(8, 1, au(SPS, PPS)), null, null],
      [msg(9, 0, au(AUD, P)), ['delta', 9, lp(P)], ['delta', 9, au(AUD, P)]],
      [msg(10, 1, au(SPS, PPS, IDR)), ['key', 10, lp(IDR)], ['key', 10, au(SPS, PPS, IDR)]],
    ];
    const rig = await openPage(browser, 'mirror.html', {
      platform: 'mac', settings: defaultSettings(), state: live(), viewport: { width: 460, height: 780 }, init: recorder,
    });
    await rig.tick(1000);
    for (const [avcc, col] of [[true, 1], [false, 2]]) {
      const got = await rig.page.evaluate(([ms, mode]) => {
        window.__chunks = [];
        window.__configs = 0;
        const p = new Player(pageView);
        p.avcc = mode;
        for (const m of ms) p.push(new Uint8Array(m));
        return { chunks: window.__chunks, configs: window.__configs, needKey: p.needKey };
      }, [steps.map((s) => s[0]), avcc]);
      const name = avcc ? 'avcC' : 'Annex-B';
      assert.deepEqual(got.chunks, steps.map((s) => s[col]).filter(Boolean), name);
      assert.deepEqual([got.configs, got.needKey], [1, false], name);
    }
    // Only the delta frame after the slice-less key-flagged messages waits (once per player).
    assert.deepEqual(await logs(rig, /^RequestIdr/), ['RequestIdr: waiting for keyframe', 'RequestIdr: waiting for keyframe']);

    // The decoder fails after the first IDR; the phone's next IDR comes without parameter sets.
    const avccDesc = [1, SPS[1], SPS[2], SPS[3], 0xff, 0xe1, 0, SPS.length, ...SPS, 1, 0, PPS.length, ...PPS];
    for (const [avcc, idr, desc] of [[true, lp(IDR), avccDesc], [false, au(SPS, PPS, AUD, IDR), null]]) {
      const got = await rig.page.evaluate(([before, after, mode]) => {
        window.__chunks = [];
        window.__descs = [];
        window.__decoders = [];
        const p = new Player(pageView);
        p.avcc = mode;
        for (const m of before) p.push(new Uint8Array(m));
        window.__decoders.at(-1).init.error(new Error('stand-in failure'));
        window.__chunks = [];
        for (const m of after) p.push(new Uint8Array(m));
        return { chunks: window.__chunks, descs: window.__descs, decoders: window.__decoders.length, errors: p.errors };
      }, [[msg(1, 1, au(SPS, PPS)), msg(2, 1, au(IDR))], [msg(3, 0, au(P)), msg(4, 1, au(AUD, IDR))], avcc]);
      assert.deepEqual(got, { chunks: [['key', 4, idr]], descs: [desc, desc], decoders: 2, errors: 1 },
        avcc ? 'avcC' : 'Annex-B');
    }
    await rig.close();
  });
});

// A stream that the web view's decoder refuses: libx264's baseline stream with its SPS
// claiming profile_idc 0, which no H.264 decoder knows ("avc1.00c00c"); parameter sets
// before every key frame, as phones send them.
const GOP = 4;
async function h264Units({ w, h, frames, gop, src = `color=c=0xff8000:s=${w}x${h}:r=30`, input = ['-f', 'lavfi', '-i', src], fps = 30 }) {
  const dir = await mkdtemp(path.join(tmpdir(), 'orbilune-units-'));
  try {
    const file = path.join(dir, 'out.h264');
    await promisify(execFile)('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', ...input, '-frames:v', String(frames),
      '-r', String(fps), '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-profile:v', 'baseline',
      '-pix_fmt', 'yuv420p', '-g', String(gop), '-x264-params', 'aud=1:repeat-headers=1', '-f', 'h264', file], { timeout: 120_000 });
    return nalUnits(await readFile(file));
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

// Channel messages of NAL units cut at their delimiters, the delimiters left out.
function messages(units, periodUs, patch = (u) => u) {
  const out = [];
  let pic = null;
  for (const u of units) {
    if ((u[0] & 0x1f) === 9) { if (pic) out.push(pic); pic = []; } else pic.push(patch(u));
  }
  out.push(pic);
  return out.map((p, i) => msg(i * periodUs, p.some((u) => (u[0] & 0x1f) === 5) ? 1 : 0, au(...p)));
}

// Counts the decoders the page makes, the real ones underneath.
function countDecoders() {
  const Real = window.VideoDecoder;
  window.__made = 0;
  window.VideoDecoder = class extends Real { constructor(init) { super(init); window.__made++; } };
  window.VideoDecoder.isConfigSupported = (c) => Real.isConfigSupported(c);
  const Base = window.__ORBILUNE__.core.Channel;
  window.__ORBILUNE__.core.Channel = class extends Base { constructor() { super(); window.__chan = this; } };
}

const overlay = (rig) => rig.page.evaluate(() => {
  const o = document.getElementById('ovWait');
  const shown = (e) => !!e && getComputedStyle(e).display !== 'none';
  return { shown: shown(o), ring: shown(o.querySelector('.ring')), icon: shown(o.querySelector('.ic')),
    t: document.getElementById('waitT').textContent, l: document.getElementById('waitL').textContent };
});

describe('a stream the decoder refuses', () => {
  let good;
  let refused;
  let codec;
  before(async () => {
    const units = await h264Units({ w: W, h: H, frames: 3 * GOP, gop: GOP });
    good = messages(units, 33333);
    refused = messages(units, 33333, (u) => ((u[0] & 0x1f) === 7 ? [u[0], 0, ...u.slice(2)] : u));
    const sps = units.find((u) => (u[0] & 0x1f) === 7);
    codec = 'avc1.00' + sps.slice(2, 4).map((v) => v.toString(16).padStart(2, '0')).join('');
  });

  test('the mirror says so in place of the spinner, the log says so once; a stream it can decode brings the picture', async () => {
    const rig = await openPage(browser, 'mirror.html', {
      origin: LOOPBACK, platform: 'mac', settings: defaultSettings({ appearance: 'Light' }), state: live(),
      viewport: { width: 460, height: 780 }, init: countDecoders,
    });
    assert.equal(await rig.page.evaluate(async (c) => (await VideoDecoder.isConfigSupported({ codec: c })).supported, codec), false);
    await rig.tick(1000);
    const feed = (ms) => rig.page.evaluate((list) => { for (const m of list) window.__chan.onmessage(new Uint8Array(m).buffer); }, ms);
    // The first key frame's decoder fails later, on its own; the next key frames come after that.
    await feed(refused.slice(0, GOP));
    await rig.until(() => player.refused !== null || player.frames > 0);
    await feed(refused.slice(GOP));
    await rig.settle();
    assert.deepEqual(await overlay(rig), { shown: true, ring: false, icon: true, t: 'Video format not supported',
      l: "This phone's video format can't be shown here." });
    const shots = process.env.ORBILUNE_PAGE_SHOTS;
    for (const theme of ['Light', 'Dark']) {
      await rig.pushSettings(defaultSettings({ appearance: theme }));
      await rig.page.evaluate(() => document.fonts.ready);
      if (shots) await rig.page.screenshot({ path: path.join(shots, `mirror-refused-${theme.toLowerCase()}.png`), animations: 'disabled' });
    }
    assert.equal(await rig.page.evaluate(() => window.__made), 1, 'no decoder for each later key frame');
    const lines = await logs(rig, /^decoder|^RequestIdr|^configure/);
    assert.equal(lines.length, 2, lines.join(' | '));
    assert.equal(lines[0], `decoder configured ${codec} avcC`);
    assert.ok(lines[1].startsWith(`decoder refused ${codec}: `) && lines[1].endsWith('; waiting for another video format'), lines[1]);
    assert.equal((await rig.calls('request_idr')).length, 0, 'no key-frame requests for a format that cannot be shown');

    // The phone changes to a format the decoder takes: the picture comes, the message goes.
    await feed(good);
    await rig.until((n) => player.frames >= n || player.errors > 1, good.length);
    assert.deepEqual(await rig.page.evaluate(() => [player.frames, player.refused, window.__made]), [good.length, null, 2]);
    assert.equal((await overlay(rig)).shown, false);
    // Back to the refused one: said over the last picture, without another decoder or log line.
    await feed(refused);
    await rig.settle();
    assert.deepEqual(await overlay(rig), { shown: true, ring: false, icon: true, t: 'Video format not supported',
      l: "This phone's video format can't be shown here." });
    assert.equal(await rig.page.evaluate(() => window.__made), 2);
    assert.equal((await logs(rig, /^decoder refused/)).length, 1);
    if (shots) await rig.page.screenshot({ path: path.join(shots, 'mirror-refused-over-picture-dark.png'), animations: 'disabled' });
    await rig.close();
  });
});

// A phone's full size at 60 fps: a detailed still (testsrc2 under noise, so that its PNG
// is as costly as a busy screen's) held for a few seconds, key frames every 24 frames.
const BIG = { w: 1080, h: 2340, fps: 60, gop: 24, frames: 96 };
const PERIOD_US = Math.round(1e6 / BIG.fps);

async function bigStream() {
  const still = `testsrc2=s=${BIG.w}x${BIG.h}:r=${BIG.fps},trim=end_frame=1,noise=alls=20:allf=u,`
    + `loop=loop=${BIG.frames - 1}:size=1,setpts=N/${BIG.fps}/TB`;
  const units = await h264Units({ ...BIG, input: ['-f', 'lavfi', '-i', still] });
  return messages(units, PERIOD_US).map((m) => Buffer.from(m));
}

// The feeder shared with the WebKitGTK run (mirror-feeder.js), installed in the page.
const FEEDER = readFile(new URL('./mirror-feeder.js', import.meta.url), 'utf8');
async function installFeeder(rig, sizes) {
  await rig.page.addScriptTag({ content: await FEEDER });
  await rig.page.evaluate(([sz, fps]) => window.installFeeder(sz, fps, '/stream.bin'), [sizes, BIG.fps]);
}

describe('1080 × 2340 at 60 fps', () => {
  let stream;
  before(async () => { stream = await bigStream(); });

  async function bigPage() {
    const rig = await openPage(browser, 'mirror.html', {
      origin: LOOPBACK, platform: 'mac', settings: defaultSettings(), state: live(),
      viewport: { width: 460, height: 780 }, pages: { 'stream.bin': Buffer.concat(stream) },
    });
    // Real time for the feeder's pace and the decoder's own.
    await rig.page.clock.resume();
    await installFeeder(rig, stream.map((m) => m.length));
    return rig;
  }
  const keys = () => stream.map((m, i) => (m[8] === 1 ? i * PERIOD_US : null)).filter((v) => v !== null);

  test('fresh decoders: no backlog drop while they warm up or in the second after, in a loop of starts', async () => {
    const rig = await bigPage();
    for (let start = 0; start < 4; start++) {
      const rec = await rig.page.evaluate(() => window.__feed(new Player(pageView), {
        paced: true, until: (p, r) => p.errors > 0 || (r.firstAt !== null && performance.now() > r.firstAt + 1000),
      }));
      const early = rec.reasons.filter((r) => r.why === 'decoder backlog' && r.frames === 0);
      assert.deepEqual(early, [], `start ${start}: dropped before the first picture`);
      const soon = rec.reasons.filter((r) => r.why === 'decoder backlog' && r.t <= rec.firstAt + 1000);
      assert.deepEqual(soon, [], `start ${start}: dropped in the second after the first picture`);
      assert.deepEqual(rec.drawn, rec.drawn.map((_, i) => i * PERIOD_US), `start ${start}: a picture left out`);
      assert.equal(rec.drawn[0], 0, `start ${start}: the first picture is the first key frame`);
    }
    await rig.close();
  });

  test('a page held up once it draws still drops to the next key frame, and logs each drop', async () => {
    const rig = await bigPage();
    const k = keys();
    // Held up for half a second of the stream's messages, counted, not timed: a loaded
    // machine's slow warm-up or slow decode changes nothing of what the page meets.
    const rec = await rig.page.evaluate(([hold, last]) => window.__feed(new Player(pageView), {
      hold, until: (p, r) => r.drawn.some((t) => t >= last) || p.errors > 0,
    }), [BIG.fps / 2, k.at(-1)]);
    const after = rec.reasons.filter((r) => r.why === 'decoder backlog' && r.at >= rec.stalledAt);
    // Each drop says so in the log, whether or not its key-frame request went out.
    assert.deepEqual(rec.lines, rec.reasons.filter((r) => r.why === 'decoder backlog').map((r) => r.at));
    assert.ok(rec.stalledAt !== null && after.length > 0 && after[0].warm, JSON.stringify(rec.reasons.filter((r) => r.why !== 'waiting for keyframe')));
    // Nothing between the drop and the next key frame is drawn; from that key frame on the picture goes on.
    const dropAt = after[0].at * PERIOD_US;
    const next = k.find((t) => t > dropAt);
    assert.ok(rec.drawn.every((t) => t <= dropAt || t >= next), `drawn ${rec.drawn} dropped at ${dropAt}`);
    assert.ok(rec.drawn.includes(k.at(-1)), `drawn ${rec.drawn}`);
    await rig.close();
  });

  test('a screenshot while it plays: the picture goes on meanwhile, the file is the picture as a PNG', async () => {
    const rig = await bigPage();
    const rec = await rig.page.evaluate(() => {
      // The page's own player, whose canvas the toolbar's Screenshot takes.
      window.__mock.calls.length = 0;
      const savedAt = [];
      const invoke = window.__ORBILUNE__.core.invoke;
      window.__ORBILUNE__.core.invoke = (cmd, args) => {
        if (cmd === 'save_screenshot') savedAt.push(window.__rec.handed);
        return invoke(cmd, args);
      };
      return window.__feed(player, { shot: 1, until: (p) => savedAt.length > 0 || p.errors > 0 }).then((r) => ({ ...r, savedAt }));
    });
    assert.notEqual(rec.shotAt, null, 'no picture drawn to take');
    assert.equal(rec.savedAt.length, 1);
    // Encoding a 1080 x 2340 PNG takes far longer than a frame period: the stream's
    // messages kept reaching the player while it ran.
    assert.ok(rec.savedAt[0] - rec.shotAt >= 3, `handed at the shot ${rec.shotAt}, at the save ${rec.savedAt[0]}`);
    const png = (await rig.calls('save_screenshot'))[0].args.pngBase64;
    assert.match(png, /^data:image\/png;base64,/);
    const bytes = Buffer.from(png.slice(png.indexOf(',') + 1), 'base64');
    assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.deepEqual([bytes.readUInt32BE(16), bytes.readUInt32BE(20)], [BIG.w, BIG.h]);
    // The still picture: the file holds what the canvas shows, on a grid of pixels (later
    // frames of a still refine it a little: a few levels, where another picture is far off).
    const diff = await rig.page.evaluate(async (url) => {
      const bin = atob(url.slice(url.indexOf(',') + 1));
      const b = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) b[i] = bin.charCodeAt(i);
      const bm = await createImageBitmap(new Blob([b], { type: 'image/png' }));
      const c = new OffscreenCanvas(bm.width, bm.height);
      const g = c.getContext('2d');
      g.drawImage(bm, 0, 0);
      const a = g.getImageData(0, 0, c.width, c.height).data;
      const want = ctx.getImageData(0, 0, cv.width, cv.height).data;
      let worst = 0, sum = 0, n = 0;
      for (let y = 5; y < c.height; y += 97) {
        for (let x = 3; x < c.width; x += 89) {
          const o = (y * c.width + x) * 4;
          for (let ch = 0; ch < 3; ch++) {
            const d = Math.abs(a[o + ch] - want[o + ch]);
            worst = Math.max(worst, d);
            sum += d;
            n++;
          }
        }
      }
      return { size: [bm.width, bm.height], worst, mean: sum / n };
    }, png);
    assert.deepEqual(diff.size, [BIG.w, BIG.h]);
    assert.ok(diff.worst <= 32 && diff.mean <= 3, JSON.stringify(diff));
    await rig.close();
  });
});
