// A phone's text with a right-to-left override in every page: each one sits in
// an isolating element, and our own words beside it are drawn in their order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './rig.mjs';
import { defaultSettings, overrideState, unisolated, wordsOutOfOrder, RLO } from './fixtures.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function check(rig, label, words) {
  await rig.settle();
  assert.deepEqual(await rig.page.evaluate(unisolated, RLO), [], label + ': phone text not isolated');
  assert.deepEqual(await rig.page.evaluate(wordsOutOfOrder, [words, RLO]), [], label + ': our words turned around');
}

test('popover: every view', async () => {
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

test('setup: the code step and the last step', async () => {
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

test('settings: the phones', async () => {
  const rig = await openPage(browser, 'settings.html?tab=phones', { settings: defaultSettings(), state: overrideState('idle'), viewport: { width: 680, height: 520 } });
  await check(rig, 'phones', '.phone .s');
  await rig.close();
});

test('mirror: the name chip', async () => {
  const rig = await openPage(browser, 'mirror.html', { platform: 'mac', settings: defaultSettings(), state: overrideState('live'), viewport: { width: 460, height: 780 } });
  await rig.until(() => document.getElementById('chipName')?.textContent.includes('\u202E'));
  await check(rig, 'chip', '#chip');
  await rig.close();
});
