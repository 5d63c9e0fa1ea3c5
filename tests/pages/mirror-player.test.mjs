// The mirror's video player alone, in Node: its script run in a context of its own with
// a stand-in decoder that warms up (no output until it holds some chunks) and then keeps
// pace with a 60 fps stream, on a clock that moves only with the stream.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import { au, msg } from './fixtures.mjs';

const SOURCE = readFileSync(new URL('../../desktop/ui/mirror-player.js', import.meta.url), 'utf8');

const SPS = [0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40];
const PPS = [0x68, 0xeb, 0xe3, 0xcb];
const IDR = [0x65, 0x88, 0x84, 0x00, 0x33];
const P = [0x41, 0x9a, 0x02];
const FPS = 60;
const PERIOD_MS = 1000 / FPS;
const GOP = 24;

// A player with its decoder and clock. The decoder puts out nothing until it holds
// `warmup` chunks, then one frame per frame period (the oldest first), none while
// stalled, and afterwards up to three a period until it has caught up; with `drain`
// it also works off its warm-up that way.
function world({ warmup, drain = false }) {
  const clock = { now: 0 };
  const logs = [];
  const keyRequests = [];
  const drawn = [];
  const decoders = [];
  class EncodedVideoChunk { constructor(o) { Object.assign(this, o); } }
  class VideoDecoder {
    constructor(init) { this.init = init; this.queue = []; this.warm = false; this.stalledUntil = 0; decoders.push(this); }
    get decodeQueueSize() { return this.queue.length; }
    configure() {}
    decode(chunk) { this.queue.push(chunk); }
    close() { this.closed = true; }
    // One frame period of work.
    step() {
      if (this.closed) return;
      if (!this.warm && this.queue.length < warmup) return;
      if (!this.warm && drain) this.behind = true;
      this.warm = true;
      if (clock.now < this.stalledUntil) return;
      const n = this.behind ? 3 : 1;
      for (let i = 0; i < n && this.queue.length; i++) {
        const c = this.queue.shift();
        this.init.output({ displayWidth: 1080, displayHeight: 2340, timestamp: c.timestamp, close() {} });
      }
      if (this.queue.length <= 1) this.behind = false;
    }
    stall(ms) { this.stalledUntil = clock.now + ms; this.behind = true; }
  }
  const context = vm.createContext({ performance: { now: () => clock.now }, VideoDecoder, EncodedVideoChunk });
  vm.runInContext(SOURCE, context, { filename: 'mirror-player.js' });
  const Player = vm.runInContext('Player', context);
  const player = new Player({
    log: (level, text) => logs.push(text),
    requestKey: () => keyRequests.push(clock.now),
    resized: () => {},
  });
  const draw = player.draw.bind(player);
  player.draw = (f) => { drawn.push(f.timestamp); draw(f); };
  // Frame i of the stream: a key frame with its parameter sets every GOP frames.
  const frame = (i) => {
    const pts = Math.round(i * PERIOD_MS * 1000);
    return Uint8Array.from(i % GOP === 0 ? msg(pts, 1, au(SPS, PPS, IDR)) : msg(pts, 0, au(P)));
  };
  // Plays frames [from, to) at the stream's pace; stalls[i] = ms stalls the decoder at frame i.
  const play = (from, to, stalls = {}) => {
    for (let i = from; i < to; i++) {
      clock.now = 1000 + i * PERIOD_MS;
      const dec = decoders.at(-1);
      if (stalls[i] && dec) dec.stall(stalls[i]);
      player.push(frame(i));
      if (decoders.at(-1)) decoders.at(-1).step();
    }
  };
  return { player, logs, keyRequests, drawn, decoders, play, clock };
}

const ptsOf = (i) => Math.round(i * PERIOD_MS * 1000);
const drops = (w) => w.logs.filter((l) => l.startsWith('decoder backlog'));

describe('the player alone, a decoder that warms up at 60 fps', () => {
  test('a fresh start never drops: the chunks queued by the warm-up are worked off, not a backlog', () => {
    for (const warmup of [2, 9, 30, 66]) {
      const w = world({ warmup });
      w.play(0, 3 * FPS);
      assert.deepEqual(drops(w), [], `warm-up of ${warmup}`);
      assert.ok(!w.logs.some((l) => l === 'RequestIdr: decoder backlog'), `warm-up of ${warmup}: ${w.logs}`);
      // Every frame up to what the decoder still holds is drawn, in order, none left out.
      const n = w.drawn.length;
      assert.deepEqual(w.drawn, Array.from({ length: n }, (_, i) => ptsOf(i)), `warm-up of ${warmup}`);
      assert.equal(n, 3 * FPS - (warmup - 1), `warm-up of ${warmup}`);
      assert.deepEqual(w.logs.filter((l) => l.startsWith('first frame')), ['first frame 1080x2340']);
    }
  });

  test('a decoder stalled for 500 ms drops to the next key frame; each drop is logged, '
    + 'also when its key-frame request falls within the second of the last one', () => {
    const w = world({ warmup: 30, drain: true });
    w.play(0, 4 * FPS, { 60: 500 });
    const lines = drops(w);
    for (const l of lines) assert.match(l, /^decoder backlog: \d+ chunks queued; dropping to the next key frame$/);
    const asked = w.logs.filter((l) => l === 'RequestIdr: decoder backlog');
    assert.ok(lines.length >= 2 && asked.length === 1, w.logs.join(' | '));
    assert.equal(w.keyRequests.length, 1);
    // Nothing between a drop and the next key frame reaches the decoder; from a key frame
    // on the picture goes on, to the end of the stream.
    const drawn = w.drawn.map((t) => Math.round(t / (PERIOD_MS * 1000)));
    const resumed = drawn.filter((v, k) => k > 0 && v !== drawn[k - 1] + 1);
    assert.ok(resumed.length >= 1 && resumed.every((v) => v % GOP === 0), `resumed at ${resumed}`);
    assert.ok(drawn.slice(0, drawn.indexOf(resumed[0])).every((v, k) => v === k) && drawn.includes(60), `drawn ${drawn}`);
    assert.ok(drawn.at(-1) >= 4 * FPS - 3, `the picture went on: last ${drawn.at(-1)}`);
  });
});
