// The mirror's screenshot: the canvas as a PNG, saved and copied by the native side.
'use strict';

// Encoding a phone-sized canvas as PNG takes the main thread a few hundred ms, long enough
// for frames to pile up before the decoder: a copy of the picture is encoded in a worker.
const SHOT_WORKER = `onmessage = async (e) => {
  const { id, bitmap } = e.data;
  try {
    const c = new OffscreenCanvas(bitmap.width, bitmap.height);
    c.getContext('2d').drawImage(bitmap, 0, 0);
    bitmap.close();
    const blob = await c.convertToBlob({ type: 'image/png' });
    postMessage({ id, url: new FileReaderSync().readAsDataURL(blob) });
  } catch (err) {
    postMessage({ id, error: String(err && err.message || err) });
  }
};`;

// The worker once made, the last shot's number and the shots it has not answered yet.
const shots = { worker: null, id: 0, pending: new Map() };

function blobDataUrl(blob) {
  return new Promise((res, rej) => {
    if (!blob) { rej(new Error('the picture could not be encoded')); return; }
    const r = new FileReader();
    r.onload = () => res(r.result);
    r.onerror = () => rej(r.error);
    r.readAsDataURL(blob);
  });
}

async function pictureInWorker() {
  if (!shots.worker) {
    const w = new Worker(URL.createObjectURL(new Blob([SHOT_WORKER], { type: 'text/javascript' })));
    w.onmessage = (e) => {
      const p = shots.pending.get(e.data.id);
      shots.pending.delete(e.data.id);
      if (p) (e.data.url ? p.res(e.data.url) : p.rej(new Error(e.data.error)));
    };
    // A worker that cannot run answers nothing: the waiting shots fail over to toBlob.
    w.onerror = (e) => {
      for (const p of shots.pending.values()) p.rej(new Error((e && e.message) || 'the worker did not start'));
      shots.pending.clear();
      shots.worker = null;
    };
    shots.worker = w;
  }
  const bitmap = await createImageBitmap(cv);
  const id = ++shots.id;
  return new Promise((res, rej) => {
    shots.pending.set(id, { res, rej });
    shots.worker.postMessage({ id, bitmap }, [bitmap]);
  });
}

// The canvas as a PNG data URL, encoded off the main thread where the web view can.
async function canvasPng() {
  if (typeof OffscreenCanvas === 'function' && typeof Worker === 'function' && typeof createImageBitmap === 'function') {
    try { return await pictureInWorker(); } catch (e) { QB.logUi('warn', 'screenshot worker: ' + errText(e)); }
  }
  return blobDataUrl(await new Promise((res) => cv.toBlob(res, 'image/png')));
}

async function screenshot() {
  if (!player.firstFrame) { toast('Nothing to capture yet'); return; }
  try {
    await QB.invoke('save_screenshot', { pngBase64: await canvasPng() });
    toast('Saved to Desktop · copied');
  } catch (e) {
    toast("Couldn't save screenshot");
    QB.logUi('warn', 'screenshot: ' + errText(e));
  }
}
