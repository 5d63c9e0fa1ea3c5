import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, NOW, ORIGIN } from './rig.mjs';
import { defaultSettings, appState, screenView, recent, peer, stats, HOSTILE, hostileState, hostileSettings } from './fixtures.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const DAY = 86_400_000;
const SETTINGS = defaultSettings({ showStats: false, keysAsText: false, setupDone: true });
const RECENTS = [
  recent({ id: 'P1', name: 'Pixel 8', model: 'Pixel 8', last_used: NOW - 3 * DAY }),
  recent({ id: 'P2', name: 'Work phone', model: 'SM-S918B', last_used: NOW - 60_000 }),
  recent({ id: 'P3', name: 'Old', model: '', last_used: 0 }),
];

async function settingsPage({ query = '', settings = SETTINGS, state = appState(), ...opts } = {}) {
  const rig = await openPage(browser, 'settings.html' + query, { settings, state, viewport: { width: 680, height: 520 }, ...opts });
  rig.args = async (cmd) => (await rig.calls(cmd)).map((c) => c.args);
  rig.goTab = async (t) => { await rig.page.evaluate((x) => window.qbGoTab(x), t); await rig.settle(); };
  rig.click = async (sel) => { await rig.page.click(sel); await rig.settle(); };
  rig.tab = () => rig.page.evaluate(() => ({
    title: document.getElementById('title').textContent,
    on: [...document.querySelectorAll('#nav .item.on')].map((e) => e.dataset.tab),
    rows: [...document.querySelectorAll('#content .r .t')].map((e) => e.textContent),
  }));
  return rig;
}

test('the tab from the address and from qbGoTab; anything else is General', async () => {
  const rig = await settingsPage();
  for (const [query, title] of [['', 'General'], ['?tab=phones', 'Phones'], ['?tab=PHONES', 'General'], ['?tab=bogus', 'General'], ['?tab=', 'General'], ['?tab=control', 'Control'], ['?tab=mirroring', 'Mirroring']]) {
    await rig.page.goto(`${ORIGIN}/settings.html${query}`);
    await rig.settle();
    const t = await rig.tab();
    assert.equal(t.title, title, query);
    assert.deepEqual(t.on, [title.toLowerCase()]);
  }
  for (const [arg, title] of [['control', 'Control'], ['Phones', 'General'], ['mirroring', 'Mirroring'], [undefined, 'General'], ['toString', 'General']]) {
    await rig.goTab(arg);
    assert.equal((await rig.tab()).title, title, String(arg));
  }
  await rig.click('#nav [data-tab="phones"]');
  assert.equal((await rig.tab()).title, 'Phones');
  await rig.click('#nav [data-tab="control"] .ic');
  assert.equal((await rig.tab()).title, 'Control');
  await rig.close();
});

test('rows of each tab on both looks', async () => {
  const want = {
    mac: {
      general: ['Appearance', 'Style', 'Open at login', 'Discoverable on this network', 'Show stats in menu'],
      mirroring: ['Quality', 'Frame rate', 'Phone frame', 'Play phone audio on Mac', 'Keep window on top'],
    },
    linux: {
      general: ['Appearance', 'Style', 'Open at login', 'Discoverable on this network', 'Show stats in menu'],
      mirroring: ['Quality', 'Frame rate', 'Phone frame', 'Play phone audio on this computer', 'Keep window on top'],
    },
    windows: {
      general: ['Appearance', 'Style', 'Open at login', 'Discoverable on this network', 'Show stats in flyout'],
      mirroring: ['Quality', 'Frame rate', 'Phone frame', 'Play phone audio on this PC', 'Keep window on top'],
    },
  };
  // The look's words on the Windows look, else the host's.
  const looks = [
    ['mac', 'mac', 'mac', 'Mac', 'Start Orbilune in the menu bar'],
    ['mac', 'linux', 'linux', 'computer', 'Start Orbilune in the panel'],
    ['windows', 'linux', 'windows', 'PC', 'Start Orbilune in the system tray'],
  ];
  for (const [platform, host, words, dev, login] of looks) {
    const rig = await settingsPage({ platform, host });
    assert.deepEqual((await rig.tab()).rows, want[words].general);
    const text = await rig.page.textContent('#content');
    assert.ok(text.includes(login), `${platform} look on ${host}`);
    assert.ok(text.includes(`New phones can find this ${dev}`));
    await rig.goTab('mirroring');
    assert.deepEqual((await rig.tab()).rows, want[words].mirroring);
    await rig.goTab('control');
    assert.deepEqual((await rig.tab()).rows, ['Turn screen off while mirroring', 'Dim phone', 'Remote control', 'Send keystrokes as text', 'Show touches']);
    const ctl = await rig.page.textContent('#content');
    assert.ok(ctl.includes(`Taps, swipes and typing from this ${dev}`));
    assert.ok(ctl.includes(`keep using it from this ${dev}. It comes back on`) && ctl.includes(`Platform-Tools) on this ${dev}.`));
    await rig.close();
  }
});

test('each switch sends the negation of the current setting; discoverable goes through its own command', async () => {
  const rig = await settingsPage();
  const switches = {
    general: ['launchAtLogin', 'discoverable', 'showStats'],
    mirroring: ['audio', 'keepOnTop'],
    control: ['dim', 'remoteControl', 'keysAsText', 'showTouches'],
  };
  for (const [tab, keys] of Object.entries(switches)) {
    await rig.goTab(tab);
    for (const key of keys) {
      const sel = `[data-sw="${key}"]`;
      assert.equal(await rig.page.getAttribute(sel, 'aria-label'), key);
      assert.equal(await rig.page.locator(`${sel}.on`).count(), SETTINGS[key] ? 1 : 0, key);
      const before = (await rig.actions()).length;
      await rig.click(sel);
      const sent = (await rig.actions()).slice(before);
      const want = key === 'discoverable'
        ? { cmd: 'set_discoverable', args: { on: !SETTINGS[key] } }
        : { cmd: 'set_setting', args: { key, value: !SETTINGS[key] } };
      assert.deepEqual(sent, [want], key);
    }
  }
  await rig.close();
});

test('segments show the current value and send the option, fps as a number', async () => {
  const s = { ...SETTINGS, appearance: 'Dark', style: 'Soft', quality: '720p', fps: 30, frame: 'Generic' };
  const rig = await settingsPage({ settings: s });
  const on = () => rig.page.evaluate(() => [...document.querySelectorAll('.seg button.on')].map((b) => b.dataset.seg + '=' + b.textContent));
  assert.deepEqual(await on(), ['appearance=Dark', 'style=Soft']);
  await rig.goTab('mirroring');
  assert.deepEqual(await on(), ['quality=720p', 'fps=30', 'frame=Generic']);
  const clicks = [
    ['general', 'appearance', 'Light', 'Light'], ['general', 'style', 'Signal', 'Signal'],
    ['mirroring', 'quality', '1080p', '1080p'], ['mirroring', 'fps', '60', 60], ['mirroring', 'frame', 'Auto', 'Auto'],
  ];
  for (const [tab, key, option, value] of clicks) {
    await rig.goTab(tab);
    await rig.click(`[data-seg="${key}"][data-v="${option}"]`);
    assert.deepEqual((await rig.args('set_setting')).at(-1), { key, value });
  }
  assert.deepEqual(await on(), ['quality=1080p', 'fps=60', 'frame=Auto'], 'the reply re-renders');
  await rig.pushSettings({ ...s, fps: 30, quality: 'Auto' });
  assert.deepEqual(await on(), ['quality=Auto', 'fps=30', 'frame=Generic'], 'a settings event re-renders');
  await rig.reject('set_setting', 'unknown setting or bad value: fps');
  await rig.click('[data-seg="fps"][data-v="60"]');
  assert.deepEqual(await on(), ['quality=Auto', 'fps=30', 'frame=Generic'], 'a refused change shows the old value');
  await rig.close();
});

test('with no settings: switches off, defaults for the two look segments, and a switch sends nothing', async () => {
  const rig = await settingsPage({ settings: null });
  assert.equal(await rig.page.locator('.switch.on').count(), 0);
  assert.deepEqual(await rig.page.evaluate(() => [...document.querySelectorAll('.seg button.on')].map((b) => b.textContent)), ['System', 'Native']);
  await rig.click('[data-sw="launchAtLogin"]');
  await rig.click('[data-sw="discoverable"]');
  assert.deepEqual(await rig.actions(), [], 'no command goes out');
  await rig.untilCalls('log_ui', 2);
  assert.equal((await rig.calls('log_ui')).length, 2, 'each failure reaches the native log');
  await rig.goTab('mirroring');
  assert.equal(await rig.page.locator('.seg button.on').count(), 0);
  await rig.close();
});

test('phone rows: name, model unless it repeats the name, and the last use in words', async () => {
  const rig = await settingsPage({ query: '?tab=phones', state: appState({ recents: RECENTS }) });
  const rows = await rig.page.evaluate(() => [...document.querySelectorAll('.r.phone')].map((r) => [
    r.querySelector('.t').textContent, r.querySelector('.s').textContent, r.querySelector('.forget').dataset.forget, r.querySelector('.forget').dataset.name]));
  assert.deepEqual(rows, [
    ['Pixel 8', 'used 3 days ago', 'P1', 'Pixel 8'],
    ['Work phone', 'SM-S918B · used just now', 'P2', 'Work phone'],
    ['Old', 'used never used', 'P3', 'Old'],
  ]);
  await rig.close();
});

test('no trusted phones: the empty text and the pairing button', async () => {
  for (const recents of [[], undefined]) {
    const rig = await settingsPage({ query: '?tab=phones', state: appState({ recents }) });
    assert.match(await rig.page.textContent('.group .empty'), /^No trusted phones yet\. Phones you pair with “Trust this phone” appear here/);
    await rig.click('#pairNew');
    assert.deepEqual(await rig.args('open_setup'), [{ step: 2 }]);
    await rig.close();
  }
});

test('Forget needs a second click within 3 s; a state event that changes the list resets every button', async () => {
  const rig = await settingsPage({ query: '?tab=phones', state: appState({ recents: RECENTS }) });
  const btn = '[data-forget="P2"]';
  await rig.click(btn);
  assert.equal(await rig.page.textContent(btn), 'Forget?');
  assert.deepEqual(await rig.args('forget_peer'), []);
  await rig.tick(2_900);
  await rig.click(btn);
  assert.deepEqual(await rig.args('forget_peer'), [{ id: 'P2' }]);
  await rig.tick(200);
  assert.equal(await rig.page.textContent(btn), 'Forget', 'the first click\'s 3 s have run out');
  await rig.click(btn);
  await rig.tick(3_000);
  assert.equal(await rig.page.textContent(btn), 'Forget');
  await rig.click(btn);
  assert.deepEqual(await rig.args('forget_peer'), [{ id: 'P2' }], 'a click after the reset only asks again');
  await rig.click('[data-forget="P1"]');
  await rig.pushState(appState({ recents: RECENTS.map((p) => (p.id === 'P3' ? { ...p, name: 'Older' } : p)) }));
  assert.deepEqual(await rig.page.evaluate(() => [...document.querySelectorAll('.forget')].map((b) => b.textContent)), ['Forget', 'Forget', 'Forget']);
  await rig.click('[data-forget="P1"]');
  assert.deepEqual(await rig.args('forget_peer'), [{ id: 'P2' }], 'the re-render dropped the pending confirmation');
  await rig.pushState(appState({ recents: RECENTS.slice(1) }));
  assert.equal(await rig.page.locator('[data-forget="P1"]').count(), 0);
  await rig.reject('forget_peer', 'refused');
  await rig.click(btn);
  await rig.click(btn);
  assert.equal(await rig.page.textContent(btn), 'Forget?', 'a refused forget keeps the button confirming');
  await rig.untilCalls('log_ui', 1);
  assert.ok((await rig.args('log_ui')).some((a) => a.level === 'error' && a.msg === '/settings.html: refused'));
  await rig.tick(3_000);
  assert.equal(await rig.page.textContent(btn), 'Forget');
  await rig.close();
});

// The native side pushes the whole state at every heartbeat while live, with a new
// latency and elapsed time each time.
const liveState = (n) => appState({
  menu: 'live', peer: peer(), recents: RECENTS, stats: stats({ latency_ms: 10 + n }),
  elapsedStartMs: NOW - 60_000 - n * 250, screen: screenView({ available: true }),
});

// Moves the page clock by ms, pushing a fresh live state every 250 ms on the way.
async function beating(rig, ms) {
  for (let t = 250; t <= ms; t += 250) {
    await rig.tick(250);
    await rig.emit('app_state', liveState(t / 250));
  }
  await rig.tick(ms % 250);
}

test('while live state arrives four times a second, Forget keeps its 3 s and the second click forgets', async () => {
  const rig = await settingsPage({ query: '?tab=phones', state: liveState(0) });
  const btn = '[data-forget="P2"]';
  await rig.click(btn);
  await beating(rig, 700);
  assert.equal(await rig.page.textContent(btn), 'Forget?');
  await rig.click(btn);
  assert.deepEqual(await rig.args('forget_peer'), [{ id: 'P2' }]);

  await rig.click('[data-forget="P1"]');
  await beating(rig, 2_900);
  assert.equal(await rig.page.textContent('[data-forget="P1"]'), 'Forget?');
  await beating(rig, 100);
  assert.equal(await rig.page.textContent('[data-forget="P1"]'), 'Forget', 'the 3 s still run out');
  await rig.click('[data-forget="P1"]');
  assert.deepEqual(await rig.args('forget_peer'), [{ id: 'P2' }]);
  await rig.close();
});

test('a press held across live state pushes still clicks, on every tab', async () => {
  const cases = [
    ['phones', '#nav [data-tab="control"]', async (rig) => assert.equal((await rig.tab()).title, 'Control')],
    ['phones', '#pairNew', async (rig) => assert.deepEqual(await rig.args('open_setup'), [{ step: 2 }])],
    ['phones', '[data-forget="P3"]', async (rig) => assert.equal(await rig.page.textContent('[data-forget="P3"]'), 'Forget?')],
    ['control', '[data-sw="dim"]', async (rig) => assert.deepEqual(await rig.args('set_setting'), [{ key: 'dim', value: true }])],
    ['general', '[data-seg="style"][data-v="Soft"]', async (rig) => assert.deepEqual(await rig.args('set_setting'), [{ key: 'style', value: 'Soft' }])],
    ['mirroring', '[data-sw="audio"]', async (rig) => assert.deepEqual(await rig.args('set_setting'), [{ key: 'audio', value: true }])],
  ];
  for (const [tab, sel, check] of cases) {
    const rig = await settingsPage({ query: `?tab=${tab}`, state: liveState(0) });
    const box = await rig.page.locator(sel).boundingBox();
    await rig.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await rig.page.mouse.down();
    await beating(rig, 1_500);
    await rig.page.mouse.up();
    await rig.settle();
    await check(rig);
    await rig.close();
  }
});

test('screen-off status on the Control tab', async () => {
  const cases = [
    ['idle', { available: true, off: true }, 'While mirroring', '--fg3'],
    ['live', { available: true, off: true }, 'On · screen off', '--accent-text'],
    ['live', { available: true, off: false }, 'Ready', '--accent-text'],
    ['live', { available: false, off: true }, 'Not available', '--fg3'],
    ['connecting', { available: true, off: false }, 'While mirroring', '--fg3'],
    ['live', null, 'Not available', '--fg3'],
  ];
  const rig = await settingsPage({ query: '?tab=control' });
  for (const [menu, screen, text, color] of cases) {
    await rig.pushState(appState({ menu, screen: screen && screenView(screen) }));
    assert.equal(await rig.text('.scr'), text, `${menu} ${JSON.stringify(screen)}`);
    assert.equal(await rig.page.getAttribute('.scr', 'style'), `color:var(${color})`);
  }
  await rig.close();
});

test('state events re-render Phones when its list reads differently, Control only when the screen key changes, the others never', async () => {
  const rig = await settingsPage({ query: '?tab=control', state: appState({ menu: 'live', screen: screenView({ available: true }) }) });
  const mark = () => rig.page.evaluate(() => { document.querySelector('#content > *').dataset.mark = '1'; });
  const marked = () => rig.page.evaluate(() => !!document.querySelector('[data-mark]'));
  const live = appState({ menu: 'live', screen: screenView({ available: true }) });
  await rig.pushState(live);
  await mark();
  await rig.pushState({ ...live, stats: { latency_ms: 9, fps: 60, quality: 'Auto', battery_pct: 80, bitrate_kbps: 8000 } });
  assert.ok(await marked(), 'statistics alone do not re-render');
  await rig.pushState({ ...live, screen: { ...live.screen, off: true } });
  assert.ok(!(await marked()));
  assert.equal(await rig.page.textContent('.scr'), 'On · screen off');
  for (const [tab, rerenders, recents] of [['general', false, RECENTS], ['mirroring', false, RECENTS], ['phones', true, RECENTS.slice(1)]]) {
    await rig.goTab(tab);
    await mark();
    await rig.pushState(appState({ recents }));
    assert.equal(!(await marked()), rerenders, tab);
  }
  await mark();
  await rig.pushState({ ...appState({ recents: RECENTS.slice(1) }), menu: 'live', stats: { latency_ms: 4, fps: 30, quality: 'Auto', battery_pct: 79, bitrate_kbps: 4000 } });
  assert.ok(await marked(), 'the same list under other statistics');
  // One phone gone, then a model, then a last use.
  const first = { ...RECENTS[0], model: 'Pixel 8a' };
  for (const recents of [RECENTS.slice(0, 2), [first, RECENTS[1]], [{ ...first, last_used: NOW - 8 * DAY }, RECENTS[1]]]) {
    await mark();
    await rig.pushState(appState({ recents }));
    assert.ok(!(await marked()), JSON.stringify(recents[0]));
  }
  await rig.close();
});

test('a hostile text in every phone, state and settings field renders literally and injects nothing', async () => {
  const rig = await settingsPage({ settings: hostileSettings(), state: hostileState('live', NOW) });
  for (const tab of ['general', 'phones', 'mirroring', 'control']) {
    await rig.goTab(tab);
    assert.equal(await rig.page.locator('#content img, #pw').count(), 0, tab);
  }
  await rig.goTab('phones');
  assert.equal(await rig.text('.r.phone .t'), HOSTILE);
  assert.equal(await rig.text('.r.phone .s'), `${HOSTILE}! · used today`);
  assert.equal(await rig.page.getAttribute('.forget', 'data-forget'), HOSTILE);
  assert.equal(await rig.page.getAttribute('.forget', 'data-name'), HOSTILE);
  await rig.click('.forget');
  await rig.click('.forget');
  assert.deepEqual(await rig.args('forget_peer'), [{ id: HOSTILE }], 'the identifier goes back unchanged');
  assert.equal(await rig.page.evaluate(() => window.__pwned), undefined);
  await rig.close();
});
