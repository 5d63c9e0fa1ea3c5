// Snapshots as the native side sends them: every key present, absent values null.

export function defaultSettings(over = {}) {
  return {
    appearance: 'System', style: 'Native', launchAtLogin: true, discoverable: true,
    showStats: true, quality: 'Auto', fps: 60, frame: 'Auto', keepOnTop: true,
    audio: false, dim: false, remoteControl: true, keysAsText: true, showTouches: true,
    trustDefault: true, setupStep: 1, setupDone: false, mirror: {}, ...over,
  };
}

export function screenView(over = {}) {
  return { available: false, off: false, busy: false, serial: null, method: null, error: null, ...over };
}

export function peer(over = {}) {
  return { id: 'k3v9q2m7x4ab', name: 'Pixel 8', model: 'Pixel 8', os: 'Android 15', ...over };
}

export function recent(over = {}) {
  return { ...peer(), last_used: 0, last_addr: '192.168.1.23:40123', ...over };
}

export function errorInfo(over = {}) {
  return {
    code: 'E-UNREACHABLE', title: "Can't reach Pixel 8", sub: 'The phone did not answer on this network.',
    icon: 'wifi_off', fixes: ['Check both devices are on the same Wi-Fi', 'Open Orbilune on your phone'],
    detail: '', ...over,
  };
}

export function stats(over = {}) {
  return { latency_ms: 12, fps: 60, quality: '1080p', battery_pct: 81, bitrate_kbps: 8000, ...over };
}

// An idle computer with no phone: the state a fresh start gives.
export function appState(over = {}) {
  return {
    menu: 'idle', peer: null, sas: null, expiresAtMs: null, stats: null,
    control: { backend: 'none', enabled: false, known: false }, device: null, secure: false,
    error: null, discoverable: true, recents: [], elapsedStartMs: null, accepted: false,
    consentPending: false, notice: null, incoming: false, trusted: false,
    computerName: 'Studio', peerId: 'abcdefghijkl', listenPort: 47321, lanIp: '192.168.1.10',
    demo: false, screen: screenView(), mdnsAvailable: true, ...over,
  };
}

// Markup, both quote kinds and an ampersand: rendered as text it shows literally,
// parsed as markup it would add an element and set window.__pwned.
export const HOSTILE = `<img src=x onerror="window.__pwned=1"><b id='pw'>&amp;"'</b>`;

// Every text of a snapshot replaced by the hostile text.
export function hostileState(menu, now = Date.now()) {
  const h = HOSTILE;
  const info = { code: h, title: h, sub: h, icon: h, fixes: [h, h], detail: h };
  return appState({
    menu,
    peer: { id: h, name: h, model: h, os: h },
    sas: h,
    expiresAtMs: now + 45000,
    stats: { latency_ms: 3, fps: 30, quality: h, battery_pct: 50, bitrate_kbps: 1 },
    control: { backend: h, enabled: true, known: true },
    device: { w: 1080, h: 2400, density: 2.6, rotation: 0, corner_radius_px: null, model: h, manufacturer: h },
    error: info,
    recents: [{ id: h, name: h, model: h + '!', os: h, last_used: now - 3600e3, last_addr: h }],
    elapsedStartMs: now - 5000,
    notice: info,
    computerName: h, peerId: h, lanIp: h,
    screen: { available: true, off: false, busy: false, serial: h, method: h, error: h },
  });
}

export function hostileSettings(over = {}) {
  const h = HOSTILE;
  return defaultSettings({ appearance: h, style: h, quality: h, frame: h, mirror: { [h]: { x: 1, y: 2, shortEdge: 300 } }, ...over });
}

// Video channel messages as the mirror page receives them.
export const SC4 = [0, 0, 0, 1];
// An Annex-B access unit of the given NAL units, each behind a 4-byte start code.
export const au = (...units) => units.flatMap((u) => [...SC4, ...u]);
// One channel message: pts (64-bit big-endian), the key byte, the access unit.
export function msg(pts, key, bytes) {
  const b = new Uint8Array(9 + bytes.length);
  new DataView(b.buffer).setBigUint64(0, BigInt(pts));
  b[8] = key;
  b.set(bytes, 9);
  return [...b];
}
// The page's log lines, optionally only those matching re.
export const logs = async (rig, re) => (await rig.calls('log_ui')).map((c) => c.args.msg).filter((m) => !re || re.test(m));

// A phone's text that starts with a right-to-left override: left unisolated it
// turns every word after it around, up to the end of its block.
export const RLO = '\u202Eenohp';
// The same override followed by an isolate it never closes, which the engines
// let run on past the end of a <bdi>.
export const RLO_OPEN = '\u202Eenohp\u2066';

// Every text that comes from a phone, or names one, given the override.
export function overrideState(menu, now = Date.now(), n = RLO) {
  const info = { code: 'E-AUDIO-DENIED', title: `Couldn't reach ${n}`, sub: `${n} didn't allow Orbilune to share its sound.`, icon: 'volume_off', fixes: [`Open Orbilune on ${n}`], detail: '' };
  return appState({
    menu,
    peer: { id: 'k3v9q2m7x4ab', name: n, model: n, os: 'android' },
    sas: '482 915',
    expiresAtMs: now + 45000,
    stats: stats(),
    control: { backend: 'a11y', enabled: true, known: true },
    device: { w: 1080, h: 2400, density: 2.6, rotation: 0, corner_radius_px: null, model: n, manufacturer: n },
    error: info,
    recents: [{ id: 'k3v9q2m7x4ab', name: n, model: n + ' 8', os: 'android', last_used: now - 3600e3, last_addr: null }],
    elapsedStartMs: now - 5000,
    notice: { ...info, code: 'E-AUDIO-FAILED', title: "Couldn't play the phone's audio", sub: n, detail: n },
  });
}

// In the page: every text node that holds the phone's text must sit in an
// inline element that isolates it (a <bdi>, or unicode-bidi isolate or
// plaintext), or be the phone's text alone in its block. Returns the texts of
// the blocks where not.
export function unisolated(phone) {
  const bad = [];
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    if (!n.nodeValue.includes(phone)) continue;
    for (let el = n.parentElement; el; el = el.parentElement) {
      const cs = getComputedStyle(el);
      if (!cs.display.startsWith('inline')) {
        const alone = el.textContent.trim() === n.nodeValue.trim() && n.nodeValue.trim().startsWith(phone);
        if (!alone) bad.push(el.textContent.trim());
        break;
      }
      if (/isolate|plaintext/.test(cs.unicodeBidi)) break;
    }
  }
  return bad;
}

// In the page: the characters of our own words in the elements, that is
// outside the phone's text and any <bdi> or element with its own direction,
// as drawn: each line's letters from left to right in text order. Returns the
// texts drawn out of order.
export function wordsOutOfOrder([selector, phone]) {
  const out = [];
  for (const root of document.querySelectorAll(selector)) {
    const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      if (n.parentElement.closest('bdi, [dir], .ic')) continue;
      const text = n.nodeValue;
      const theirs = new Set();
      for (let at = text.indexOf(phone); at >= 0; at = text.indexOf(phone, at + 1)) {
        for (let k = at; k < at + phone.length; k++) theirs.add(k);
      }
      const r = document.createRange();
      let last = null;
      for (let i = 0; i < text.length; i++) {
        if (theirs.has(i) || /\s/.test(text[i])) continue;
        r.setStart(n, i);
        r.setEnd(n, i + 1);
        const box = r.getBoundingClientRect();
        if (last && Math.abs(box.top - last.top) < 2 && box.left < last.left) {
          out.push(text.trim());
          break;
        }
        last = box;
      }
    }
  }
  return out;
}
