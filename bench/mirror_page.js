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
    dues: [],    // [pts, ms]: when the feeder posted the reference's frame, on its own clock
    draws: [],   // [pts, ms at the decoder's output, ms after drawImage returned, ms at the next animation frame]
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

  /* A clock against Date.now(), which is the system clock floored to whole
     milliseconds: their mean difference over 100 ms of samples (so that both
     floors fall evenly) is the clock's own offset. Shared with the worker. */
  const OFFSET = `(clock) => {
    let sum = 0, n = 0;
    const end = performance.now() + 100;
    while (performance.now() < end) { sum += clock() - Date.now(); n++; }
    return sum / n;
  }`;
  const offset = (0, eval)(OFFSET);
  mb.clock = (tag) => log(tag + ' clock ' + JSON.stringify({ offsetMs: offset(clock) }));

  /* The reference's feeder: a worker holds the access units, exactly as the
     phone cut them (fetched from the bench's loopback server), and posts
     frame i at start + i * the frame period, each in a fresh buffer, as the
     phone writes them; its thread is idle, so it keeps the pace whatever the
     page's main thread is doing. A frame it could not post when due goes
     with the next. The page hands each message to the player as the
     channel would. */
  const FEEDER = `
    const clock = () => performance.timeOrigin + performance.now();
    const offset = ${OFFSET};
    let units = null;
    onmessage = async (e) => {
      const d = e.data;
      if (d.load) {
        try {
          const [bin, idx] = await Promise.all([
            fetch(d.load + '/units.bin').then((r) => r.arrayBuffer()),
            fetch(d.load + '/units.json').then((r) => r.json()),
          ]);
          units = [];
          let o = 0;
          for (let i = 0; i < idx.sizes.length; i++) {
            units.push({ key: idx.keys[i], data: new Uint8Array(bin, o, idx.sizes[i]) });
            o += idx.sizes[i];
          }
          postMessage({ loaded: { units: units.length, bytes: bin.byteLength, offsetMs: offset(clock) } });
        } catch (err) {
          postMessage({ loaded: { error: String(err) } });
        }
        return;
      }
      const { first, count, fps, periodUs } = d;
      const t0 = performance.now() + 50;
      const due = (i) => t0 + (i * 1000) / fps;
      let i = 0;
      const next = () => {
        while (i < count && due(i) <= performance.now()) {
          const idx = first + i;
          const u = units[idx % units.length];
          const m = new Uint8Array(9 + u.data.length);
          new DataView(m.buffer).setBigUint64(0, BigInt(idx * periodUs));
          m[8] = u.key;
          m.set(u.data, 9);
          postMessage({ m: m.buffer, pts: idx * periodUs, at: clock() }, [m.buffer]);
          i++;
        }
        if (i >= count) { postMessage({ fed: { first, count } }); return; }
        setTimeout(next, Math.max(0, due(i) - performance.now()));
      };
      setTimeout(next, Math.max(0, t0 - performance.now()));
    };`;
  const feeder = new Worker(URL.createObjectURL(new Blob([FEEDER], { type: 'text/javascript' })));
  feeder.onmessage = (e) => {
    const d = e.data;
    if (d.m) {
      mb.dues.push([d.pts, d.at]);
      player.push(new Uint8Array(d.m));
    } else if (d.loaded) {
      log('loaded ' + JSON.stringify(d.loaded));
    } else if (d.fed) {
      log('fed ' + JSON.stringify(d.fed));
    }
  };
  mb.load = (base) => feeder.postMessage({ load: base });
  mb.feed = (first, count, fps, periodUs) => feeder.postMessage({ first, count, fps, periodUs });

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
