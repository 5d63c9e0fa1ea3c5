// Run in the mirror page by the page tests (Chromium and WebKitGTK): installFeeder(sizes,
// fps, url) fetches the stream's messages and makes window.__feed(player, opts), which
// posts them from a worker at the stream's own pace (a phone does not wait for the page),
// each handed to the player as the channel would. It resolves once all were posted and
// opts.until(player, rec) holds, with rec: the key-frame requests (why, whether the decoder
// had put out a frame, frames drawn, messages handed, time), the handed count at each
// "decoder backlog" log line, the presentation times drawn and when, the first's time.
// opts.hold: once a frame is drawn, that many messages wait, as behind a long task on the
// page's main thread, and then reach the player back to back; until that first frame at
// most that many are handed, so that a decoder's warm-up does not use up the stream, however
// slow this machine; opts.shot: take a screenshot once that many frames are drawn;
// opts.paced: from the first frame on, one message per frame drawn, as a decoder that keeps
// pace with the phone takes them, whatever this machine's speed.
window.installFeeder = async (sizes, fps, url) => {
  const bin = await (await fetch(url)).arrayBuffer();
  const msgs = [];
  let o = 0;
  for (const n of sizes) { msgs.push(bin.slice(o, o + n)); o += n; }
  const src = `let msgs = null;
    onmessage = (e) => {
      if (e.data.msgs) { msgs = e.data.msgs; return; }
      const t0 = performance.now();
      let i = 0;
      const next = () => {
        while (i < msgs.length && t0 + (i * 1000) / ${fps} <= performance.now()) {
          const m = msgs[i++].slice(0);
          postMessage(m, [m]);
        }
        if (i < msgs.length) setTimeout(next, Math.max(0, t0 + (i * 1000) / ${fps} - performance.now()));
        else postMessage('end');
      };
      next();
    };`;
  const worker = new Worker(URL.createObjectURL(new Blob([src], { type: 'text/javascript' })));
  worker.postMessage({ msgs });
  window.__feed = (p, opts = {}) => new Promise((resolve) => {
    const rec = { reasons: [], lines: [], drawn: [], drawnAt: [], firstAt: null, handed: 0, stalledAt: null, shotAt: null, fed: false };
    window.__rec = rec;
    const request = p.requestIdr.bind(p);
    p.requestIdr = (why) => {
      rec.reasons.push({ why, warm: p.warm, frames: p.frames, at: rec.handed, t: performance.now() });
      request(why);
    };
    const log = p.log.bind(p);
    p.log = (level, m) => {
      if (m.startsWith('decoder backlog')) rec.lines.push(rec.handed);
      log(level, m);
    };
    const held = [];
    let credit = 0;
    const hand = (m) => {
      if (opts.shot && rec.shotAt === null && p.frames >= opts.shot) { rec.shotAt = rec.handed; screenshot(); }
      p.push(new Uint8Array(m));
      rec.handed++;
    };
    const draw = p.draw.bind(p);
    p.draw = (f) => {
      if (rec.firstAt === null) rec.firstAt = performance.now();
      rec.drawn.push(f.timestamp);
      rec.drawnAt.push(performance.now());
      draw(f);
      if (!released) queueMicrotask(release);
      if (opts.paced) queueMicrotask(() => { if (held.length) hand(held.shift()); else credit++; });
    };
    // opts.hold: the held-up messages go to the player in one go once the first frame is
    // drawn and that many have come (or the stream has ended).
    let released = !opts.hold;
    const release = () => {
      if (released || p.frames === 0) return;
      if (rec.stalledAt === null) rec.stalledAt = rec.handed;
      if (held.length < opts.hold && !rec.fed) return;
      released = true;
      for (const m of held.splice(0)) hand(m);
    };
    worker.onmessage = (e) => {
      if (e.data === 'end') { rec.fed = true; release(); return; }
      if (!released) {
        if (p.frames === 0 && rec.handed < opts.hold) hand(e.data);
        else { held.push(e.data); release(); }
        return;
      }
      if (opts.paced && rec.firstAt !== null) {
        if (credit > 0) { credit--; hand(e.data); } else held.push(e.data);
        return;
      }
      hand(e.data);
    };
    const done = () => (rec.fed && (!opts.until || opts.until(p, rec)) ? resolve(rec) : setTimeout(done, 20));
    worker.postMessage({ go: true });
    done();
  });
};
