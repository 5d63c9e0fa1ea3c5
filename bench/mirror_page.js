/* The mirror figures' side in the real mirror page, evaluated there through
   the control directory's `js`. It wraps the one player's `push` (a message
   handed over: by the channel on the real path, by the feeder below for the
   in-memory reference) and `draw` (the decoder's output), stamping both with
   the page's clock as system time (performance.timeOrigin + now(), in ms),
   and reports through the page's own log line. Nothing of the page's code
   is changed: the instance methods shadow the class's and call them. */
(() => {
  if (window.__mb) return;
  const clock = () => performance.timeOrigin + performance.now();
  const mb = {
    pushes: [],  // [pts, ms]
    dues: [],    // [pts, ms]: when the reference's frame was due
    draws: [],   // [pts, ms at the decoder's output, ms after drawImage returned, ms at the next animation frame]
    units: null,
  };
  window.__mb = mb;

  const push = Player.prototype.push;
  const draw = Player.prototype.draw;
  player.push = function (b) {
    const t = clock();
    if (b && b.length >= 9) mb.pushes.push([Number(new DataView(b.buffer, b.byteOffset, 8).getBigUint64(0)), t]);
    return push.call(this, b);
  };
  player.draw = function (f) {
    const pts = f.timestamp;
    const out = clock();
    draw.call(this, f);
    const row = [pts, out, clock(), 0];
    mb.draws.push(row);
    requestAnimationFrame(() => { row[3] = clock(); });
  };

  const log = (text) => QB.logUi('info', 'mbench ' + text);

  /* The page's clock against Date.now(), which is the system clock floored
     to whole milliseconds: their mean difference over 100 ms of samples
     (so that both floors fall evenly) tells the page clock's own offset. */
  mb.clock = (tag) => {
    let sum = 0;
    let n = 0;
    const end = performance.now() + 100;
    while (performance.now() < end) { sum += clock() - Date.now(); n++; }
    log(tag + ' clock ' + JSON.stringify({ offsetMs: sum / n, samples: n }));
  };

  /* The access units exactly as the phone sends them, from the bench's loopback server. */
  mb.load = async (base) => {
    try {
      const [bin, idx] = await Promise.all([
        fetch(base + '/units.bin').then((r) => r.arrayBuffer()),
        fetch(base + '/units.json').then((r) => r.json()),
      ]);
      const units = [];
      let o = 0;
      for (let i = 0; i < idx.sizes.length; i++) {
        units.push({ key: idx.keys[i], data: new Uint8Array(bin, o, idx.sizes[i]) });
        o += idx.sizes[i];
      }
      mb.units = units;
      log('loaded ' + JSON.stringify({ units: units.length, bytes: bin.byteLength }));
    } catch (e) {
      log('loaded ' + JSON.stringify({ error: String(e) }));
    }
  };

  /* The reference: the same messages handed to the player from memory at the
     phone's pace, frame i due at start + i * 16,667 us on the page clock,
     each built fresh as the channel delivers a fresh buffer. Frames that a
     busy page could not hand over when due go together at the next chance,
     as messages queued in the channel would. */
  mb.feed = (first, count) => {
    const us = mb.units;
    const t0 = performance.now() + 50;
    const due = (i) => t0 + (i * 50) / 3;
    let i = 0;
    const next = () => {
      while (i < count && due(i) <= performance.now()) {
        const idx = first + i;
        const u = us[idx % us.length];
        const m = new Uint8Array(9 + u.data.length);
        new DataView(m.buffer).setBigUint64(0, BigInt(idx * 16667));
        m[8] = u.key;
        m.set(u.data, 9);
        mb.dues.push([idx * 16667, performance.timeOrigin + due(i)]);
        player.push(m);
        i++;
      }
      if (i >= count) { log('fed ' + JSON.stringify({ first, count })); return; }
      setTimeout(next, Math.max(0, due(i) - performance.now()));
    };
    setTimeout(next, Math.max(0, t0 - performance.now()));
  };

  /* Everything stamped since the last dump, in log lines of bounded size. */
  mb.dump = (tag) => {
    const rows = { pushes: mb.pushes, dues: mb.dues, draws: mb.draws };
    mb.pushes = [];
    mb.dues = [];
    mb.draws = [];
    let parts = 0;
    for (const [kind, list] of Object.entries(rows)) {
      for (let i = 0; i < list.length; i += 400) {
        log(tag + ' ' + kind + ' ' + JSON.stringify(list.slice(i, i + 400)));
        parts++;
      }
    }
    log(tag + ' end ' + JSON.stringify({ parts, errors: player.errors }));
  };
  log('ready');
})();
