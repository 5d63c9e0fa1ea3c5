// Renders the popover scenes to PNG for looking at: node shots.mjs [out dir] [host]
// Every look × style × theme; host "linux" (default) or "mac".
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPage } from './rig.mjs';
import { defaultSettings } from './fixtures.mjs';
import { popoverScenes } from './scenes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] || path.join(here, '../../build/page-shots'));
const host = process.argv[3] || 'linux';
await mkdir(out, { recursive: true });
const browser = await launchBrowser();
let n = 0;
for (const look of ['mac', 'windows']) {
  for (const style of ['Native', 'Signal', 'Soft']) {
    for (const theme of ['Light', 'Dark']) {
      const settings = defaultSettings({ style, appearance: theme, audio: true });
      const rig = await openPage(browser, 'popover.html', {
        platform: look, host, settings, state: popoverScenes.idle,
        viewport: { width: look === 'windows' ? 360 : 340, height: 700 }, scale: 2,
      });
      for (const [name, state] of Object.entries(popoverScenes)) {
        await rig.pushState(state);
        await rig.page.evaluate(() => document.fonts.ready);
        await rig.settle();
        const box = await rig.page.locator('#panel').boundingBox();
        const gap = await rig.page.evaluate(() => parseFloat(getComputedStyle(document.getElementById('panel')).marginBottom) || 0);
        const file = path.join(out, `popover-${name}-${look}-${style.toLowerCase()}-${theme.toLowerCase()}-${host}.png`);
        // Finished transitions and still spinners: the same scene gives the same picture.
        await rig.page.screenshot({ path: file, animations: 'disabled', clip: { x: 0, y: 0, width: box.width + gap, height: box.height + gap } });
        n++;
      }
      await rig.close();
    }
  }
}
await browser.close();
console.log(`${n} snapshots in ${out}`);
