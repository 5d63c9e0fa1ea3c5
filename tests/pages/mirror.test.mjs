import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './rig.mjs';
import { defaultSettings, appState, peer, stats, screenView, HOSTILE, hostileState, hostileSettings, SC4, au, msg, logs } from './fixtures.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// A recording decoder in place of WebCodecs' own, installed before the page's scripts;
// `failWith` makes configure throw for configs with ('desc') or without ('plain') a description.
function fakeDecoder(opts) {
  window.__dec = { made: [], failWith: opts.failWith || [] };
  window.__channels = [];
  const Base = window.__ORBILUNE__.core.Channel;
  window.__ORBILUNE__.core.Channel = class extends Base { constructor() { super(); window.__channels.push(this); } };
  window.VideoDecoder = class {
    constructor(init) {
      this.init = init; this.configs = []; this.chunks = []; this.decodeQueueSize = 0; this.closed = false;
      window.__dec.made.push(this);
    }
    configure(c) {
      const has = c.description ? 'desc' : 'plain';
      if (window.__dec.failWith.includes(has)) throw new Error('unsupported ' + has);
      this.configs.push({ codec: c.codec, latency: c.optimizeForLatency, hw: c.hardwareAcceleration, desc: c.description ? [...c.description] : null });
    }
    decode(ch) {
      if (window.__dec.throwDecode) throw new Error('bad chunk');
      const b = new Uint8Array(ch.byteLength); ch.copyTo(b);
      this.chunks.push({ type: ch.type, ts: ch.timestamp, data: [...b] });
    }
    close() { this.closed = true; }
  };
  if (opts.avail) {
    // A test may move to another display by setting window.__avail.
    window.__avail = opts.avail;
    Object.defineProperty(screen, 'availHeight', { get: () => window.__avail[1] });
    Object.defineProperty(screen, 'availWidth', { get: () => window.__avail[0] });
  }
}

const live = (over = {}) => appState({
  menu: 'live', peer: peer(), stats: stats(), control: { backend: 'a11y', enabled: true, known: true }, ...over,
});

function mirror(opts = {}) {
  return openPage(browser, 'mirror.html', {
    platform: 'mac', settings: defaultSettings(), state: live(), viewport: { width: 460, height: 780 }, dev: true,
    init: [fakeDecoder, { failWith: opts.failWith, avail: opts.avail || [1400, 900] }], ...opts,
  });
}

// Annex-B pieces: SPS (profile 0x64, flags 0, level 0x28), PPS, an IDR slice and a P slice.
const SPS = [0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40];
const PPS = [0x68, 0xeb, 0xe3, 0xcb];
const IDR = [0x65, 0x88, 0x84, 0x00, 0x33];
const P = [0x41, 0x9a, 0x02];
const SC3 = [0, 0, 1];
const AUD = [0x09, 0xf0];
// A picture put out by a fake decoder (the last made, or the one at index i).
function outputFrame(i) {
  const c = new OffscreenCanvas(8, 8);
  c.getContext('2d').fillRect(0, 0, 8, 8);
  const d = i == null ? window.__dec.made.at(-1) : window.__dec.made[i];
  d.init.output(new VideoFrame(c, { timestamp: 0 }));
}
const decoders = (rig) => rig.page.evaluate(() => window.__dec.made.map((d) => ({ configs: d.configs, chunks: d.chunks, closed: d.closed })));

describe('video messages', () => {
  test('splitAnnexB', async () => {
    const rig = await mirror();
    const cases = [
      ['4-byte SPS, 3-byte PPS, trailing zeros cut', [...SC4, ...SPS, ...SC3, ...PPS, 0, 0, 0], [SPS, PPS]],
      ['bytes before the first code dropped', [7, 7, ...SC3, ...IDR], [IDR]],
      ['no start code', [1, 2, 3, 4], []],
      ['empty units dropped', [...SC3, ...SC3, ...P], [P]],
      ['a unit of zeros keeps its first byte', [...SC3, 0, 0], [[0]]],
      ['code at the very end', [...SC3, ...P, 0, 0, 1], [P]],
      ['00 00 00 01 inside three-byte scan', [...SC4, ...P, ...SC4, ...IDR], [P, IDR]],
    ];
    for (const [name, input, want] of cases) {
      const got = await rig.page.evaluate((b) => splitAnnexB(new Uint8Array(b)).map((u) => [...u]), input);
      assert.deepEqual(got, want, name);
    }
    // Units are views into the buffer, not copies.
    assert.equal(await rig.page.evaluate(() => { const b = new Uint8Array([0, 0, 1, 0x41, 2]); return splitAnnexB(b)[0].buffer === b.buffer; }), true);
    await rig.close();
  });

  test('avcC chunks are written over the access unit where its layout allows', async () => {
    const rig = await mirror();
    const lp = (...us) => us.flatMap((u) => [0, 0, 0, u.length, ...u]);
    const cases = [
      // [name, access unit, chunk written in place, or null: copied by lengthPrefixed]
      ['parameter sets and delimiter first, 4-byte codes', [...SC4, ...AUD, ...SC4, ...SPS, ...SC4, ...PPS, ...SC4, ...IDR], lp(IDR)],
      ['two slices', [...SC4, ...P, ...SC4, ...P], lp(P, P)],
      ['a 3-byte code behind a zero: the bytes of a 4-byte code', [...SC4, ...P, 0, ...SC3, ...IDR], lp(P, IDR)],
      ['trailing zeros before a code', [...SC4, ...P, 0, 0, ...SC4, ...IDR], null],
      ['a 3-byte code before the first slice', [...SC3, ...IDR], null],
      ['a 3-byte code between slices', [...SC4, ...P, ...SC3, ...P], null],
      ['a parameter set after a slice', [...SC4, ...IDR, ...SC4, ...PPS], null],
    ];
    for (const [name, input, want] of cases) {
      const got = await rig.page.evaluate((a) => {
        const b = new Uint8Array(a);
        const units = splitAnnexB(b);
        const copy = lengthPrefixed(units);
        const r = lengthPrefixedInPlace(b, units);
        return { r: r && [...r], same: r ? r.buffer === b.buffer : null, copy: [...copy] };
      }, input);
      assert.deepEqual(got.r, want, name);
      if (want) assert.deepEqual([got.same, got.copy], [true, want], name);
    }
    await rig.close();
  });

  test('parsing, configure and decode decisions', async () => {
    const rig = await mirror();
    const run = (m) => rig.page.evaluate((b) => player.push(new Uint8Array(b)), m);
    // Short message, then a delta with no decoder: nothing configured.
    await run([1, 2, 3]);
    await run(msg(1, 0, au(P)));
    // SPS without PPS does not configure.
    await run(msg(2, 1, au(SPS, IDR)));
    assert.equal((await decoders(rig)).length, 0);
    // Delta-flagged unit with an IDR slice counts as key; AUD, SPS and PPS leave the avcC chunk.
    await run(msg(1000, 0, au(AUD, SPS, PPS, IDR)));
    await run(msg(2000, 1, au(SPS, PPS, IDR)));
    await run(msg(3000, 0, au(P)));
    const d = await decoders(rig);
    assert.equal(d.length, 1, 'the same parameter sets configure once');
    const avcc = [1, 0x64, 0x00, 0x28, 0xff, 0xe1, 0, SPS.length, ...SPS, 1, 0, PPS.length, ...PPS];
    assert.deepEqual(d[0].configs, [{ codec: 'avc1.640028', latency: true, hw: 'no-preference', desc: avcc }]);
    const lp = (...us) => us.flatMap((u) => [0, 0, 0, u.length, ...u]);
    assert.deepEqual(d[0].chunks, [
      { type: 'key', ts: 1000, data: lp(IDR) },
      { type: 'key', ts: 2000, data: lp(IDR) },
      { type: 'delta', ts: 3000, data: lp(P) },
    ]);
    // A changed PPS reconfigures and closes the old decoder.
    await run(msg(4000, 1, au(SPS, [0x68, 0xee], IDR)));
    const d2 = await decoders(rig);
    assert.equal(d2.length, 2);
    assert.equal(d2[0].closed, true);
    assert.match((await logs(rig, /^decoder configured/)).join('|'), /^decoder configured avc1.640028 avcC\|decoder configured avc1.640028 avcC$/);
    await rig.close();
  });

  test('parameter sets that would break the codec text or the avcC lengths are not candidates', async () => {
    const rig = await mirror();
    const run = (m) => rig.page.evaluate((b) => player.push(new Uint8Array(b)), m);
    await run(msg(1, 1, au([0x67, 0x64, 0x00], PPS, IDR)));
    await run(msg(2, 1, au(SPS, [0x68, ...new Array(65535).fill(0x11)], IDR)));
    assert.equal((await decoders(rig)).length, 0);
    // A later valid SPS in the same unit still wins over a short one.
    await run(msg(3, 1, au(SPS, [0x67, 0x42], PPS, IDR)));
    assert.equal((await decoders(rig))[0].configs[0].codec, 'avc1.640028');
    await rig.close();
  });

  test('channel messages: buffers, views into larger buffers, other values', async () => {
    const rig = await mirror();
    await rig.page.evaluate(([a, b]) => {
      const ch = window.__channels[0];
      const big = new Uint8Array(a.length + b.length + 20);
      big.fill(0xee);
      big.set(a, 7);
      ch.onmessage(new Uint8Array(big.buffer, 7, a.length));
      ch.onmessage(new DataView(new Uint8Array(b).buffer));
      ch.onmessage('text');
      ch.onmessage({ length: 20 });
      ch.onmessage(new Uint8Array([1, 2]).buffer);
    }, [msg(5, 1, au(SPS, PPS, IDR)), msg(6, 0, au(P))]);
    const d = await decoders(rig);
    assert.equal(d.length, 1);
    assert.deepEqual(d[0].chunks.map((c) => [c.type, c.ts, c.data.length]), [['key', 5, 4 + IDR.length], ['delta', 6, 4 + P.length]]);
    // Three messages counted (the two units and the short one); the stats line names them.
    await rig.tick(10000);
    assert.deepEqual(await logs(rig, /^video: /), ['video: 3 msgs, 0 frames drawn, queue 0']);
    await rig.tick(10000);
    assert.equal((await logs(rig, /^video: /)).length, 1, 'a quiet period logs nothing');
    assert.deepEqual((await rig.calls('subscribe_video')).map((c) => c.args), [{ channel: { __channel: 1 } }]);
    assert.ok((await logs(rig)).includes('video subscribed; WebCodecs ok'));
    await rig.close();
  });

  test('level clamp: the decoder gets level 52, later units compare with the received SPS', async () => {
    const rig = await mirror();
    const hi = [0x67, 0x64, 0x00, 60, 0xac];
    await rig.page.evaluate((m) => { player.push(new Uint8Array(m[0])); player.push(new Uint8Array(m[1])); }, [msg(1, 1, au(hi, PPS, IDR)), msg(2, 1, au(hi, PPS, IDR))]);
    const d = await decoders(rig);
    assert.equal(d.length, 1);
    assert.equal(d[0].configs[0].codec, 'avc1.640034');
    assert.deepEqual(d[0].configs[0].desc.slice(8, 8 + hi.length), [0x67, 0x64, 0x00, 0x34, 0xac]);
    assert.deepEqual(await logs(rig, /clamping/), ['clamping SPS level_idc 60 → 52']);
    assert.deepEqual(await rig.page.evaluate(() => [...player.sps]), hi);
    await rig.close();
  });

  test('configure failures: avcC falls back to Annex-B for good; Annex-B failure leaves no decoder', async () => {
    let rig = await mirror({ failWith: ['desc'] });
    await rig.page.evaluate((m) => { player.push(new Uint8Array(m[0])); player.push(new Uint8Array(m[1])); }, [msg(1, 1, au(SPS, PPS, IDR)), msg(2, 0, au(P))]);
    const d = await decoders(rig);
    assert.equal(d.length, 2);
    assert.deepEqual(d[1].configs.map((c) => c.desc), [null]);
    assert.deepEqual(d[1].chunks.map((c) => c.data), [msg(1, 1, au(SPS, PPS, IDR)).slice(9), au(P)]);
    assert.deepEqual(await logs(rig, /configure|configured/), ['configure failed (avc1.640028, avcc=true): unsupported desc', 'decoder configured avc1.640028 annexb']);
    await rig.close();

    rig = await mirror({ failWith: ['desc', 'plain'] });
    await rig.page.evaluate((m) => player.push(new Uint8Array(m)), msg(1, 1, au(SPS, PPS, IDR)));
    assert.equal(await rig.page.evaluate(() => player.dec), null);
    assert.deepEqual(await logs(rig, /configure/), ['configure failed (avc1.640028, avcc=true): unsupported desc', 'configure failed (avc1.640028, avcc=false): unsupported plain']);
    await rig.close();
  });

  test('key-frame requests: reasons and at most one a second', async () => {
    const rig = await mirror();
    const run = (m) => rig.page.evaluate((b) => player.push(new Uint8Array(b)), m);
    const reqs = async () => (await logs(rig, /^RequestIdr/));
    await rig.tick(1000);
    await run(msg(1, 0, au(P)));
    await rig.tick(500);
    await run(msg(2, 0, au(P)));
    assert.deepEqual(await reqs(), ['RequestIdr: no decoder'], 'a second request 500 ms later is dropped');
    assert.equal((await rig.calls('request_idr')).length, 1);
    await rig.tick(600);
    await run(msg(3, 0, au(SPS, PPS)));
    // Configured but no key frame yet; a second drop within the second asks nothing.
    await run(msg(4, 0, au(P)));
    await run(msg(5, 1, au(IDR)));
    // Backlog: once the decoder has put out a frame, 7 chunks queued drops a delta, then
    // the next delta waits for a key frame.
    await rig.page.evaluate(outputFrame);
    await rig.page.evaluate(() => { player.dec.decodeQueueSize = 7; });
    await rig.tick(1000);
    await run(msg(6, 0, au(P)));
    await rig.tick(1000);
    await run(msg(7, 0, au(P)));
    await run(msg(8, 1, au(IDR)));
    await rig.tick(1000);
    await rig.page.evaluate(() => { player.dec.decodeQueueSize = 0; window.__dec.throwDecode = true; });
    await run(msg(9, 0, au(P)));
    // The decoder's error callback drops it but keeps the parameter sets for the next key frame.
    await rig.tick(1000);
    await rig.page.evaluate(() => { window.__dec.throwDecode = false; player.dec.init.error(new Error('boom')); });
    assert.deepEqual(await reqs(), ['RequestIdr: no decoder', 'RequestIdr: waiting for keyframe', 'RequestIdr: decoder backlog',
      'RequestIdr: waiting for keyframe', 'RequestIdr: decode threw', 'RequestIdr: decoder error']);
    assert.deepEqual((await decoders(rig))[0].chunks.map((c) => c.ts), [5, 8]);
    assert.ok((await logs(rig)).includes('decode threw: bad chunk'));
    assert.ok((await logs(rig)).includes('decoder error: boom'));
    assert.deepEqual(await rig.page.evaluate(() => [player.dec, [...player.sps], player.errors, player.needKey]), [null, SPS, 1, true]);
    assert.equal((await rig.calls('request_idr')).length, 6);
    await rig.close();
  });

  test('backlog: a decoder that has put out nothing yet is warming up, not behind', async () => {
    const rig = await mirror();
    const run = (m) => rig.page.evaluate((b) => player.push(new Uint8Array(b)), m);
    const queue = (n) => rig.page.evaluate((k) => { player.dec.decodeQueueSize = k; }, n);
    await rig.tick(1000);
    await run(msg(1, 1, au(SPS, PPS, IDR)));
    // A fresh decoder at 1080 x 2340 and 60 fps holds 7 and more before its first picture.
    await queue(7);
    await run(msg(2, 0, au(P)));
    await queue(300);
    await run(msg(3, 0, au(P)));
    // One that never answers still cannot hoard the stream: past 5 s of it, it drops.
    await queue(301);
    await run(msg(4, 0, au(P)));
    await queue(0);
    await run(msg(5, 1, au(IDR)));
    // Its first picture ends the warm-up: 7 queued is now a backlog.
    await rig.page.evaluate(outputFrame);
    await queue(7);
    await run(msg(6, 0, au(P)));
    // New parameter sets make a new decoder, warming again; the old one's late
    // frames do not count for it.
    await run(msg(7, 1, au(SPS, [0x68, 0xee], IDR)));
    await rig.page.evaluate(outputFrame, 0);
    await queue(7);
    await run(msg(8, 0, au(P)));
    const d = await decoders(rig);
    assert.deepEqual(d.map((x) => x.chunks.map((c) => c.ts)), [[1, 2, 3, 5], [7, 8]]);
    assert.deepEqual(await logs(rig, /^RequestIdr/), ['RequestIdr: decoder backlog']);
    assert.equal((await rig.calls('request_idr')).length, 1, 'the second backlog drop fell within the same second');
    assert.deepEqual(await rig.page.evaluate(() => [player.warm, player.needKey]), [false, false]);
    await rig.close();
  });

  test('draw: canvas takes the frame size, a rotation lays out again, first frame logged once', async () => {
    const rig = await mirror();
    const frame = (w, h) => rig.page.evaluate(([w, h]) => {
      const c = new OffscreenCanvas(w, h);
      const g = c.getContext('2d');
      g.fillStyle = '#f00';
      g.fillRect(0, 0, w, h);
      const f = new VideoFrame(c, { timestamp: 0 });
      player.draw(f);
      try { f.clone(); return 'open'; } catch { return 'closed'; }
    }, [w, h]);
    await rig.clearCalls();
    assert.equal(await frame(1080, 2400), 'closed');
    assert.equal(await frame(1080, 2400), 'closed');
    const sizes1 = (await rig.calls('window|set_size')).length;
    assert.equal(await frame(2400, 1080), 'closed');
    const info = await rig.page.evaluate(() => qbDev.info());
    assert.deepEqual([info.canvas, info.video, info.frames, info.firstFrame], [{ w: 2400, h: 1080 }, { w: 2400, h: 1080 }, 3, true]);
    assert.equal((await rig.calls('window|set_size')).length, sizes1 + 1, 'the rotation asks for one new size');
    const win = (await rig.calls('window|set_size')).at(-1).args;
    assert.ok(win.width > win.height, 'landscape window');
    assert.deepEqual(await logs(rig, /^first frame/), ['first frame 1080x2400']);
    assert.equal(await rig.page.evaluate(() => getComputedStyle(document.getElementById('ovWait')).display), 'none');
    await rig.close();
  });

  test('no WebCodecs: error line, the overlay keeps its texts, no channel', async () => {
    for (const [host, line] of [['mac', 'This macOS version lacks WebCodecs.'], ['linux', 'This web view lacks WebCodecs.']]) {
      const rig = await openPage(browser, 'mirror.html', {
        platform: 'mac', host, settings: defaultSettings(), state: live(), init: () => { delete window.VideoDecoder; },
      });
      await rig.pushState(live({ consentPending: true }));
      await rig.pushState(live());
      assert.deepEqual([await rig.text('#waitT'), await rig.text('#waitL')], ['Video decoding unavailable', line], host);
      assert.ok((await logs(rig)).includes('WebCodecs VideoDecoder is not available in this WebView'));
      assert.equal((await rig.calls('subscribe_video')).length, 0);
      await rig.close();
    }
  });

  test('demo: no channel, a 360 × 780 picture redrawn until the flag drops', async () => {
    const rig = await mirror({ state: live({ demo: true }) });
    assert.equal((await rig.calls('subscribe_video')).length, 0);
    const px = () => rig.page.evaluate(() => {
      const d = document.getElementById('cv').getContext('2d').getImageData(0, 0, 360, 780).data;
      let x = 0;
      for (let i = 0; i < 360; i++) { const o = (420 * 360 + i) * 4; if (d[o] > 200 && d[o + 1] > 200 && d[o + 2] > 200) x = i; }
      return x;
    });
    const info = await rig.page.evaluate(() => qbDev.info());
    assert.deepEqual([info.canvas, info.firstFrame], [{ w: 360, h: 780 }, true]);
    const a = await px();
    await rig.tick(400);
    const b = await px();
    assert.notEqual(a, b, 'the marker moves');
    await rig.pushState(live({ demo: false }));
    await rig.tick(100);
    const c = await px();
    await rig.tick(400);
    assert.equal(await px(), c, 'the loop stopped');
    await rig.close();
  });
});

describe('input', () => {
  // Sends through the page's handlers and returns the batches sent since the last call.
  const batches = async (rig) => {
    const b = (await rig.calls('send_input')).map((c) => c.args.batch.events);
    await rig.clearCalls();
    return b;
  };
  // Without the time, positions to the nearest 8 units (sub-pixel layout moves them by one).
  const strip = (evs) => evs.map((e) => {
    const [k, v] = Object.entries(e)[0];
    const { t, ...rest } = v;
    for (const f of ['x', 'y', 'x0', 'y0', 'x1', 'y1']) if (f in rest) rest[f] = Math.round(rest[f] / 8) * 8;
    return { [k]: rest };
  });

  test('position mapping: corners, outside, clamped, zero-size canvas', async () => {
    const rig = await mirror();
    await rig.clearCalls();
    const cases = [[0, 0, 0, 0], [1, 1, 65535, 65535], [0.5, 0.25, 32768, 16384], [-0.5, 2, 0, 65535]];
    for (const [fx, fy, x, y] of cases) {
      await rig.page.evaluate(([fx, fy]) => { qbDev.fire('pointerdown', fx, fy); qbDev.fire('pointerup', fx, fy); }, [fx, fy]);
      const [down, up] = (await batches(rig)).flat();
      assert.ok(Math.abs(down.Pointer.x - x) <= 1 && Math.abs(down.Pointer.y - y) <= 1, `${fx},${fy}: ${down.Pointer.x},${down.Pointer.y}`);
      assert.equal(up.Pointer.act, 2);
      assert.ok(Number.isInteger(down.Pointer.t) && down.Pointer.t >= 0);
    }
    await rig.page.evaluate(() => { document.getElementById('cv').style.width = '0px'; qbDev.fire('pointerdown', 0.5, 0.5); qbDev.fire('pointerup', 0.5, 0.5); });
    const [d0] = (await batches(rig)).flat();
    assert.equal(d0.Pointer.x, 0, 'zero width maps to 0, not NaN');
    await rig.close();
  });

  test('flush order and coalescing per animation frame', async () => {
    const rig = await mirror();
    await rig.clearCalls();
    await rig.page.evaluate(() => {
      qbDev.fire('pointerdown', 0.1, 0.1);
      for (let i = 1; i <= 5; i++) qbDev.fire('pointermove', 0.1 * i, 0.5);
    });
    await rig.tick(20);
    await rig.page.evaluate(() => { qbDev.fire('pointermove', 0.9, 0.9); qbDev.fire('pointerup', 1, 1); });
    const b = await batches(rig);
    assert.deepEqual(b.map(strip), [
      [{ Pointer: { id: 0, act: 0, x: 6552, y: 6552 } }],
      [{ Pointer: { id: 0, act: 1, x: 32768, y: 32768 } }],
      [{ Pointer: { id: 0, act: 1, x: 58984, y: 58984 } }, { Pointer: { id: 0, act: 2, x: 65536, y: 65536 } }],
    ]);
    // Two wheel events in one frame: one summed scroll at the second position; lines count 16 px
    // times the frame-to-screen ratio (300 px canvas shown at its on-screen width).
    await rig.page.evaluate(() => {
      const cv = document.getElementById('cv');
      const r = cv.getBoundingClientRect();
      const w = (fx, fy, dy, mode) => cv.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, clientX: r.left + fx * r.width, clientY: r.top + fy * r.height, deltaY: dy, deltaMode: mode }));
      w(0.2, 0.2, 10, 0);
      w(0.5, 0.5, 3, 1);
    });
    await rig.tick(20);
    const [[s]] = await batches(rig);
    const ratio = await rig.page.evaluate(() => { const cv = document.getElementById('cv'); return cv.height / cv.getBoundingClientRect().height; });
    assert.equal(s.Scroll.x, 32768);
    assert.ok(Math.abs(s.Scroll.dy - (10 * ratio + 3 * 16 * ratio)) < 1e-9);
    await rig.close();
  });

  test('pinch: Option-drag, Ctrl+wheel scale range and end, gestures', async () => {
    const rig = await mirror();
    await rig.clearCalls();
    // Option-press at the centre: fingers 18 px either side.
    await rig.page.evaluate(() => { qbDev.fire('pointerdown', 0.5, 0.5, { altKey: true }); qbDev.fire('pointerup', 0.5, 0.5, { altKey: true }); });
    const [[start], [end]] = await batches(rig);
    const w = await rig.page.evaluate(() => document.getElementById('cv').getBoundingClientRect().width);
    const off = Math.round((18 / w) * 65535);
    assert.equal(start.Pinch.act, 0);
    assert.ok(Math.abs(start.Pinch.x0 - (32768 + off)) <= 1 && Math.abs(start.Pinch.x1 - (32768 - off)) <= 1);
    assert.equal(end.Pinch.act, 2);
    // Ctrl+wheel −100 px multiplies the scale by e; it stays within 0.05..8; 160 ms ends it.
    const wheel = (dy) => rig.page.evaluate((dy) => {
      const cv = document.getElementById('cv'); const r = cv.getBoundingClientRect();
      cv.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, ctrlKey: true, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, deltaY: dy }));
      return input.pinch && input.pinch.scale;
    }, dy);
    assert.ok(Math.abs((await wheel(-100)) - Math.E) < 1e-9);
    assert.equal(await wheel(-1000), 8);
    assert.equal(await wheel(5000), 0.05);
    await rig.tick(150);
    assert.notEqual(await rig.page.evaluate(() => input.pinch), null);
    await rig.tick(20);
    assert.equal(await rig.page.evaluate(() => input.pinch), null);
    const acts = (await batches(rig)).flat().map((e) => e.Pinch.act);
    assert.deepEqual(acts, [0, 1, 2]);
    // Gestures: start, changes, end through the same events the window dispatches.
    await rig.page.evaluate(() => { qbDev.trackpad(0.5, 0.5, 2, 4, 16); });
    await rig.tick(200);
    const g = (await batches(rig)).flat();
    assert.deepEqual([g[0].Pinch.act, g.at(-1).Pinch.act], [0, 2]);
    assert.ok(g.at(-1).Pinch.x0 - g.at(-1).Pinch.x1 > 2 * (g[0].Pinch.x0 - g[0].Pinch.x1) - 4, 'fingers spread by the scale');
    // A gesture dispatched at the document, without a position, starts at the last hover; losing focus ends it.
    await rig.page.evaluate(() => { qbDev.fire('pointermove', 0.25, 0.5); document.dispatchEvent(new Event('gesturestart', { cancelable: true })); });
    await rig.focus(false);
    const h = (await batches(rig)).flat();
    assert.deepEqual(h.map((e) => e.Pinch.act), [0, 2]);
    assert.ok(Math.abs((h[0].Pinch.x0 + h[0].Pinch.x1) / 2 - 16384) <= 2, 'centred on the last hover');
    await rig.close();
  });

  test('control gate: view only sends nothing; secure does not pulse', async () => {
    for (const [name, state, pulses] of [
      ['control off', live({ control: { backend: 'a', enabled: false, known: true } }), true],
      ['secure', live({ secure: true }), false],
      ['not live', appState({ menu: 'reconnecting', peer: peer() }), false],
    ]) {
      const rig = await mirror({ state });
      await rig.page.evaluate(() => {
        window.__pulses = 0;
        new MutationObserver(() => { if (document.getElementById('viewOnly').classList.contains('pulse')) window.__pulses++; }).observe(document.getElementById('viewOnly'), { attributes: true });
        qbDev.tap(0.5, 0.5); qbDev.wheel(0.5, 0.5, 50); qbDev.key('a'); qbDev.key('ArrowUp'); qbDev.toolbar('HOME');
      });
      await rig.tick(200);
      assert.deepEqual(await rig.calls('send_input'), [], name);
      assert.deepEqual(await rig.calls('send_global'), [], name);
      assert.equal((await rig.page.evaluate(() => window.__pulses)) > 0, pulses, name);
      await rig.close();
    }
  });

  test('keys, text mode, composition and paste', async () => {
    const rig = await mirror({ settings: defaultSettings({ keysAsText: false }) });
    await rig.clearCalls();
    const keys = (...ks) => rig.page.evaluate((ks) => ks.map((k) => {
      const e = new KeyboardEvent('keydown', { key: k.key || k, ctrlKey: !!k.ctrl, bubbles: true, cancelable: true });
      document.dispatchEvent(e);
      return e.defaultPrevented;
    }), ks);
    const globals = async () => (await rig.calls('send_global')).map((c) => c.args.action);
    // Not text mode: arrows in all four directions scroll, characters are swallowed.
    assert.deepEqual(await keys('ArrowUp', 'ArrowLeft', 'a', 'Enter', 'Backspace', 'Tab'), [true, true, true, true, true, false]);
    assert.deepEqual(strip((await batches(rig)).flat()), [
      { Scroll: { x: 32768, y: 32768, dx: 0, dy: -18 } }, { Scroll: { x: 32768, y: 32768, dx: -18, dy: 0 } },
    ]);
    // Shortcuts with Ctrl on this host.
    assert.deepEqual(await keys({ key: 'h', ctrl: true }, { key: 'R', ctrl: true }, { key: 'ArrowUp', ctrl: true }, { key: 'ArrowDown', ctrl: true }, 'Escape', { key: 'v', ctrl: true }), [true, true, true, true, true, false]);
    assert.deepEqual(await globals(), ['HOME', 'RECENTS', 'VOLUME_UP', 'VOLUME_DOWN', 'BACK']);
    // Ctrl+K: keyboard mode; left and right are now typing, up still scrolls.
    await keys({ key: 'k', ctrl: true });
    await rig.clearCalls();
    assert.deepEqual(await keys('ArrowLeft', 'ArrowDown', 'Backspace', 'Enter', 'Tab', 'x'), [false, true, true, true, true, false]);
    await rig.page.evaluate(() => {
      const t = document.getElementById('ime');
      t.value = 'ab';
      t.dispatchEvent(new InputEvent('input', { isComposing: true }));
      t.dispatchEvent(new CompositionEvent('compositionend', { data: 'ab' }));
      t.value = '';
      t.dispatchEvent(new InputEvent('input'));
    });
    assert.deepEqual(strip((await batches(rig)).flat()), [
      { Scroll: { x: 32768, y: 32768, dx: 0, dy: 18 } }, { Text: { op: 'backspace', value: '' } },
      { Text: { op: 'enter', value: '' } }, { Text: { op: 'insert', value: '\t' } }, { Text: { op: 'insert', value: 'ab' } },
    ]);
    assert.equal(await rig.page.evaluate(() => document.getElementById('ime').value), '');
    // Paste works without keyboard mode.
    await keys({ key: 'k', ctrl: true });
    await rig.page.evaluate(() => {
      const dt = new DataTransfer(); dt.setData('text/plain', 'pasted');
      document.getElementById('ime').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    assert.deepEqual(strip((await batches(rig)).flat()), [{ Text: { op: 'insert', value: 'pasted' } }]);
    await rig.close();
  });

  test('a click on the toolbar or off the screen leaves the keyboard with the hidden field', async () => {
    const rig = await mirror({ settings: defaultSettings({ mirror: { [peer().id]: { shortEdge: 228 } } }) });
    // A drawn frame, so that a second Screenshot press would show as a second save.
    await rig.page.evaluate(() => { const c = new OffscreenCanvas(40, 80); c.getContext('2d').fillRect(0, 0, 40, 80); player.draw(new VideoFrame(c, { timestamp: 0 })); });
    // Something to paste: the browser's own copy, taken while the field has the keyboard.
    await rig.page.evaluate(() => document.addEventListener('copy', (e) => { e.clipboardData.setData('text/plain', 'clip'); e.preventDefault(); }, { once: true }));
    await rig.page.keyboard.press('Control+C');
    await rig.settle();
    const box = (sel) => rig.page.evaluate((s) => { const r = document.querySelector(s).getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; }, sel);
    const mid = (sel) => box(sel).then((r) => [r.x + r.w / 2, r.y + r.h / 2]);
    const bezel = () => box('#frame').then((r) => [r.x + 2, r.y + r.h / 2]);
    const background = () => box('#frame').then((r) => [r.x - 15, r.y + r.h / 2]);
    const button = (attr, once) => [attr, () => mid(`#tb [${attr}]`), once];
    // Where the user clicks, and what that one click sends besides input.
    const places = [
      ...['BACK', 'HOME', 'RECENTS', 'VOLUME_UP', 'VOLUME_DOWN', 'LOCK', 'ROTATE'].map((g) => button(`data-g="${g}"`, ['send_global ' + g])),
      button('data-a="screen"', ['set_setting dim']),
      button('data-a="shot"', ['save_screenshot']),
      button('data-a="kbd"', []),
      button('data-a="pin"', ['set_setting keepOnTop']),
      ['toolbar divider', () => mid('#tb .sep'), []],
      ['resize handle', () => mid('#grip'), ['set_setting mirror']],
      ['status chip', () => mid('#chip'), []],
      ['bezel', bezel, []],
      ['window background', background, []],
    ];
    const name = (c) => [c.cmd, c.args && (c.args.action || c.args.key)].filter(Boolean).join(' ');
    const quiet = new Set(['send_input', 'log_ui', 'subscribe_video', 'dev_flags', 'get_state', 'get_settings']);
    for (const [what, at, once] of places) {
      // Each place from the start: the window's focus puts the keyboard in the field.
      await rig.focus(true);
      await rig.clearCalls();
      const [x, y] = await at();
      await rig.page.mouse.click(x, y);
      await rig.page.keyboard.type(' c ');
      await rig.page.keyboard.press('Control+V');
      // The screenshot is encoded in a worker, on real time; a second press would be behind it.
      if (once.includes('save_screenshot')) await rig.untilCalls('save_screenshot', 1);
      await rig.settle();
      const calls = await rig.calls();
      assert.deepEqual(calls.filter((c) => !quiet.has(c.cmd) && !c.cmd.startsWith('window|')).map(name), once, what + ': one press, no second');
      assert.deepEqual(calls.filter((c) => c.cmd === 'send_input').map((c) => c.args), [' ', 'c', ' ', 'clip'].map((value) => ({ batch: { events: [{ Text: { op: 'insert', value } }] } })), what + ': typed and pasted text');
      assert.equal(await rig.page.evaluate(() => document.activeElement.id), 'ime', what);
    }
    await rig.close();
  });

  test('middle and secondary clicks, send_input failure logged', async () => {
    const rig = await mirror({ rejects: { send_input: 'invalid args `batch`' } });
    await rig.page.evaluate(() => {
      qbDev.fire('pointerdown', 0.5, 0.5, { button: 1 });
      document.getElementById('screen').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
      qbDev.tap(0.2, 0.2);
    });
    await rig.tick(100);
    assert.deepEqual((await rig.calls('send_global')).map((c) => c.args.action), ['HOME', 'BACK']);
    assert.deepEqual(await logs(rig, /^send_input/), ['send_input: invalid args `batch`', 'send_input: invalid args `batch`']);
    await rig.close();
  });

  test('the developer hook exists only with the developer switches; scripted input runs without it', async () => {
    for (const dev of [false, true]) {
      const rig = await mirror({ dev, replies: { dev_flags: { input: false } } });
      assert.equal(await rig.page.evaluate(() => typeof window.qbDev), dev ? 'object' : 'undefined', `dev ${dev}`);
      await rig.close();
    }
    const rig = await mirror({ dev: false, replies: { dev_flags: { input: true } } });
    await rig.page.evaluate(() => { player.firstFrame = true; });
    await rig.tick(2000);
    assert.deepEqual(await logs(rig, /^dev input/), ['dev input: click at (0.5, 0.25)']);
    assert.equal(await rig.page.evaluate(() => typeof window.qbDev), 'undefined');
    await rig.close();
  });
});

describe('frame, layout and toolbar', () => {
  test('pickFrame', async () => {
    const rig = await mirror();
    const cases = [
      [{ device: { w: 1080, h: 2340, model: 'SM-S921B', manufacturer: 'samsung' }, peer: peer({ name: 'Ana', model: 'x' }) }, 'Auto', 's24'],
      [{ peer: peer({ name: 'Pixel 8 · Work', model: 'GKWS6' }) }, 'Auto', 'pixel'],
      [{ peer: peer({ name: 'My Galaxy S24', model: 'x' }) }, 'Auto', 's24'],
      [{ peer: peer({ name: 'S245', model: 'Fairphone' }) }, 'Auto', 'generic'],
      [{ peer: peer({ name: 'Pixel 8', model: 'Pixel 8' }) }, 'Generic', 'generic'],
      [{ peer: null }, 'Auto', 'generic'],
    ];
    for (const [over, frame, want] of cases) {
      await rig.pushSettings(defaultSettings({ frame }));
      assert.equal(await rig.page.evaluate((s) => pickFrame(s), live(over)), want, JSON.stringify(over));
    }
    await rig.close();
  });

  test('short edge: default, clamps and the generic radius', async () => {
    const rig = await mirror({ avail: [1400, 900] });
    const ev = (f, ...a) => rig.page.evaluate(([f, a]) => window[f] ? window[f](...a) : eval(f)(...a), [f, a]);
    assert.equal(await ev('defaultShortEdge', 2.1667, false), 340);
    assert.equal(await ev('defaultShortEdge', 3, false), 249);
    assert.equal(await ev('defaultShortEdge', 2, true), 360);
    assert.equal(await ev('clampShort', 100, 2.1667, false), 180);
    assert.equal(await ev('clampShort', 100, 2.1667, true), 200);
    assert.equal(await ev('clampShort', 5000, 2, false), (880 - 124) / 2);
    assert.equal(await ev('clampShort', 5000, 2, true), 616);
    // Generic frame with the device's corner radius: 120 px on a 1080 wide phone at 270 CSS px.
    await rig.pushSettings(defaultSettings({ frame: 'Generic', mirror: { [peer().id]: { shortEdge: 270 } } }));
    await rig.page.evaluate(() => { geo.shortEdge = null; });
    await rig.pushState(live({ device: { w: 1080, h: 2400, corner_radius_px: 120, model: 'x', manufacturer: 'y' } }));
    assert.equal(await rig.page.evaluate(() => document.getElementById('screen').style.borderRadius), '30px');
    await rig.close();
  });

  test('layout sizes the window once per size and places the toolbar', async () => {
    const rig = await mirror({ settings: defaultSettings({ mirror: { [peer().id]: { shortEdge: 228 } } }), state: live({ peer: peer({ name: 'Galaxy', model: 'SM-S921B' }) }) });
    const sizes = (await rig.calls('window|set_size')).map((c) => [c.args.width, c.args.height]);
    // S24 at k = 1: screen 228 × 494, bezel 7, frame 242 × 508; toolbar at 30 + 242 + 14.
    assert.equal(sizes.length, 1, 'the same size is asked for once');
    assert.deepEqual(sizes[0][0], 30 + 242 + 14 + 44 + 30);
    const tb = await rig.page.evaluate(() => { const t = document.getElementById('tb'); return [t.style.left, t.style.top, t.offsetHeight]; });
    assert.deepEqual(tb.slice(0, 2), ['286px', '90px']);
    assert.equal(sizes[0][1], Math.ceil(Math.max(50 + 508, 90 + tb[2]) + 44));
    await rig.pushState(live({ peer: peer({ name: 'Galaxy', model: 'SM-S921B' }) }));
    assert.equal((await rig.calls('window|set_size')).length, 1);
    await rig.close();
  });

  test('extreme phone sizes: the window stays within the display, the aspect within 1:4', async () => {
    const rig = await mirror();
    const pixel = 2.222;
    // [what, DeviceInfo w and h, saved shortEdge, landscape, ratio]
    const cases = [
      ['1 × 100000', [1, 100000], null, false, 4],
      ['100000 × 1', [100000, 1], null, true, 4],
      ['zero', [0, 0], null, false, pixel],
      ['one side zero', [1080, 0], null, false, pixel],
      ['negative', [-1080, 2400], null, false, pixel],
      ['not numbers', ['1080', null], null, false, pixel],
      ['huge, square', [4294967295, 4294967295], null, false, 1],
      ['huge against one', [4294967295, 1], null, true, 4],
      ['a saved size far too large', [1, 100000], 1e9, false, 4],
      ['a saved size far too large, landscape', [100000, 1], 1e308, true, 4],
      ['a saved size below zero', [1, 100000], -50, false, 4],
      ['an ordinary phone, a saved size far too large', [1080, 2400], 1e9, false, 2400 / 1080],
    ];
    // Each size laid out from scratch in the page; what the window, aspect and screen became.
    const lay = (rows, settings, state) => rig.page.evaluate(([rows, settings, state]) => rows.map(([w, h, saved, frame]) => {
      if (frame) {
        const c = new OffscreenCanvas(w, h);
        c.getContext('2d').fillRect(0, 0, w, h);
        player.draw(new VideoFrame(c, { timestamp: 0 }));
      } else {
        geo.video = { w: 0, h: 0 };
        geo.shortEdge = null;
        window.__mock.emit('settings', { ...settings, mirror: saved == null ? {} : { [state.peer.id]: { shortEdge: saved } } });
        window.__mock.emit('app_state', { ...state, device: { w, h, density: 2, rotation: 0, corner_radius_px: null, model: 'x', manufacturer: 'y' } });
      }
      const win = window.__mock.calls.filter((c) => c.cmd === 'window|set_size').at(-1).args;
      const b = document.getElementById('screen').getBoundingClientRect();
      return { win, aspect: aspectInfo(), screen: [b.width, b.height] };
    }), [rows, settings, state]);
    // A decoded stream of such a size goes the same way, over what the phone reported.
    const frames = [['a 2 × 2000 frame', [2, 2000], null, false, 4, true], ['a 4000 × 2 frame', [4000, 2], null, true, 4, true]];
    for (const [aw, ah] of [[1400, 900], [1024, 600]]) {
      await rig.page.evaluate((a) => { window.__avail = a; }, [aw, ah]);
      const all = [...cases, ...frames];
      const got = await lay(all.map(([, [w, h], saved, , , frame]) => [w, h, saved, !!frame]), defaultSettings(), live());
      all.forEach(([what, , , landscape, ratio], i) => {
        const { win, aspect, screen } = got[i];
        const on = `${what} on ${aw} × ${ah}`;
        assert.ok(win.width <= aw && win.height <= ah, `${on}: window ${win.width} × ${win.height}`);
        assert.equal(aspect.landscape, landscape, on);
        assert.ok(Math.abs(aspect.ratio - ratio) < 1e-9, `${on}: ratio ${aspect.ratio}`);
        assert.ok(Math.abs(Math.max(...screen) / Math.min(...screen) - ratio) < 0.03, `${on}: screen ${screen}`);
        assert.equal(screen[0] > screen[1], landscape, on);
      });
    }
    await rig.close();
  });

  test('at every text scale the layout fits the display in CSS pixels, on opening and after a change', async () => {
    const [aw, ah] = [1280, 800];
    const rig = await mirror({ avail: [aw, ah], zoom: 1.5 });
    // What the page draws (the frame, the toolbar) within the display's CSS pixels; the
    // margin below may be what the window loses at the bottom.
    const check = async (z) => {
      const got = await rig.page.evaluate(() => {
        const box = (id) => document.getElementById(id).getBoundingClientRect();
        const s = box('screen');
        return { screen: [s.width, s.height], ratio: aspectInfo().ratio, far: ['frame', 'tb'].map((id) => [box(id).right, box(id).bottom]) };
      });
      for (const [right, bottom] of got.far) {
        assert.ok(right * z <= aw && bottom * z <= ah, `at ${z}: content to ${right} × ${bottom}`);
      }
      assert.ok(Math.abs(got.screen[1] / got.screen[0] - got.ratio) < 0.03, `at ${z}: screen ${got.screen}`);
    };
    await check(1.5);
    for (const z of [1, 1.25, 1.5]) {
      await rig.page.evaluate((z) => window.__mock.setZoom(z), z);
      await rig.tick(20);
      await check(z);
    }
    await rig.close();
  });

  test('a small HiDPI display (800 × 450 points): every toolbar button inside the window, also once the window manager bounds it', async () => {
    const rig = await mirror({ avail: [800, 450], scale: 2, viewport: { width: 460, height: 780 } });
    // The window as the page asked for it, or as the window manager bounded it.
    const check = async (what, bound) => {
      const got = await rig.page.evaluate(() => ({
        win: window.__mock.calls.filter((c) => c.cmd === 'window|set_size').at(-1).args,
        buttons: [...document.querySelectorAll('#tb button')].map((b) => { const r = b.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; }),
        screen: (({ width, height }) => [width, height])(document.getElementById('screen').getBoundingClientRect()),
        ratio: aspectInfo().ratio,
      }));
      const [w, h] = [got.win.width, Math.min(got.win.height, bound ?? Infinity)];
      assert.ok(got.win.width <= 800 && got.win.height <= 450, `${what}: window ${got.win.width} × ${got.win.height}`);
      assert.equal(got.buttons.length, 11);
      for (const [l, t, r, b] of got.buttons) assert.ok(l >= 0 && t >= 0 && r <= w && b <= h, `${what}: a button at ${[l, t, r, b]} in ${w} × ${h}`);
      assert.ok(Math.abs(got.screen[1] / got.screen[0] - got.ratio) < 0.03, `${what}: screen ${got.screen}`);
      const shots = process.env.ORBILUNE_PAGE_SHOTS;
      if (shots) await rig.page.screenshot({ path: `${shots}/mirror-800x450-${what}.png`, clip: { x: 0, y: 0, width: w, height: h } });
    };
    await rig.settle();
    await check('opened');
    // The work area holds less than the display tells: the window gets 418 points.
    const asked = await rig.page.evaluate(() => window.__mock.calls.filter((c) => c.cmd === 'window|set_size').at(-1).args);
    await rig.page.setViewportSize({ width: asked.width, height: Math.min(asked.height, 418) - 40 });
    await rig.tick(20);
    await rig.settle();
    await check('bounded', Math.min(asked.height, 418) - 40);
    await rig.close();
  });

  test('resize handle keeps the aspect and saveGeom writes the map read afresh', async () => {
    const rig = await mirror({ settings: defaultSettings({ mirror: { [peer().id]: { shortEdge: 300, x: 5, y: 6 }, gone: { shortEdge: 250 } } }) });
    await rig.page.evaluate(() => {
      const g = document.getElementById('grip');
      const pe = (t, x, y) => g.dispatchEvent(new PointerEvent(t, { bubbles: true, cancelable: true, pointerId: 1, screenX: x, screenY: y }));
      pe('pointerdown', 100, 100);
      pe('pointermove', 140, 100 + 40 * 2.222);
    });
    await rig.tick(20);
    assert.equal(await rig.page.evaluate(() => geo.shortEdge), 340);
    // The other phone is forgotten before the release.
    await rig.pushSettings(defaultSettings({ mirror: { [peer().id]: { shortEdge: 300, x: 5, y: 6 } } }));
    await rig.page.evaluate(() => {
      window.__mock.calls.length = 0;
      document.getElementById('grip').dispatchEvent(new PointerEvent('pointerup', { bubbles: true, pointerId: 1 }));
    });
    await rig.settle();
    const set = (await rig.calls('set_setting')).map((c) => c.args);
    assert.deepEqual(set, [{ key: 'mirror', value: { [peer().id]: { shortEdge: 340, x: 0, y: 0 } } }]);
    await rig.close();
  });

  test('refresh: chip, overlays, screen button, toasts', async () => {
    const rig = await mirror({ state: hostileState('live'), settings: hostileSettings() });
    assert.equal(await rig.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await rig.text('#chipName'), HOSTILE);
    await rig.pushState(live({ screen: screenView({ available: true, off: false }) }));
    assert.equal(await rig.text('#chipLat'), '12 ms');
    const toastText = () => rig.page.evaluate(() => { const t = document.getElementById('toast'); return t.classList.contains('show') ? t.textContent : ''; });
    await rig.tick(2000);
    await rig.pushState(live({ screen: screenView({ available: true, off: true }) }));
    assert.equal(await toastText(), 'Phone screen off');
    const sb = () => rig.page.evaluate(() => { const b = document.querySelector('[data-a="screen"]'); return [b.textContent, b.classList.contains('on'), b.dataset.tip, b.disabled]; });
    assert.deepEqual(await sb(), ['mobile_off', true, 'Turn screen on', false]);
    await rig.tick(2000);
    assert.equal(await toastText(), '');
    // Leaving live forgets the value: back to live makes no toast.
    await rig.pushState(appState({ menu: 'reconnecting', peer: peer() }));
    assert.equal(await rig.text('#chipLat'), 'reconnecting');
    assert.equal(await rig.page.evaluate(() => getComputedStyle(document.getElementById('ovRecon')).display), 'flex');
    await rig.pushState(live({ screen: screenView({ available: true, off: false, busy: true }) }));
    assert.equal(await toastText(), '');
    assert.deepEqual(await sb(), ['mobile_off', false, 'Turn screen off', true]);
    await rig.pushState(live({ screen: screenView({ error: 'adb: unauthorized' }), control: { enabled: false, known: true } }));
    assert.equal(await toastText(), 'adb: unauthorized');
    assert.deepEqual(await sb(), ['brightness_low', false, 'Dim phone\nTurn on USB or Wireless debugging for true screen-off', false]);
    assert.equal(await rig.page.evaluate(() => document.querySelector('[data-g="HOME"]').disabled), true);
    await rig.pushState(live({ consentPending: true }));
    assert.deepEqual([await rig.text('#waitT'), await rig.text('#waitL')], ['Allow screen sharing', 'Tap Start now on your phone.']);
    await rig.close();
  });

  test('toolbar commands, tooltips and screenshot', async () => {
    const rig = await mirror({ platform: 'windows', state: live({ screen: screenView({ available: true }) }) });
    const click = (sel) => rig.page.evaluate((s) => document.querySelector(s).click(), sel);
    await click('[data-a="shot"]');
    await rig.settle();
    assert.equal(await rig.text('#toast'), 'Nothing to capture yet');
    await click('[data-g="ROTATE"]');
    await click('[data-a="pin"]');
    await click('[data-a="screen"]');
    await rig.settle();
    assert.deepEqual((await rig.actions()).filter((c) => !c.cmd.startsWith('window|') && c.cmd !== 'subscribe_video' && c.cmd !== 'dev_flags').map((c) => [c.cmd, c.args]), [
      ['send_global', { action: 'ROTATE' }], ['set_setting', { key: 'keepOnTop', value: false }], ['set_screen_off', { off: true }],
    ]);
    assert.equal(await rig.page.evaluate(() => document.querySelector('[data-a="pin"]').classList.contains('on')), false);
    // Dim when the panel cannot be switched.
    await rig.pushState(live());
    await rig.clearCalls();
    await click('[data-a="screen"]');
    await rig.settle();
    assert.deepEqual((await rig.calls('set_setting')).map((c) => c.args), [{ key: 'dim', value: true }]);
    assert.equal(await rig.text('#toast'), 'Phone dimmed');
    // Tooltip under the Windows look, 450 ms after entering.
    await rig.page.hover('[data-g="HOME"]');
    await rig.tick(300);
    assert.equal(await rig.page.evaluate(() => document.getElementById('tip').classList.contains('show')), false);
    await rig.tick(200);
    assert.equal(await rig.page.evaluate(() => document.getElementById('tip').textContent), 'Home  (Ctrl+H)');
    const [tipR, btnR] = await rig.page.evaluate(() => [document.getElementById('tip'), document.querySelector('[data-g="HOME"]')].map((e) => e.getBoundingClientRect().right));
    assert.ok(Math.abs(tipR - (btnR - 34 - 10)) <= 1);
    // A screenshot after a frame, and the event route; a failure toasts.
    await rig.page.evaluate(() => { const c = new OffscreenCanvas(40, 80); c.getContext('2d').fillRect(0, 0, 40, 80); player.draw(new VideoFrame(c, { timestamp: 0 })); });
    await rig.emit('mirror_action', 'screenshot');
    // The picture is encoded in a worker, on real time.
    await rig.untilCalls('save_screenshot', 1);
    await rig.settle();
    const shot = (await rig.calls('save_screenshot')).map((c) => c.args.pngBase64);
    assert.equal(shot.length, 1);
    assert.match(shot[0], /^data:image\/png;base64,/);
    assert.equal(await rig.text('#toast'), 'Saved to Desktop · copied');
    await rig.reject('save_screenshot', 'disk full');
    await rig.emit('mirror_action', 'screenshot');
    await rig.untilCalls('save_screenshot', 2);
    await rig.settle();
    assert.equal(await rig.text('#toast'), "Couldn't save screenshot");
    assert.ok((await logs(rig)).includes('screenshot: disk full'));
    await rig.close();
  });

  test('view-only chip enables control', async () => {
    const rig = await mirror({ state: live({ control: { backend: 'a', enabled: false, known: true } }) });
    await rig.page.evaluate(() => { const c = new OffscreenCanvas(40, 80); c.getContext('2d').fillRect(0, 0, 40, 80); player.draw(new VideoFrame(c, { timestamp: 0 })); });
    assert.equal(await rig.page.evaluate(() => getComputedStyle(document.getElementById('viewOnly')).display), 'flex');
    await rig.page.click('#viewOnly');
    await rig.settle();
    assert.equal((await rig.calls('enable_control')).length, 1);
    assert.deepEqual(await rig.calls('send_input'), []);
    assert.equal(await rig.text('#toast'), 'Check your phone to turn on control');
    await rig.close();
  });
});
