// A phone's text with a right-to-left override in every page: each one sits in
// an isolating element, and our own words beside it are drawn in their order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './rig.mjs';
import { defaultSettings, overrideState as overrideOf, unisolated, wordsOutOfOrder, RLO, RLO_OPEN } from './fixtures.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

for (const [what, phone] of [['an override', RLO], ['an override left open by an isolate', RLO_OPEN]]) {
  const overrideState = (menu) => overrideOf(menu, Date.now(), phone);

  async function check(rig, label, words) {
    await rig.settle();
    assert.deepEqual(await rig.page.evaluate(unisolated, phone), [], label + ': phone text not isolated');
    assert.deepEqual(await rig.page.evaluate(wordsOutOfOrder, [words, phone]), [], label + ': our words turned around');
  }

  test(what + ': popover: every view', async () => {
    const rig = await openPage(browser, 'popover.html', { platform: 'mac', settings: defaultSettings(), state: overrideState('idle') });
    const views = [
      ['idle', {}], ['request', {}], ['request', { accepted: true }], ['request', { sameNameAsTrusted: true }],
      ['connecting', {}], ['reconnecting', {}], ['live', {}], ['error', {}],
    ];
    for (const [menu, over] of views) {
      await rig.pushState({ ...overrideState(menu), ...over });
      await check(rig, `${menu} ${JSON.stringify(over)}`, '#panel .heading, #panel .waiting, #panel .h, #panel .sub, #panel .s, #panel .fix, #panel .t, #panel .lookalike');
    }
    await rig.close();
  });

  test(what + ': setup: the code step and the last step', async () => {
    const steps = [
      ['?step=3', overrideState('request')],
      ['?step=3', { ...overrideState('request'), accepted: true }],
      ['?step=3', { ...overrideState('request'), sameNameAsTrusted: true }],
      ['?step=5', overrideState('idle')],
      ['?step=5', { ...overrideState('live'), recents: [] }],
    ];
    for (const [query, state] of steps) {
      const rig = await openPage(browser, 'setup.html' + query, { settings: defaultSettings(), state, viewport: { width: 560, height: 500 } });
      await check(rig, `${query} ${state.menu}`, '#body p, #body .coderow');
      await rig.close();
    }
  });

  test(what + ': settings: the phones', async () => {
    const rig = await openPage(browser, 'settings.html?tab=phones', { settings: defaultSettings(), state: overrideState('idle'), viewport: { width: 680, height: 520 } });
    await check(rig, 'phones', '.phone .s');
    await rig.close();
  });

  test(what + ': mirror: the name chip', async () => {
    const rig = await openPage(browser, 'mirror.html', { platform: 'mac', settings: defaultSettings(), state: overrideState('live'), viewport: { width: 460, height: 780 } });
    await rig.until((p) => document.getElementById('chipName')?.textContent.includes(p), phone);
    await check(rig, 'chip', '#chip');
    await rig.close();
  });
}
