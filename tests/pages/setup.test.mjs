import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, NOW, ORIGIN } from './rig.mjs';
import { defaultSettings, appState, peer, recent, errorInfo, HOSTILE, hostileState } from './fixtures.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const QR = (id) => `<svg id="${id}" xmlns="http://www.w3.org/2000/svg" width="165" height="165" viewBox="0 0 165 165"><rect width="165" height="165" fill="#ffffff"/><path fill="#000000" d="M0 0h35v35h-35z"/></svg>`;
const PAIR = { url: 'orbilune://pair?h=192.168.1.10&p=47321&k=abcdefghijkl', qrSvg: QR('qr1'), ip: '192.168.1.10', port: 47321, peerId: 'abcdefghijkl', computerName: 'Studio' };
const request = (over = {}) => appState({ menu: 'request', peer: peer(), sas: '123456', expiresAtMs: NOW + 61_000, incoming: true, ...over });
const live = (over = {}) => appState({ menu: 'live', peer: peer(), trusted: true, elapsedStartMs: NOW, ...over });

async function wizard({ query = '', settings = defaultSettings(), state = appState(), pair = PAIR, ...opts } = {}) {
  const rig = await openPage(browser, 'setup.html' + query, {
    settings, state, viewport: { width: 560, height: 500 },
    ...(pair ? { replies: { get_pair_info: pair } } : { rejects: { get_pair_info: 'no pairing details' } }),
    ...opts,
  });
  rig.view = () => rig.page.evaluate(() => ({
    label: document.getElementById('stepLabel').textContent,
    back: document.getElementById('back').textContent,
    next: document.getElementById('next').textContent,
    disabled: document.getElementById('next').disabled,
    lit: document.querySelectorAll('#progress > .on').length,
    body: document.getElementById('body').innerText,
  }));
  rig.args = async (cmd) => (await rig.calls(cmd)).map((c) => c.args);
  rig.goStep = async (n) => { await rig.page.evaluate((x) => window.qbGoStep(x), n); await rig.settle(); };
  rig.click = async (sel) => { await rig.page.click(sel); await rig.settle(); };
  return rig;
}

test('start step: the address, else the saved step, else 1; clamped and not saved', async () => {
  const bySaved = {
    1: [['?step=2', 2], ['?step=9', 5], ['?step=4x', 4], ['?step=%2B3', 3], ['?step=99999999999999999999', 5], ['?step=', 1]],
    7: [['', 5], ['?step=1', 1]],
    3: [['?step=0', 3], ['?step=abc', 3], ['?step=-2', 1], ['?tab=4', 3]],
    0: [['?step=abc', 1], ['', 1]],
  };
  for (const [saved, cases] of Object.entries(bySaved)) {
    const rig = await wizard({ settings: defaultSettings({ setupStep: Number(saved) }) });
    for (const [query, want] of cases) {
      await rig.page.goto(`${ORIGIN}/setup.html${query}`);
      await rig.settle();
      const v = await rig.view();
      assert.equal(v.label, `Step ${want} of 5`, `${query} with ${saved} saved`);
      assert.equal(v.lit, want);
      assert.equal((await rig.calls('set_setting')).length, 0, 'the start step is not saved');
      assert.equal((await rig.calls('get_pair_info')).length, want === 2 ? 1 : 0);
    }
    await rig.close();
  }
  const none = await wizard({ settings: null });
  assert.equal((await none.view()).label, 'Step 1 of 5', 'no settings');
  await none.close();
});

test('qbGoStep clamps, saves and renders the step', async () => {
  const rig = await wizard();
  for (const [n, want] of [[0, 1], [8, 5], [3, 3], [2, 2], [-1, 1]]) {
    await rig.goStep(n);
    assert.equal((await rig.view()).label, `Step ${want} of 5`, String(n));
    assert.deepEqual((await rig.args('set_setting')).at(-1), { key: 'setupStep', value: want });
  }
  assert.equal((await rig.calls('get_pair_info')).length, 1, 'only entering step 2 loads the pairing details');
  assert.deepEqual(rig.errors, []);
  await rig.close();
});

test('button texts and progress on each step; back and next walk the steps', async () => {
  const rig = await wizard();
  const want = [['Cancel', 'Get started'], ['Back', 'Continue'], ['Back', 'Codes match'], ['Back', 'Continue'], ['Back', 'Finish']];
  for (let s = 1; s <= 5; s++) {
    await rig.goStep(s);
    const v = await rig.view();
    assert.deepEqual([v.back, v.next, v.lit], [...want[s - 1], s], `step ${s}`);
  }
  for (let s = 5; s > 1; s--) {
    await rig.click('#back');
    assert.equal((await rig.view()).label, `Step ${s - 1} of 5`);
  }
  assert.deepEqual(await rig.args('close_window'), []);
  await rig.click('#back');
  assert.deepEqual(await rig.args('close_window'), [{ label: 'setup' }]);
  await rig.click('#next');
  await rig.click('#next');
  assert.equal((await rig.view()).label, 'Step 3 of 5');
  assert.deepEqual((await rig.args('set_setting')).map((a) => a.value), [1, 2, 3, 4, 5, 4, 3, 2, 1, 2, 3]);
  await rig.close();
});

test('texts follow the look, the computer and the phones', async () => {
  const recents = [recent({ name: 'Galaxy', last_used: NOW })];
  const mac = await wizard({ host: 'mac', state: appState({ recents }) });
  assert.match((await mac.view()).body, /Your phone, on your Mac/);
  await mac.goStep(5);
  assert.match((await mac.view()).body, /lives in the menu bar\. Click the icon to connect to Galaxy any time\./);
  for (const [st, name] of [[live({ recents }), 'Galaxy'], [live(), 'Pixel 8'], [appState(), 'your phone']]) {
    await mac.pushState(st);
    assert.match((await mac.view()).body, new RegExp(`connect to ${name} any time`));
  }
  await mac.goStep(4);
  assert.match((await mac.view()).body, /Connect your phone first, then turn it on there\./);
  assert.match((await mac.view()).body, /1\s*Tap "Open Accessibility settings" on your phone/);
  await mac.pushState(appState({ menu: 'reconnecting', peer: peer() }));
  assert.match((await mac.view()).body, /Orbilune on your phone shows you the way\./);
  await mac.close();

  const win = await wizard({ platform: 'windows' });
  assert.match((await win.view()).body, /Your phone, on your PC/);
  await win.goStep(2);
  assert.match((await win.view()).body, /Open it and pick this PC — Studio\./);
  await win.goStep(3);
  assert.match((await win.view()).body, /tap this PC\. A code appears on both screens\./);
  await win.goStep(5);
  assert.match((await win.view()).body, /lives in the system tray\. Tip: click \^ on the taskbar and drag the Orbilune icon/);
  await win.close();
});

test('step 3: next follows the request, accepts it, and moves on once live or reconnecting', async () => {
  const rig = await wizard({ query: '?step=3' });
  const seq = [
    [appState(), true], [request(), false], [request({ accepted: true }), true],
    [appState({ menu: 'reconnecting', peer: peer() }), false], [appState({ menu: 'connecting', peer: peer() }), true],
    [appState({ menu: 'error' }), true],
  ];
  for (const [st, disabled] of seq) {
    await rig.pushState(st);
    assert.equal((await rig.view()).disabled, disabled, st.menu + (st.accepted ? ' accepted' : ''));
  }
  await rig.pushState(request());
  await rig.click('#next');
  assert.deepEqual(await rig.args('accept_pair'), [{ trust: true }]);
  assert.equal((await rig.view()).label, 'Step 3 of 5', 'accepting stays on step 3');
  await rig.pushState(request({ accepted: true }));
  assert.match((await rig.view()).body, /Waiting for Pixel 8…/);
  assert.equal(await rig.page.locator('#decline').count(), 0);
  await rig.pushState(appState({ menu: 'reconnecting', peer: peer() }));
  assert.equal((await rig.view()).label, 'Step 3 of 5', 'reconnecting does not move the page');
  await rig.click('#next');
  assert.equal((await rig.view()).label, 'Step 4 of 5');
  assert.equal((await rig.calls('accept_pair')).length, 1);
  await rig.close();
});

test('state reactions: a request jumps from steps 1 and 2 to 3, live from 3 to 4, nothing else moves', async () => {
  const cases = [
    [1, request(), 3], [2, request(), 3], [4, request(), 4], [5, request(), 5],
    [3, live(), 4], [2, live(), 2], [1, live(), 1], [3, appState({ menu: 'reconnecting', peer: peer() }), 3],
  ];
  const rig = await wizard();
  for (const [from, st, want] of cases) {
    await rig.goStep(from);
    await rig.pushState(st);
    assert.equal((await rig.view()).label, `Step ${want} of 5`, `${st.menu} on step ${from}`);
    assert.deepEqual((await rig.args('set_setting')).at(-1), { key: 'setupStep', value: want });
    if (want === 3 && from !== 3) {
      assert.match((await rig.view()).body, /Pixel 8 is asking to connect\. Codes match = nobody is in between\./);
      assert.equal(await rig.text('.bigcode'), '123456');
      assert.equal(await rig.text('#expires'), '1:01');
    }
  }
  await rig.close();
});

test('a new device that gives a trusted phone\'s name is called new on the code step', async () => {
  const rig = await wizard({ query: '?step=3', state: request({ sameNameAsTrusted: true }) });
  assert.match((await rig.view()).body, /^Does this code match your phone\?\n+A new device named Pixel 8 is asking to connect\. It isn't the phone you trusted by that name\. Codes match = nobody is in between\.\n/);
  await rig.pushState(request());
  assert.match((await rig.view()).body, /\nPixel 8 is asking to connect\. Codes match = nobody is in between\.\n/);
  await rig.close();
});

test('the state read at start gets the same reactions: a request that came while the page loaded shows its code', async () => {
  const cases = [['', request(), 3], ['?step=2', request(), 3], ['?step=4', request(), 4], ['?step=3', live(), 4], ['?step=2', live(), 2]];
  for (const [query, st, want] of cases) {
    const rig = await wizard({ query, state: st });
    const label = `${st.menu} read at ${query || 'the first start'}`;
    assert.equal((await rig.view()).label, `Step ${want} of 5`, label);
    if (want === 3) {
      assert.equal(await rig.text('.bigcode'), '123456', label);
      assert.equal(await rig.text('#expires'), '1:01', label);
      assert.deepEqual(await rig.args('set_setting'), [{ key: 'setupStep', value: 3 }]);
    }
    assert.deepEqual(rig.errors, []);
    await rig.close();
  }
});

test('"Codes don\'t match" declines once per click; the next snapshot shows the waiting text', async () => {
  const rig = await wizard({ state: request() });
  assert.equal((await rig.view()).label, 'Step 3 of 5', 'the snapshot at start moves the page as a pushed one does');
  await rig.click('#decline');
  await rig.click('#decline');
  await rig.page.focus('#decline');
  await rig.page.keyboard.press('Enter');
  await rig.settle();
  assert.equal((await rig.calls('decline_pair')).length, 3, 'two clicks and the keyboard');
  assert.equal((await rig.view()).label, 'Step 3 of 5');
  await rig.pushState(appState());
  assert.match((await rig.view()).body, /Waiting for your phone…/);
  assert.equal(await rig.text('.bigcode.empty'), '––– –––');
  assert.equal((await rig.view()).label, 'Step 3 of 5');
  await rig.close();
});

test('the countdown ticks every half second and stays at 0:00 once past', async () => {
  const rig = await wizard({ query: '?step=3' });
  await rig.pushState(request({ expiresAtMs: NOW + 3_000 }));
  assert.equal(await rig.text('#expires'), '0:03');
  for (const [ms, want] of [[1_000, '0:02'], [1_600, '0:01'], [500, '0:00'], [10_000, '0:00']]) {
    await rig.tick(ms);
    assert.equal(await rig.text('#expires'), want);
  }
  await rig.close();
});

test('step 4: the success bar once control is on; skip goes to step 5', async () => {
  const rig = await wizard({ query: '?step=4', state: live() });
  assert.equal(await rig.page.locator('.waitbar #skip').count(), 1);
  await rig.pushState(live({ control: { backend: 'accessibility', enabled: true, known: true } }));
  assert.equal(await rig.text('.okbar'), 'check_circle\nRemote control is on');
  assert.equal(await rig.page.locator('#skip').count(), 0);
  await rig.pushState(live());
  await rig.click('#skip');
  assert.equal((await rig.view()).label, 'Step 5 of 5');
  assert.deepEqual((await rig.args('set_setting')).at(-1), { key: 'setupStep', value: 5 });
  await rig.close();
});

test('step 5: the login box starts from the settings and Finish sends the choice', async () => {
  for (const launchAtLogin of [true, false]) {
    const rig = await wizard({ query: '?step=5', settings: defaultSettings({ launchAtLogin }) });
    const sent = [];
    for (const [clicks, on] of [[0, launchAtLogin], [1, !launchAtLogin], [1, launchAtLogin]]) {
      for (let i = 0; i < clicks; i++) await rig.click('#login');
      assert.equal(await rig.text('#login .ic'), on ? 'check_box' : 'check_box_outline_blank');
      await rig.click('#next');
      sent.push({ launchAtLogin: on });
      assert.deepEqual(await rig.args('finish_setup'), sent, `${launchAtLogin}, ${clicks} more clicks`);
    }
    await rig.close();
  }
});

test('step 2: the QR code and typed address, redrawn every 15 s, never requested off step 2', async () => {
  const rig = await wizard({ query: '?step=2' });
  assert.equal(await rig.page.locator('.qr > svg#qr1').count(), 1);
  assert.match((await rig.view()).body, /Open it and pick this computer — Studio\./);
  assert.equal(await rig.text('.manual'), "Can't find it? On the phone, enter 192.168.1.10 port 47321");
  await rig.reply('get_pair_info', { ...PAIR, qrSvg: QR('qr2'), ip: '10.0.0.7' });
  await rig.tick(14_900);
  assert.equal((await rig.calls('get_pair_info')).length, 1);
  await rig.tick(100);
  await rig.settle();
  assert.equal((await rig.calls('get_pair_info')).length, 2);
  assert.equal(await rig.page.locator('.qr > svg#qr2').count(), 1);
  assert.match(await rig.text('.manual'), /10\.0\.0\.7 port 47321/);
  await rig.reject('get_pair_info', 'gone');
  await rig.tick(15_000);
  await rig.settle();
  assert.equal(await rig.page.locator('.qr .spin').count(), 1, 'a failed load shows the spinner');
  assert.equal(await rig.page.locator('.manual').count(), 0);
  await rig.goStep(1);
  await rig.tick(45_000);
  assert.equal((await rig.calls('get_pair_info')).length, 3);
  await rig.close();
});

test('step 2: without a QR or pairing details the spinner stays; a port that is not a listening port shows no code, link or hint', async () => {
  const cases = [
    { pair: { ...PAIR, qrSvg: '' }, spinner: true, hint: true },
    { pair: null, spinner: true, hint: false },
    { pair: { ...PAIR, qrSvg: '', port: 0 }, spinner: false, hint: false },
    { pair: { ...PAIR, port: 0 }, spinner: false, hint: false },
    { pair: { ...PAIR, port: `1<b id='pw'>` }, spinner: false, hint: false },
    { pair: { ...PAIR, port: 1.5 }, spinner: false, hint: false },
    { pair: { ...PAIR, port: 70000 }, spinner: false, hint: false },
  ];
  for (const { pair, spinner, hint } of cases) {
    const label = JSON.stringify(pair && { qr: !!pair.qrSvg, port: pair.port });
    const rig = await wizard({ query: '?step=2', pair, state: appState({ computerName: '' }) });
    assert.equal(await rig.page.locator('.qr .spin').count(), spinner ? 1 : 0, label);
    assert.equal(await rig.page.locator('.qr svg, #pw').count(), 0, label);
    assert.equal(await rig.page.locator('.manual').count(), hint ? 1 : 0, label);
    assert.equal(await rig.page.locator('.status.fail').count(), pair && !hint ? 1 : 0, label);
    // Only a computer that listens asks for the phone.
    const body = (await rig.view()).body;
    if (pair && !hint) {
      assert.match(body, /This computer can't take connections\n+No phone can pair with it until this is fixed\./, label);
      assert.doesNotMatch(body, /Get Orbilune|Scan with|pick this/, label);
    } else {
      assert.match(body, /Get Orbilune on your phone[^]*Open it and pick this computer\./, label);
    }
    await rig.close();
  }
});

test('step 2 without discovery: no search is claimed, the code and the address are offered; the page follows the state', async () => {
  const rig = await wizard({ query: '?step=2', state: appState({ mdnsAvailable: false }) });
  const unfound = "Phones can't find this computer on this Wi-Fi by themselves. Scan the code, or enter the address below on your phone.";
  // mdnsAvailable → the status line, a spinner in it
  const cases = [[false, unfound, false], [true, 'Looking for your phone on this Wi-Fi…', true], [false, unfound, false]];
  for (const [mdnsAvailable, line, spinning] of cases) {
    await rig.pushState(appState({ mdnsAvailable }));
    assert.equal(await rig.text('.status > :last-child'), line, `mdnsAvailable ${mdnsAvailable}`);
    assert.equal(await rig.page.locator('.status .spin').count(), spinning ? 1 : 0);
    if (!mdnsAvailable) assert.doesNotMatch((await rig.view()).body, /Looking for/);
    // The ways that work without discovery stay.
    assert.equal(await rig.page.locator('.qr > svg#qr1').count(), 1);
    assert.equal(await rig.text('.manual'), "Can't find it? On the phone, enter 192.168.1.10 port 47321");
  }
  assert.deepEqual(rig.errors, []);
  await rig.close();
});

test('step 2 while no node listens: the start error stands in place of the QR code and the search', async () => {
  const failed = appState({
    menu: 'error', listenPort: 0, peerId: '',
    error: errorInfo({
      code: '', title: 'Something went wrong', icon: 'error',
      sub: 'store the new device key in keychain:app.orbilune.desktop: Keychain write failed (3): there is no default keyring',
      fixes: ['Check both devices are on the same Wi-Fi', 'Reopen Orbilune on the phone', 'Try again'],
    }),
  });
  failed.error.detail = failed.error.sub;
  const pair = { url: 'orbilune://pair?h=192.168.1.10&p=0&k=', qrSvg: QR('qr0'), ip: '192.168.1.10', port: 0, peerId: '', computerName: 'Studio' };
  const rig = await wizard({ query: '?step=2', state: failed, pair });
  const body = (await rig.view()).body;
  assert.equal(await rig.page.locator('#qr0, .qr .spin, .manual').count(), 0);
  assert.equal(await rig.page.locator('.qr.off .ic').count(), 1);
  assert.equal(await rig.text('.status.fail b'), 'Something went wrong');
  assert.equal(await rig.text('.status.fail .sub'), failed.error.sub);
  assert.doesNotMatch(body, /Looking for your phone/);
  assert.doesNotMatch(body, /port 0|p=0/);

  // Once the error was dismissed the page still offers no code; it says where to try again.
  await rig.pushState(appState({ listenPort: 0, peerId: '' }));
  await rig.settle();
  assert.equal(await rig.page.locator('#qr0, .fixes').count(), 0);
  assert.equal(await rig.text('.status.fail b'), "Orbilune isn't listening for phones");
  assert.equal(await rig.text('.status.fail .sub'), 'Once the cause is fixed, click the Orbilune icon in the tray and choose Try again.');
  assert.doesNotMatch((await rig.view()).body, /Get Orbilune|Scan with|pick this/);

  // The port that ORBILUNE_PORT asked for is taken: its own words and steps, no invitation to pair.
  const taken = errorInfo({
    code: 'E-LISTEN', title: 'Another program is using port 45123', icon: 'lan',
    sub: "ORBILUNE_PORT asks for that port, so phones can't connect to this computer.",
    fixes: ["Quit the program that holds port 45123 (ss -ltnp 'sport = :45123' names it), then Try again",
      'Or unset ORBILUNE_PORT and reopen Orbilune: it then picks a free port'],
    detail: 'port 45123: Address already in use',
  });
  await rig.pushState(appState({ menu: 'error', listenPort: 0, peerId: '', error: taken }));
  await rig.settle();
  assert.equal(await rig.text('.status.fail b'), taken.title);
  assert.equal(await rig.text('.status.fail .sub'), taken.sub);
  assert.deepEqual(await rig.page.locator('.fixes li').allInnerTexts(), taken.fixes);
  assert.equal(await rig.page.locator('.qr.off .ic').innerText(), 'lan');
  assert.doesNotMatch((await rig.view()).body, /Get Orbilune|Scan with|pick this|Wi-Fi/);
  await rig.close();
});

test('when a subscription fails the static page stays and its buttons act on step 1', async () => {
  for (const [button, want] of [['#next', 'Step 2 of 5'], ['#back', 'Step 1 of 5']]) {
    const rig = await wizard({ listenFail: ['app_state'], query: '?step=4' });
    assert.deepEqual(await rig.view(), { label: 'Step 1 of 5', back: 'Cancel', next: 'Get started', disabled: false, lit: 1, body: '' });
    await rig.click(button);
    assert.equal((await rig.view()).label, want);
    if (button === '#back') assert.deepEqual(await rig.args('close_window'), [{ label: 'setup' }]);
    await rig.close();
  }
});

test('a hostile text in every state and pairing field renders literally and injects nothing', async () => {
  const st = hostileState('request', NOW);
  const pair = { url: HOSTILE, qrSvg: QR('qr1'), ip: HOSTILE, port: 47321, peerId: HOSTILE, computerName: HOSTILE };
  const rig = await wizard({ query: '?step=2', state: st, pair });
  const views = [[2, st], [3, st], [3, { ...st, accepted: true }], [4, { ...st, menu: 'live' }], [5, st], [5, { ...st, recents: [] }]];
  for (const [step, s] of views) {
    await rig.goStep(step);
    await rig.pushState(s);
    assert.equal(await rig.page.locator('#body img, #pw').count(), 0, `step ${step}`);
    const text = await rig.page.textContent('#body');
    if (step !== 4) assert.ok(text.includes(HOSTILE), `step ${step}: ${text}`);
  }
  assert.equal(await rig.page.evaluate(() => window.__pwned), undefined);
  await rig.close();

  // The start error shown in place of the code, hostile in every text and its icon.
  const down = await wizard({ query: '?step=2', state: hostileState('error', NOW), pair: { ...pair, port: 0 } });
  assert.equal(await down.page.locator('#body img, #pw, #qr1').count(), 0);
  assert.ok((await down.page.textContent('.status.fail')).includes(HOSTILE));
  assert.equal(await down.text('.qr.off .ic'), 'error');
  assert.equal(await down.page.evaluate(() => window.__pwned), undefined);
  await down.close();
});

test('a small HiDPI display (800 × 450 points): in the room the work area leaves, pictures stay square and nothing is cut', async () => {
  const rig = await wizard({ viewport: { width: 560, height: 418 }, scale: 2, state: request() });
  for (const step of [1, 2, 3, 4, 5]) {
    await rig.goStep(step);
    const got = await rig.page.evaluate(() => {
      const box = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
      const body = document.getElementById('body');
      // Scrolled to its end, the body shows its last part whole.
      body.scrollTop = body.scrollHeight;
      const last = body.lastElementChild.getBoundingClientRect();
      const b = body.getBoundingClientRect();
      return {
        squares: [...document.querySelectorAll('.hero-icon, .qr, .promise .box, .n')].map(box),
        buttons: ['back', 'next'].map((id) => box(document.getElementById(id))),
        lastInside: last.bottom <= b.bottom + 0.5 && last.top >= b.top - 0.5,
        view: [innerWidth, innerHeight],
      };
    });
    for (const [, , w, h] of got.squares) assert.ok(Math.abs(w - h) < 0.5, `step ${step}: a square picture drawn ${w} × ${h}`);
    for (const [l, t, w, h] of got.buttons) {
      assert.ok(l >= 0 && t >= 0 && l + w <= got.view[0] && t + h <= got.view[1], `step ${step}: a button at ${[l, t, w, h]}`);
    }
    assert.ok(got.lastInside, `step ${step}: the body's end cannot be reached`);
    const shots = process.env.ORBILUNE_PAGE_SHOTS;
    if (shots) await rig.page.screenshot({ path: `${shots}/setup-800x450-step${step}.png` });
  }
  await rig.close();
});
