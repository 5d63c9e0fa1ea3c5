import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, barePage } from './rig.mjs';
import { defaultSettings, appState } from './fixtures.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const TITLED = barePage('<div class="titlebar"><span class="t">Settings</span></div>');
const INITED = barePage('', 'QB.init()');

function bare(opts = {}, body = TITLED) {
  return openPage(browser, 'bare.html', { pages: { 'bare.html': body }, settings: defaultSettings(), state: appState(), ...opts });
}

// Calls QB.<fn>(...args) in the page with the clock at `now` (local time parts in the page's zone).
async function helperAt(rig, fn, args, nowParts) {
  if (nowParts) {
    const t = await rig.page.evaluate((p) => new Date(...p).getTime(), nowParts);
    await rig.page.clock.setSystemTime(t);
  }
  return rig.page.evaluate(([f, a]) => window.QB[f](...a), [fn, args]);
}

describe('formatting helpers', () => {
  test('esc, pad, ms, ic', async () => {
    const rig = await bare();
    const cases = [
      ['esc', [null], ''],
      ['esc', [undefined], ''],
      ['esc', [0], '0'],
      ['esc', [`a&b<c>"d'e`], 'a&amp;b&lt;c&gt;&quot;d&#39;e'],
      ['esc', ['&amp;'], '&amp;amp;'],
      ['pad', [5], '05'],
      ['pad', [0], '00'],
      ['pad', [123], '123'],
      ['ms', [null], '— ms'],
      ['ms', [undefined], '— ms'],
      ['ms', [0], '<1 ms'],
      ['ms', [0.4], '<1 ms'],
      ['ms', [1], '1 ms'],
      ['ms', [12], '12 ms'],
      ['ms', [12.5], '12.5 ms'],
      ['ic', ['cast'], '<span class="ic " style="">cast</span>'],
      ['ic', ['check_box', 'fill', 'font-size:18px'], '<span class="ic fill" style="font-size:18px">check_box</span>'],
      ['ic', ['crop_square'], '<span class="ic " style="">crop_square</span>'],
      ['ic', ['<img src=x onerror=alert(1)>'], ''],
      ['ic', ['Cast'], ''],
      ['ic', ['wifi off'], ''],
      ['ic', [''], ''],
      ['ic', [null], ''],
    ];
    for (const [fn, args, want] of cases) {
      assert.equal(await helperAt(rig, fn, args), want, `${fn}(${JSON.stringify(args)})`);
    }
    await rig.close();
  });

  test('elapsed and countdown', async () => {
    const rig = await bare();
    const now = await rig.page.evaluate(() => Date.now());
    const cases = [
      ['elapsed', now - 65000, '01:05'],
      ['elapsed', now - 59999, '00:59'],
      ['elapsed', now - 3725000, '1:02:05'],
      ['elapsed', now - 36000000, '10:00:00'],
      ['elapsed', now + 5000, '00:00'],
      ['elapsed', 0, '00:00'],
      ['elapsed', null, '00:00'],
      ['countdown', now + 61000, '1:01'],
      ['countdown', now + 400, '0:01'],
      ['countdown', now + 60000, '1:00'],
      ['countdown', now + 600000, '10:00'],
      ['countdown', now - 1, '0:00'],
      ['countdown', 0, '0:00'],
      ['countdown', undefined, '0:00'],
    ];
    for (const [fn, t, want] of cases) assert.equal(await helperAt(rig, fn, [t]), want, `${fn}(now${t ? t - now : ''})`);
    await rig.close();
  });

  // Local date parts [y, month0, d, h, min, s] of "now" and of the time looked at.
  const REL = [
    [[2026, 4, 14, 12, 0, 0], [2026, 4, 14, 11, 58, 30], 'Just now'],
    [[2026, 4, 14, 12, 0, 0], [2026, 4, 14, 11, 58, 0], '2 min ago'],
    [[2026, 4, 14, 12, 0, 0], [2026, 4, 14, 11, 55, 0], '5 min ago'],
    [[2026, 4, 14, 12, 0, 0], [2026, 4, 14, 11, 0, 1], '59 min ago'],
    [[2026, 4, 14, 12, 0, 0], [2026, 4, 14, 9, 0, 0], 'Today'],
    [[2026, 4, 14, 12, 0, 0], [2026, 4, 14, 18, 0, 0], 'Just now'],
    [[2026, 4, 14, 12, 0, 0], [2026, 4, 16, 18, 0, 0], 'Just now'],
    [[2026, 4, 14, 0, 1, 0], [2026, 4, 13, 23, 59, 0], 'Yesterday'],
    [[2026, 4, 14, 23, 59, 0], [2026, 4, 13, 0, 0, 0], 'Yesterday'],
    [[2026, 4, 14, 12, 0, 0], [2026, 4, 12, 12, 0, 0], '2 days ago'],
    [[2026, 4, 14, 12, 0, 0], [2026, 4, 8, 12, 0, 0], '6 days ago'],
    [[2026, 4, 14, 12, 0, 0], [2026, 4, 7, 12, 0, 0], '1 week ago'],
    [[2026, 4, 14, 12, 0, 0], [2026, 4, 1, 12, 0, 0], '1 week ago'],
    [[2026, 4, 14, 12, 0, 0], [2026, 3, 30, 12, 0, 0], '2 weeks ago'],
    [[2026, 4, 14, 12, 0, 0], [2026, 3, 15, 12, 0, 0], '4 weeks ago'],
    [[2026, 4, 14, 12, 0, 0], [2026, 3, 14, 12, 0, 0], '14 Apr'],
    [[2026, 4, 14, 12, 0, 0], [2025, 11, 3, 9, 0, 0], '3 Dec'],
    // Berlin springs forward on 29 March 2026 (a 23-hour day) and falls back on 25 October (25 hours).
    [[2026, 2, 30, 0, 30, 0], [2026, 2, 29, 0, 30, 0], 'Yesterday'],
    [[2026, 2, 29, 23, 0, 0], [2026, 2, 28, 23, 30, 0], 'Yesterday'],
    [[2026, 3, 4, 12, 0, 0], [2026, 2, 28, 12, 0, 0], '1 week ago'],
    [[2026, 2, 30, 12, 0, 0], [2026, 2, 29, 3, 0, 0], 'Yesterday'],
    [[2026, 9, 26, 10, 0, 0], [2026, 9, 25, 10, 0, 0], 'Yesterday'],
    [[2026, 9, 31, 12, 0, 0], [2026, 9, 25, 12, 0, 0], '6 days ago'],
    [[2026, 9, 25, 23, 30, 0], [2026, 9, 25, 0, 10, 0], 'Today'],
  ];

  test('relDay, including across daylight-saving changes', async () => {
    const rig = await bare({ timezone: 'Europe/Berlin', locale: 'en-GB' });
    assert.equal(await helperAt(rig, 'relDay', [0]), 'Never used');
    assert.equal(await helperAt(rig, 'relDay', [null]), 'Never used');
    for (const [nowParts, thenParts, want] of REL) {
      const then = await rig.page.evaluate((p) => new Date(...p).getTime(), thenParts);
      assert.equal(await helperAt(rig, 'relDay', [then], nowParts), want, `${thenParts} seen at ${nowParts}`);
    }
    await rig.close();
  });

  test('relDay writes old dates in the locale order', async () => {
    const rig = await bare({ timezone: 'America/New_York', locale: 'en-US' });
    const then = await rig.page.evaluate(() => new Date(2026, 3, 14, 12).getTime());
    assert.equal(await helperAt(rig, 'relDay', [then], [2026, 4, 14, 12, 0, 0]), 'Apr 14');
    // New York springs forward on 8 March 2026.
    const dst = await rig.page.evaluate(() => new Date(2026, 2, 8, 12).getTime());
    assert.equal(await helperAt(rig, 'relDay', [dst], [2026, 2, 9, 0, 5, 0]), 'Yesterday');
    await rig.close();
  });
});

describe('look, host and shortcut labels', () => {
  const WIN_UA = 'Mozilla/5.0 (WINDOWS NT 10.0; Win64; x64) AppleWebKit/537.36';
  const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36';
  const cases = [
    [{ platform: 'mac', host: 'mac' }, 'mac', 'mac', '⌘,', '⌘Q', 'Mac'],
    [{ platform: 'windows', host: 'mac' }, 'windows', 'mac', 'Ctrl+,', 'Ctrl+Q', 'PC'],
    // A Ctrl-key host: the Mac look names the keys that work there.
    [{ platform: 'mac', host: 'linux' }, 'mac', 'linux', 'Ctrl+,', 'Ctrl+Q', 'computer'],
    [{ platform: 'mac', host: 'windows' }, 'mac', 'windows', 'Ctrl+,', 'Ctrl+Q', 'computer'],
    [{ platform: 'windows', host: 'linux' }, 'windows', 'linux', 'Ctrl+,', 'Ctrl+Q', 'PC'],
    [{ platform: null, host: null, userAgent: WIN_UA }, 'windows', 'windows', 'Ctrl+,', 'Ctrl+Q', 'PC'],
    [{ platform: null, host: null, userAgent: LINUX_UA }, 'mac', 'mac', '⌘,', '⌘Q', 'Mac'],
  ];
  for (const [opts, look, host, comma, q, dev] of cases) {
    test(`look ${opts.platform ?? 'from UA'}, host ${opts.host ?? 'from UA'}`, async () => {
      const rig = await bare(opts);
      const got = await rig.page.evaluate(() => ({
        look: document.documentElement.dataset.platform, host: document.documentElement.dataset.host,
        qb: [QB.platform, QB.host, QB.isWin], comma: QB.key(','), q: QB.key('q'), dev: QB.dev,
        ctrl: QB.modKey({ ctrlKey: true, altKey: false, metaKey: false }),
        ctrlAlt: QB.modKey({ ctrlKey: true, altKey: true, metaKey: false }),
        meta: QB.modKey({ ctrlKey: false, altKey: false, metaKey: true }),
      }));
      assert.deepEqual([got.look, got.host, got.qb], [look, host, [look, host, look === 'windows']]);
      assert.deepEqual([got.comma, got.q, got.dev], [comma, q, dev]);
      // The modifier follows the host, not the look.
      const ctrlHost = host !== 'mac';
      assert.deepEqual([got.ctrl, got.ctrlAlt, got.meta], [ctrlHost, false, !ctrlHost]);
      await rig.close();
    });
  }
});

describe('theme and style', () => {
  test('resolution from settings and the system appearance', async () => {
    const rig = await bare({}, INITED);
    // appearance, style, system scheme → data-theme, data-style
    const rows = [
      ['System', 'Native', 'light', 'light', 'native'],
      ['System', 'Native', 'dark', 'dark', 'native'],
      ['Light', 'Signal', 'dark', 'light', 'signal'],
      ['Dark', 'Soft', 'light', 'dark', 'soft'],
      ['dark', 'soft', 'light', 'light', 'soft'],
      ['DARK', 'SIGNAL', 'dark', 'dark', 'signal'],
      ['', 'fancy', 'light', 'light', 'native'],
      ['System', '', 'light', 'light', 'native'],
      ['System', null, 'dark', 'dark', 'native'],
      ['System', 7, 'light', 'light', 'native'],
    ];
    for (const [appearance, style, scheme, theme, wantStyle] of rows) {
      await rig.page.emulateMedia({ colorScheme: scheme });
      await rig.pushSettings(defaultSettings({ appearance, style }));
      const got = await rig.page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.style,
        localStorage.getItem('qb.style'), QB.resolvedStyle()]);
      assert.deepEqual(got, [theme, wantStyle, wantStyle, wantStyle], `${appearance}/${style}/${scheme}`);
    }
    await rig.close();
  });

  test('a system switch restyles at once only while following the system', async () => {
    const rig = await bare({ settings: defaultSettings({ appearance: 'System' }) }, INITED);
    const theme = async () => { await rig.settle(); return rig.page.evaluate(() => document.documentElement.dataset.theme); };
    assert.equal(await theme(), 'light');
    await rig.colorScheme('dark');
    assert.equal(await theme(), 'dark');
    await rig.pushSettings(defaultSettings({ appearance: 'Light' }));
    assert.equal(await theme(), 'light');
    await rig.colorScheme('light');
    await rig.colorScheme('dark');
    assert.equal(await theme(), 'light');
    await rig.close();
  });

  test('stored style paints before settings; without settings nothing is stored', async () => {
    const body = barePage();
    const cases = [
      [{ 'qb.style': 'soft' }, 'soft'],
      [{ 'qb.style': 'Soft' }, undefined],
      [{ 'qb.style': 'bogus' }, undefined],
      [{}, undefined],
    ];
    for (const [storage, want] of cases) {
      const rig = await bare({ storage, rejects: { get_settings: 'no settings yet' }, colorScheme: 'dark' }, body);
      const before = await rig.page.evaluate(() => [document.documentElement.dataset.style, document.documentElement.hasAttribute('data-theme')]);
      assert.deepEqual(before, [want, false], JSON.stringify(storage));
      const res = await rig.page.evaluate(() => QB.init().then((r) => [r.settings, r.state.menu]));
      assert.deepEqual(res, [null, 'idle']);
      const afterInit = await rig.page.evaluate(() => [document.documentElement.dataset.style, document.documentElement.dataset.theme, localStorage.getItem('qb.style')]);
      assert.deepEqual(afterInit, [want, 'dark', storage['qb.style'] ?? null]);
      await rig.close();
    }
  });

  test('the style is kept across a reload', async () => {
    const rig = await bare({ settings: defaultSettings({ style: 'Signal' }) }, barePage());
    await rig.page.evaluate(() => QB.init());
    await rig.page.evaluate(() => window.__ORBILUNE__.core.invoke('noop'));
    await rig.page.reload();
    // The stand-in answers get_settings again, so look before init runs.
    assert.equal(await rig.page.evaluate(() => document.documentElement.dataset.style), 'signal');
    await rig.close();
  });
});

describe('init, events and settings', () => {
  test('init loads both, then events replace them and reach subscribers in order', async () => {
    const rig = await bare({}, barePage());
    const r = await rig.page.evaluate(async () => {
      const log = [];
      const res = await QB.init();
      QB.onState((s) => log.push('s1:' + s.menu + ':' + (QB.state === s)));
      QB.onState((s) => log.push('s2:' + s.menu));
      QB.onSettings((s) => log.push('t1:' + s.style + ':' + document.documentElement.dataset.style));
      window.__log = log;
      return [res.state.menu, res.settings.style, QB.state.menu, QB.settings.appearance];
    });
    assert.deepEqual(r, ['idle', 'Native', 'idle', 'System']);
    await rig.pushState(appState({ menu: 'live' }));
    await rig.pushSettings(defaultSettings({ style: 'Soft' }));
    assert.deepEqual(await rig.page.evaluate(() => window.__log), ['s1:live:true', 's2:live', 't1:Soft:soft']);
    assert.equal(await rig.page.evaluate(() => QB.state.menu), 'live');
    await rig.close();
  });

  test('a throwing subscriber is logged and the next still runs', async () => {
    const rig = await bare({}, barePage());
    await rig.page.evaluate(async () => {
      await QB.init();
      QB.onState(() => { throw new Error('bad subscriber'); });
      QB.onState((s) => { window.__seen = s.menu; });
    });
    await rig.pushState(appState({ menu: 'error' }));
    assert.equal(await rig.page.evaluate(() => window.__seen), 'error');
    const logs = await rig.calls('log_ui');
    assert.deepEqual(logs.map((c) => c.args), [{ level: 'error', msg: '/bare.html: bad subscriber' }]);
    await rig.close();
  });

  test('failed reads leave nulls; a failed subscription rejects init', async () => {
    let rig = await bare({ rejects: { get_settings: 'x', get_state: 'y' } }, barePage());
    assert.deepEqual(await rig.page.evaluate(() => QB.init().then((r) => [r.state, r.settings, QB.state, QB.settings])), [null, null, null, null]);
    await rig.close();
    rig = await bare({ listenFail: ['settings'] }, barePage());
    assert.equal(await rig.page.evaluate(() => QB.init().then(() => 'resolved', (e) => 'rejected: ' + e)), 'rejected: listen settings refused');
    await rig.close();
  });

  test('setSetting: the reply becomes the settings; a refusal is logged and changes nothing', async () => {
    const rig = await bare({}, barePage());
    const ok = await rig.page.evaluate(async () => {
      await QB.init();
      let calledBack = 0;
      QB.onSettings(() => calledBack++);
      const s = await QB.setSetting('style', 'Signal');
      return [s.style, QB.settings.style, document.documentElement.dataset.style, calledBack];
    });
    assert.deepEqual(ok, ['Signal', 'Signal', 'signal', 0]);
    const bad = await rig.page.evaluate(async () => {
      const s = await QB.setSetting('nope', 1);
      return [s.style, QB.settings === s];
    });
    assert.deepEqual(bad, ['Signal', true]);
    assert.deepEqual((await rig.calls('set_setting')).map((c) => c.args), [{ key: 'style', value: 'Signal' }, { key: 'nope', value: 1 }]);
    assert.deepEqual((await rig.calls('log_ui')).map((c) => c.args),
      [{ level: 'warn', msg: 'set_setting nope: unknown setting or bad value: nope' }]);
    await rig.close();
  });

  test('invoke sends an empty object when no arguments are given', async () => {
    const rig = await bare({}, barePage());
    await rig.page.evaluate(() => Promise.all([QB.invoke('show_mirror'), QB.invoke('retry', null), QB.invoke('connect', { peerId: 'a' })]));
    assert.deepEqual(await rig.actions(), [
      { cmd: 'show_mirror', args: {} }, { cmd: 'retry', args: {} }, { cmd: 'connect', args: { peerId: 'a' } }]);
    await rig.close();
  });
});

describe('Windows caption bar', () => {
  test('built once on the Windows look, its buttons wired', async () => {
    const rig = await bare({ platform: 'windows', label: 'settings' });
    // A second content-loaded event must not build it again.
    await rig.page.evaluate(() => document.dispatchEvent(new Event('DOMContentLoaded')));
    const bar = await rig.page.evaluate(() => {
      const b = document.querySelector('.titlebar');
      return {
        first: [b.firstElementChild.className, b.firstElementChild.textContent],
        captions: b.querySelectorAll('.caption').length, apps: b.querySelectorAll('.qb-app').length,
        buttons: [...b.querySelectorAll('.caption button')].map((x) => [x.dataset.cap, x.title, x.getAttribute('aria-label'), x.disabled, x.className, x.textContent]),
      };
    });
    assert.deepEqual(bar, {
      first: ['ic qb-app', 'cast'], captions: 1, apps: 1,
      buttons: [['min', 'Minimize', 'Minimize', false, '', 'remove'], ['max', 'Maximize', 'Maximize', true, '', 'crop_square'], ['close', 'Close', 'Close', false, 'close', 'close']],
    });
    await rig.page.click('[data-cap="max"]', { force: true });
    await rig.page.click('[data-cap="min"]');
    await rig.page.click('[data-cap="close"] .ic');
    await rig.settle();
    assert.deepEqual((await rig.actions()).map((c) => [c.cmd, c.args]), [['window|minimize', undefined], ['close_window', { label: 'settings' }]]);
    await rig.close();
  });

  test('no caption bar on the mac look', async () => {
    const rig = await bare({ platform: 'mac' });
    assert.equal(await rig.page.locator('.caption, .qb-app').count(), 0);
    await rig.close();
  });
});

describe('shortcuts on a Ctrl-key host', () => {
  // label, host, keys → what the native side sees
  const cases = [
    ['settings', 'linux', 'Control+Comma', [['open_settings', {}]]],
    ['mirror', 'linux', 'Control+w', [['window|hide', undefined]]],
    ['popover', 'linux', 'Control+Shift+W', [['window|hide', undefined]]],
    ['settings', 'linux', 'Control+w', [['close_window', { label: 'settings' }]]],
    ['settings', 'windows', 'Control+w', [['close_window', { label: 'settings' }]]],
    ['settings', 'linux', 'Control+Alt+w', []],
    ['settings', 'linux', 'Meta+w', []],
    ['settings', 'linux', 'w', []],
    ['settings', 'mac', 'Control+w', []],
    ['settings', 'mac', 'Meta+Comma', []],
  ];
  test('Ctrl+, and Ctrl+W', async () => {
    for (const [label, host, keys, want] of cases) {
      const rig = await bare({ label, host, platform: 'mac' });
      await rig.page.keyboard.press(keys);
      await rig.settle();
      assert.deepEqual((await rig.actions()).map((c) => [c.cmd, c.args]), want, `${keys} in ${label} on ${host}`);
      await rig.close();
    }
  });

  test('a key whose default an earlier handler cancelled is left alone', async () => {
    const rig = await bare({ label: 'settings' }, barePage() .replace('<body>',
      '<body><script>document.addEventListener("keydown", (e) => e.preventDefault())</script>'));
    await rig.page.keyboard.press('Control+w');
    await rig.settle();
    assert.deepEqual(await rig.actions(), []);
    await rig.close();
  });
});

describe('error forwarding', () => {
  test('uncaught errors and rejections reach log_ui; a failing log_ui raises nothing', async () => {
    const rig = await bare({}, barePage());
    await rig.page.addScriptTag({ content: 'Promise.reject("nope");\n\nthrow new Error("boom");' });
    await rig.settle();
    await rig.untilCalls('log_ui', 2);
    const msgs = (await rig.calls('log_ui')).map((c) => [c.args.level, c.args.msg]);
    assert.equal(msgs.length, 2, JSON.stringify(msgs));
    assert.deepEqual(msgs.find((m) => m[1].includes('nope')), ['error', '/bare.html: nope']);
    const boom = msgs.find((m) => m[1].includes('boom'));
    assert.match(boom[1], /^\/bare\.html: (Uncaught )?Error: boom @3$/);
    await rig.reject('log_ui', 'log refused');
    await rig.page.addScriptTag({ content: 'Promise.reject(new Error("again"));' });
    await rig.settle();
    await rig.untilCalls('log_ui', 3);
    assert.equal((await rig.calls('log_ui')).length, 3);
    assert.deepEqual(rig.errors.map((e) => /boom|nope|again/.exec(e)?.[0]), ['boom', 'nope', 'again'], rig.errors.join());
    await rig.close();
  });
});
