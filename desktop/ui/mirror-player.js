// The mirror's video player: H.264 access units from the channel to WebCodecs and onto
// a canvas. Nothing here touches the page: what it draws on and whom it tells come in
// a view, so that it runs alone with a stand-in decoder.
'use strict';

const errText = (e) => (e && e.message != null ? e.message : String(e));

function hex2(v) { return (v & 0xff).toString(16).padStart(2, '0'); }

function sameBytes(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function splitAnnexB(b) {
  const n = b.length;
  const raw = [];
  let start = -1;
  let i = 0;
  while (i + 2 < n) {
    // Start codes begin with a zero byte: the search for one runs natively.
    i = b.indexOf(0, i);
    if (i < 0 || i + 2 >= n) break;
    if (b[i + 1] === 0) {
      let len = 0;
      if (b[i + 2] === 1) len = 3;
      else if (b[i + 2] === 0 && i + 3 < n && b[i + 3] === 1) len = 4;
      if (len) {
        if (start >= 0) raw.push([start, i]);
        start = i + len;
        i = start;
        continue;
      }
    }
    i++;
  }
  if (start >= 0 && start < n) raw.push([start, n]);
  const out = [];
  for (let [s, e] of raw) {
    while (e > s + 1 && b[e - 1] === 0) e--;
    if (e > s) out.push(b.subarray(s, e));
  }
  return out;
}

// A parameter set outside these bounds would break the codec text or the 16-bit avcC length.
const MAX_PS = 65535;

function avccOf(sps, pps) {
  const d = new Uint8Array(11 + sps.length + pps.length);
  d.set([1, sps[1], sps[2], sps[3], 0xff, 0xe1, sps.length >> 8, sps.length & 0xff]);
  d.set(sps, 8);
  let o = 8 + sps.length;
  d[o++] = 1;
  d[o++] = pps.length >> 8;
  d[o++] = pps.length & 0xff;
  d.set(pps, o);
  return d;
}

function lengthPrefixed(units) {
  const keep = units.filter((u) => { const t = u[0] & 0x1f; return t !== 7 && t !== 8 && t !== 9; });
  let size = 0;
  for (const u of keep) size += 4 + u.length;
  const out = new Uint8Array(size);
  const dv = new DataView(out.buffer);
  let o = 0;
  for (const u of keep) { dv.setUint32(o, u.length); out.set(u, o + 4); o += 4 + u.length; }
  return out;
}

// The chunk for avcC mode written over the access unit itself, without a copy, where
// its layout allows: the units left out all come first and each kept unit has the
// four bytes before it free (a 4-byte start code, or a 3-byte one behind a trailing
// zero), which take its length. Null where it does not; `lengthPrefixed` then copies.
function lengthPrefixedInPlace(au, units) {
  const base = au.byteOffset;
  let first = -1;
  for (let k = 0; k < units.length; k++) {
    const t = units[k][0] & 0x1f;
    const kept = t !== 7 && t !== 8 && t !== 9;
    if (kept && first < 0) first = k;
    else if (!kept && first >= 0) return null;
  }
  if (first < 0) return null;
  const at = (u) => u.byteOffset - base;
  if (at(units[first]) < 4 || (first > 0 && at(units[first - 1]) + units[first - 1].length > at(units[first]) - 4)) return null;
  for (let k = first + 1; k < units.length; k++) {
    if (at(units[k - 1]) + units[k - 1].length !== at(units[k]) - 4) return null;
  }
  const dv = new DataView(au.buffer, base, au.byteLength);
  for (let k = first; k < units.length; k++) dv.setUint32(at(units[k]) - 4, units[k].length);
  const last = units[units.length - 1];
  return au.subarray(at(units[first]) - 4, at(last) + last.length);
}

function withParams(sps, pps, au) {
  const out = new Uint8Array(8 + sps.length + pps.length + au.length);
  out.set([0, 0, 0, 1]);
  out.set(sps, 4);
  out.set([0, 0, 0, 1], 4 + sps.length);
  out.set(pps, 8 + sps.length);
  out.set(au, 8 + sps.length + pps.length);
  return out;
}

// A message as bytes: an ArrayBuffer whole, a typed array or DataView through its own window only.
function asBytes(m) {
  if (m instanceof ArrayBuffer) return new Uint8Array(m);
  if (m && ArrayBuffer.isView(m)) return new Uint8Array(m.buffer, m.byteOffset, m.byteLength);
  return null;
}

// A decoder that has put out nothing yet is warming up, not behind (a fresh one at a
// phone's full size and 60 fps holds more than 6, and far more on a loaded machine);
// 5 s of chunks at 60 fps still drop, so that one that never answers cannot hoard them.
const WARMUP_QUEUE = 300;
// Chunks a decoder may fall behind before a delta frame is dropped. Counted above the
// fewest it has held since its first output: its first picture comes with the chunks
// queued during its warm-up still waiting, which it works off at its own pace.
const BACKLOG = 6;

// view: canvas and ctx to draw on; optional resized(w, h) after each frame, first(w, h)
// after the first, refusedChanged() when the refused format changes, log(level, msg)
// and requestKey() (the page's log and `request_idr` when left out).
class Player {
  constructor(view = {}) {
    this.view = view;
    this.dec = null; this.sps = null; this.pps = null; this.needKey = true; this.avcc = true;
    this.lastIdrReq = 0; this.frames = 0; this.firstFrame = false; this.errors = 0;
    // warm: the current decoder has put out a frame; floor: the fewest chunks it has held
    // since. refused: the codec text of the stream's
    // parameter sets when the decoder will not take them; refusedCodecs: all such, this page.
    this.warm = false; this.floor = 0; this.refused = null; this.refusedCodecs = new Set();
  }

  log(level, msg) {
    if (this.view.log) this.view.log(level, msg);
    else QB.logUi(level, msg);
  }

  // The web view cannot decode this codec: no decoder and no key-frame requests until other
  // parameter sets come; the page says so, the log once per codec text.
  refuse(codec, why) {
    this.dec = null;
    this.needKey = true;
    if (!this.refusedCodecs.has(codec)) {
      this.refusedCodecs.add(codec);
      this.log('warn', 'decoder refused ' + codec + ': ' + why + '; waiting for another video format');
    }
    if (this.refused !== codec) { this.refused = codec; this.refusedChanged(); }
  }

  refusedChanged() { if (this.view.refusedChanged) this.view.refusedChanged(); }

  requestIdr(why) {
    const now = performance.now();
    if (now - this.lastIdrReq < 1000) return;
    this.lastIdrReq = now;
    this.log('info', 'RequestIdr: ' + why);
    if (this.view.requestKey) this.view.requestKey();
    else QB.invoke('request_idr', {}).catch(() => {});
  }

  configure(sps, pps) {
    this.sps = sps;
    this.pps = pps;
    let s = sps;
    if (sps[3] > 0x34) {
      this.log('info', 'clamping SPS level_idc ' + sps[3] + ' → 52');
      s = sps.slice();
      s[3] = 0x34;
    }
    const codec = 'avc1.' + hex2(s[1]) + hex2(s[2]) + hex2(s[3]);
    if (this.refusedCodecs.has(codec)) {
      // Refused once already: ask quietly whether these parameter sets would do.
      if (this.dec) { try { this.dec.close(); } catch { /* already closed */ } }
      this.refuse(codec, '');
      const cfg = { codec, optimizeForLatency: true, hardwareAcceleration: 'no-preference' };
      if (this.avcc) cfg.description = avccOf(s, pps);
      Promise.resolve().then(() => VideoDecoder.isConfigSupported(cfg)).then((r) => {
        if (r && r.supported && this.sps === sps && this.pps === pps && !this.dec) {
          this.refusedCodecs.delete(codec);
          this.configure(sps, pps);
        }
      }, () => {});
      return;
    }
    for (;;) {
      if (this.dec) { try { this.dec.close(); } catch { /* already closed */ } this.dec = null; }
      const dec = new VideoDecoder({
        output: (f) => {
          if (this.dec === dec && !this.warm) { this.warm = true; this.floor = dec.decodeQueueSize; }
          this.draw(f);
        },
        error: (e) => {
          this.errors++;
          if (e && e.name === 'NotSupportedError') {
            if (this.dec === dec) this.refuse(codec, errText(e));
            return;
          }
          this.log('warn', 'decoder error: ' + errText(e));
          this.needKey = true;
          // The parameter sets stay: a phone that sends them apart sends later IDRs without them.
          this.dec = null;
          this.requestIdr('decoder error');
        },
      });
      this.dec = dec;
      this.warm = false;
      if (this.refused) { this.refused = null; this.refusedChanged(); }
      const cfg = { codec, optimizeForLatency: true, hardwareAcceleration: 'no-preference' };
      if (this.avcc) cfg.description = avccOf(s, pps);
      try {
        dec.configure(cfg);
      } catch (e) {
        this.log('warn', 'configure failed (' + codec + ', avcc=' + this.avcc + '): ' + errText(e));
        if (this.avcc) { this.avcc = false; continue; }
        try { dec.close(); } catch { /* already closed */ }
        this.refuse(codec, errText(e));
        return;
      }
      this.log('info', 'decoder configured ' + codec + (this.avcc ? ' avcC' : ' annexb'));
      this.needKey = true;
      return;
    }
  }

  push(input) {
    const b = input instanceof Uint8Array ? input : asBytes(input);
    if (!b || b.length < 10) return;
    const pts = Number(new DataView(b.buffer, b.byteOffset, b.byteLength).getBigUint64(0));
    let key = b[8] === 1;
    const au = b.subarray(9);
    const units = splitAnnexB(au);
    let sps = null;
    let pps = null;
    let picture = false;
    for (const u of units) {
      const t = u[0] & 0x1f;
      if (t === 7) { if (u.length >= 4 && u.length <= MAX_PS) sps = u; }
      else if (t === 8) { if (u.length <= MAX_PS) pps = u; }
      else if (t >= 1 && t <= 5) { picture = true; if (t === 5) key = true; }
    }
    const fresh = sps && pps && !(sameBytes(sps, this.sps) && sameBytes(pps, this.pps));
    if (fresh || (sps && pps && !this.dec && !this.refused)) {
      this.configure(sps.slice(), pps.slice());
    } else if (!this.dec && !this.refused && key && picture && this.sps && this.pps) {
      this.configure(this.sps, this.pps);
    }
    if (!this.dec) { if (!this.refused) this.requestIdr('no decoder'); return; }
    // Parameter sets on their own (a phone encoder's codec-config buffer), a delimiter
    // or SEI hold no slice: as a chunk they fail the decoder, so they only configure.
    if (!picture) return;
    if (this.needKey && !key) { this.requestIdr('waiting for keyframe'); return; }
    const queued = this.dec.decodeQueueSize;
    if (this.warm) this.floor = Math.min(this.floor, queued);
    if (!key && queued > (this.warm ? this.floor + BACKLOG : WARMUP_QUEUE)) {
      this.needKey = true;
      // Logged at each drop: the key-frame request below may fall within its one a second.
      this.log('info', 'decoder backlog: ' + queued + ' chunks queued; dropping to the next key frame');
      this.requestIdr('decoder backlog');
      return;
    }
    // In avcC mode the message's bytes are rewritten in place: it is the player's now.
    let data = this.avcc ? lengthPrefixedInPlace(au, units) || lengthPrefixed(units) : au;
    // Without a description the decoder learns the parameter sets in-band only, and a
    // key frame after a codec-config message comes without them.
    if (!this.avcc && key && !(sps && pps)) data = withParams(this.sps, this.pps, au);
    try {
      this.dec.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: pts, data }));
      if (key) this.needKey = false;
    } catch (e) {
      this.log('warn', 'decode threw: ' + errText(e));
      this.needKey = true;
      this.requestIdr('decode threw');
    }
  }

  draw(f) {
    try {
      const w = f.displayWidth;
      const h = f.displayHeight;
      const cv = this.view.canvas;
      if (cv) {
        if (cv.width !== w || cv.height !== h) { cv.width = w; cv.height = h; }
        this.view.ctx.drawImage(f, 0, 0, w, h);
      }
      this.frames++;
      if (this.view.resized) this.view.resized(w, h);
      if (!this.firstFrame) {
        this.firstFrame = true;
        if (this.view.first) this.view.first(w, h);
        this.log('info', 'first frame ' + w + 'x' + h);
      }
    } finally {
      f.close();
    }
  }
}
