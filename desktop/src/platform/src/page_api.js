// The page API of every window: commands, events, the binary channel, the
// current window and the drag regions. Filled in per window with the label.
(function (label, zoom) {
  "use strict";
  if (window.__ORBILUNE__) return;
  const handler = window.webkit.messageHandlers.orbilune;
  const origin = "orbilune-ui://localhost/";
  // The web process's reader of channel pipes, where WebKit loaded it: taken
  // off the window so that only this script holds it.
  const nativeChannel = typeof window.__orbiluneNativeChannel === "function" ? window.__orbiluneNativeChannel : null;
  delete window.__orbiluneNativeChannel;

  function toBytes(v) {
    if (v instanceof ArrayBuffer) return new Uint8Array(v);
    if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    return null;
  }

  // Replies are "1" + JSON text (empty: no value) or "0" + the error text.
  function invoke(cmd, args) {
    let msg;
    try {
      const bytes = toBytes(args);
      msg = bytes
        ? JSON.stringify({ cmd: String(cmd), bytes: Array.from(bytes) })
        : JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return handler.postMessage(msg).then(
      (r) => {
        const s = String(r);
        if (s[0] === "1") return s.length > 1 ? JSON.parse(s.slice(1)) : null;
        throw s.slice(1);
      },
      (e) => {
        throw typeof e === "string" ? e : String(e && e.message ? e.message : e);
      }
    );
  }

  // Handlers run one by one; an exception in one is reported as uncaught
  // without stopping the others.
  function report(e) {
    setTimeout(() => {
      throw e;
    });
  }

  const listeners = new Map();
  let nextListener = 1;
  async function listen(event, fn) {
    const name = String(event);
    await invoke("event|listen", { event: name });
    const id = nextListener++;
    listeners.set(id, { name, fn });
    return () => {
      if (!listeners.delete(id)) return;
      invoke("event|unlisten", { event: name, eventId: id }).catch(() => {});
    };
  }
  function emit(name, payload) {
    for (const [id, l] of Array.from(listeners)) {
      if (l.name !== name || !listeners.has(id)) continue;
      try {
        l.fn({ event: name, id, payload });
      } catch (e) {
        report(e);
      }
    }
  }

  // Each message reaches onmessage as an ArrayBuffer of exactly its bytes:
  // one whole message per call from the web process's reader, or else frames
  // of [u32 big-endian length][bytes] from a long-lived fetch.
  let nextChannel = 1;
  class Channel {
    #id;
    constructor() {
      this.#id = nextChannel++;
      this.onmessage = null;
      if (nativeChannel) nativeChannel(this.#id, (m) => this.#deliver(m));
      else this.#read();
    }
    #deliver(m) {
      if (typeof this.onmessage !== "function") return;
      try {
        this.onmessage(m);
      } catch (e) {
        report(e);
      }
    }
    get id() {
      return this.#id;
    }
    toJSON() {
      return { __channel: this.#id };
    }
    async #read() {
      let res;
      try {
        res = await fetch(origin + "__orbilune/channel/" + this.#id, { cache: "no-store" });
      } catch (e) {
        return;
      }
      if (!res.ok || !res.body) return;
      const reader = res.body.getReader();
      const chunks = [];
      let have = 0;
      let need = -1;
      const take = (n) => {
        const out = new Uint8Array(n);
        let off = 0;
        while (off < n) {
          const c = chunks[0];
          const k = Math.min(c.length, n - off);
          out.set(k === c.length ? c : c.subarray(0, k), off);
          off += k;
          if (k === c.length) chunks.shift();
          else chunks[0] = c.subarray(k);
        }
        have -= n;
        return out;
      };
      for (;;) {
        let step;
        try {
          step = await reader.read();
        } catch (e) {
          return;
        }
        if (step.done) return;
        if (!step.value || step.value.length === 0) continue;
        chunks.push(step.value);
        have += step.value.length;
        for (;;) {
          if (need < 0) {
            if (have < 4) break;
            const h = take(4);
            need = ((h[0] << 24) | (h[1] << 16) | (h[2] << 8) | h[3]) >>> 0;
          }
          if (have < need) break;
          const m = take(need);
          need = -1;
          this.#deliver(m.buffer);
        }
      }
    }
  }

  class LogicalSize {
    constructor(width, height) {
      this.type = "Logical";
      this.width = width;
      this.height = height;
    }
  }
  class PhysicalPosition {
    constructor(x, y) {
      this.type = "Physical";
      this.x = x;
      this.y = y;
    }
  }

  const current = Object.freeze({
    label,
    minimize: () => invoke("window|minimize", {}),
    hide: () => invoke("window|hide", {}),
    setSize: (s) => invoke("window|set_size", { width: Number(s.width), height: Number(s.height) }),
    outerPosition: () => invoke("window|outer_position", {}).then((p) => new PhysicalPosition(p.x, p.y)),
    scaleFactor: () => invoke("window|scale_factor", {}),
    startDragging: () => invoke("window|start_dragging", {}),
    onFocusChanged: (fn) => listen("orbilune://focus", (e) => fn({ payload: e.payload })),
    // CSS pixels are this many of the screen's: the desktop's text scale.
    get zoom() {
      return zoom;
    },
    onZoomChanged: (fn) => listen("orbilune://zoom", (e) => fn({ payload: e.payload })),
  });

  const api = {
    core: { invoke, Channel },
    event: { listen },
    window: { getCurrentWindow: () => current },
    dpi: { LogicalSize, PhysicalPosition },
    app: { getName: () => invoke("app|name", {}), getVersion: () => invoke("app|version", {}) },
  };
  Object.defineProperty(api, "__emit", { value: emit });
  Object.defineProperty(api, "__zoom", {
    value: (z) => {
      if (!(typeof z === "number" && Number.isFinite(z) && z > 0) || z === zoom) return;
      zoom = z;
      emit("orbilune://zoom", z);
    },
  });
  Object.defineProperty(window, "__ORBILUNE__", { value: Object.freeze(api), enumerable: true });

  // A press on a drag region moves the window, unless it lands on a control
  // inside the region.
  const controls = "button,a,input,select,textarea,label,[contenteditable],[role=button]";
  window.addEventListener(
    "mousedown",
    (e) => {
      if (e.button !== 0 || !(e.target instanceof Element)) return;
      const region = e.target.closest("[data-orbilune-drag-region]");
      if (!region) return;
      const control = e.target.closest(controls);
      if (control && region.contains(control) && control !== region) return;
      e.preventDefault();
      current.startDragging().catch(() => {});
    },
    true
  );
})
