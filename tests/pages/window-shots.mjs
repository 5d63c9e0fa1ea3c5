// Renders each setup step and settings tab to PNG for looking at:
// node window-shots.mjs [out dir] [look:style:theme ...]
// Without combinations: both looks, each style, light and dark.
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPage, NOW } from './rig.mjs';
import { defaultSettings, appState, peer, recent, screenView } from './fixtures.mjs';
import { portTaken } from './scenes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] || path.join(here, '../../build/page-shots'));
await mkdir(out, { recursive: true });

// A stand-in symbol of the generator's size (33 modules of 5 px): finder squares and a fixed pattern.
function sampleQr() {
  const n = 33;
  const finder = (x, y) => {
    for (const [ox, oy] of [[0, 0], [n - 7, 0], [0, n - 7]]) {
      const fx = x - ox; const fy = y - oy;
      if (fx >= 0 && fx < 7 && fy >= 0 && fy < 7) {
        return fx === 0 || fx === 6 || fy === 0 || fy === 6 || (fx >= 2 && fx <= 4 && fy >= 2 && fy <= 4) ? 1 : 0;
      }
    }
    return -1;
  };
  let d = '';
  for (let y = 0; y < n; y++) {
    for (let x = 0; x < n; x++) {
      const f = finder(x, y);
      if (f === 1 || (f === -1 && (x * 7 + y * 13 + x * y) % 5 < 2)) d += `M${x * 5} ${y * 5}h5v5h-5z`;
    }
  }
  return `<?xml version="1.0" encoding="UTF-8"?><svg xmlns="http://www.w3.org/2000/svg" width="165" height="165" viewBox="0 0 165 165" shape-rendering="crispEdges"><rect width="165" height="165" fill="#ffffff"/><path fill="#000000" d="${d}"/></svg>`;
}

const PAIR = { url: 'orbilune://pair?h=192.168.1.10&p=47321&k=abcdefghijkl', qrSvg: sampleQr(), ip: '192.168.1.10', port: 47321, peerId: 'abcdefghijkl', computerName: 'Studio' };
const recents = [
  recent({ id: 'a', name: 'Pixel 8', model: 'Pixel 8', last_used: NOW - 3 * 86_400_000 }),
  recent({ id: 'b', name: 'Work phone', model: 'Galaxy S23', last_used: NOW - 5 * 60_000 }),
];
const steps = {
  1: appState(),
  2: appState(),
  // No DNS-SD responder (the address query reads its leading digits: step 2).
  '2-unfound': appState({ mdnsAvailable: false }),
  // ORBILUNE_PORT names a taken port: nothing listens, so nothing invites pairing.
  '2-port': appState({ menu: 'error', listenPort: 0, peerId: '', error: portTaken() }),
  3: appState({ menu: 'request', peer: peer(), sas: '482913', expiresAtMs: NOW + 47_000, incoming: true }),
  4: appState({ menu: 'live', peer: peer() }),
  5: appState({ recents }),
};
const settingsState = appState({ menu: 'live', peer: peer(), recents, screen: screenView({ available: true }) });

const all = [];
for (const look of ['mac', 'windows']) for (const style of ['native', 'signal', 'soft']) for (const theme of ['light', 'dark']) all.push(`${look}:${style}:${theme}`);
const combos = process.argv.length > 3 ? process.argv.slice(3) : all;

const browser = await launchBrowser();
let n = 0;
const shot = async (rig, name) => {
  await rig.settle(300);
  // Progress and switch transitions run on real time, not on the page clock.
  await rig.page.waitForTimeout(300);
  await rig.page.screenshot({ path: path.join(out, name) });
  n++;
};
for (const combo of combos) {
  const [look, style, theme] = combo.split(':');
  const settings = defaultSettings({ style: style[0].toUpperCase() + style.slice(1), appearance: theme === 'dark' ? 'Dark' : 'Light' });
  for (const [step, state] of Object.entries(steps)) {
    const rig = await openPage(browser, `setup.html?step=${step}`, {
      platform: look, settings, state, viewport: { width: 560, height: 500 }, scale: 2,
      replies: { get_pair_info: state.listenPort ? PAIR : { ...PAIR, url: '', port: 0, peerId: '' } },
    });
    await shot(rig, `setup-${step}-${look}-${style}-${theme}.png`);
    await rig.close();
  }
  for (const tab of ['general', 'phones', 'mirroring', 'control']) {
    const rig = await openPage(browser, `settings.html?tab=${tab}`, {
      platform: look, settings, state: settingsState, viewport: { width: 680, height: 520 }, scale: 2,
    });
    await shot(rig, `settings-${tab}-${look}-${style}-${theme}.png`);
    await rig.close();
  }
}
await browser.close();
console.log(`${n} snapshots in ${out}`);
