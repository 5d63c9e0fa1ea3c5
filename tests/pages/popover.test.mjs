import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, NOW } from './rig.mjs';
import { defaultSettings, appState, peer, recent, stats, screenView, errorInfo, HOSTILE, hostileState, hostileSettings } from './fixtures.mjs';
import { popoverScenes as S } from './scenes.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

function popover(opts = {}) {
  return openPage(browser, 'popover.html', { platform: 'mac', settings: defaultSettings(), state: S.idle, ...opts });
}
const panelText = (rig) => rig.page.evaluate(() => document.getElementById('panel').innerText.replace(/\s+/g, ' ').trim());
const panelHtml = (rig) => rig.page.evaluate(() => document.getElementById('panel').innerHTML);
const acts = async (rig) => (await rig.actions()).map((c) => [c.cmd, c.args]);

describe('views', () => {
  // Icon ligatures are part of the text, so this also checks which icon each line carries.
  const views = [
    ['mac', 'idle', S.idle, defaultSettings(), "cast Orbilune Discoverable on this Wi-Fi Recent phones smartphone Pixel 8 20 min ago Connect smartphone Ana's Galaxy Yesterday · SM-S921B Connect smartphone Work phone 1 week ago · Fairphone 5 Connect add_circle Pair a new phone… settings Settings… Ctrl+, power_settings_new Quit Orbilune Ctrl+Q"],
    ['windows', 'idle', S.idle, defaultSettings(), "cast Orbilune Discoverable on this Wi-Fi Recent phones smartphone Pixel 8 20 min ago Connect smartphone Ana's Galaxy Yesterday · SM-S921B Connect smartphone Work phone 1 week ago · Fairphone 5 Connect add_circle Pair a new phone… settings Settings… Ctrl+, power_settings_new Exit Orbilune"],
    ['mac', 'idle, hidden, no phones', S['idle-empty'], defaultSettings(), 'cast Orbilune Hidden from new phones Recent phones No phones yet. Pair one to connect in one click next time. add_circle Pair a new phone… settings Settings… Ctrl+, power_settings_new Quit Orbilune Ctrl+Q'],
    ['mac', 'unknown menu word', appState({ menu: 'paused' }), defaultSettings(), 'cast Orbilune Discoverable on this Wi-Fi Recent phones No phones yet. Pair one to connect in one click next time. add_circle Pair a new phone… settings Settings… Ctrl+, power_settings_new Quit Orbilune Ctrl+Q'],
    // No node listens (its start error was dismissed): no phone can pair or connect.
    ['mac', 'idle, nothing listening', appState({ listenPort: 0, peerId: '' }), defaultSettings(), "cast Orbilune Can't take connections Recent phones This computer can't take connections, so no phone can pair or connect. Try again add_circle Pair a new phone… settings Settings… Ctrl+, power_settings_new Quit Orbilune Ctrl+Q"],
    ['windows', 'idle, demo without a port', appState({ listenPort: 0, demo: true, recents: [] }), defaultSettings(), 'cast Orbilune Discoverable on this Wi-Fi Recent phones No phones yet. Pair one to connect in one click next time. add_circle Pair a new phone… settings Settings… Ctrl+, power_settings_new Exit Orbilune'],
    ['mac', 'request', S.request, defaultSettings(), 'Connection request Pixel 8 wants to mirror to this computer Check this code matches the one on your phone. 482 915 check_box Trust this phone timer Expires in 0:47 Decline Accept'],
    ['windows', 'request, no peer or code, trust off by default', appState({ menu: 'request', expiresAtMs: null }), defaultSettings({ trustDefault: false }), 'Connection request A phone wants to mirror to this PC Check this code matches the one on your phone. ––– ––– check_box_outline_blank Trust this phone timer Expires in 0:00 Decline Accept'],
    ['mac', 'request accepted', S['request-accepted'], defaultSettings(), 'Connection request Pixel 8 wants to mirror to this computer Check this code matches the one on your phone. 482 915 check_box Trust this phone timer Expires in 0:31 Waiting for Pixel 8 to confirm…'],
    ['mac', 'request from a new device with a trusted name, trust off for it', S['request-new-device'], defaultSettings(), "Connection request A new device named Pixel 8 wants to mirror to this computer warning It isn't the phone you trusted by that name. Accept only if this new device is yours. Check this code matches the one on your phone. 482 915 check_box_outline_blank Trust this phone timer Expires in 0:47 Decline Accept"],
    ['mac', 'connecting', S.connecting, defaultSettings(), "Connecting smartphone Connecting to Pixel 8… Open Orbilune on your phone if it doesn't answer. close Cancel"],
    ['mac', 'connecting, consent pending, no peer', appState({ menu: 'connecting', consentPending: true }), defaultSettings(), 'Connecting smartphone Connecting to your phone… Tap Start now on your phone to share its screen. close Cancel'],
    ['mac', 'reconnecting', S.reconnecting, defaultSettings(), 'Reconnecting smartphone Reconnecting to Pixel 8… Wi-Fi dropped. Trying again for up to 30 seconds. stop_circle Stop mirroring'],
    ['mac', 'live', S.live, defaultSettings({ audio: true }), 'Mirroring 12:34 smartphone Pixel 8 Remote control · Accessibility 12 ms Latency 60 FPS 1080p Quality 81% Battery picture_in_picture Show window volume_up Audio on mobile_off Turn screen off photo_camera Screenshot stop_circle Stop mirroring'],
    ['mac', 'live, notice, no control, dim', S['live-notice'], defaultSettings(), 'Mirroring 01:05 smartphone Pixel 8 View only · control is off — Latency 60 FPS 1080p Quality 9% Battery volume_off Sound is not shared Allow audio capture on the phone to hear it here. picture_in_picture Show window volume_off Audio off brightness_low Dim phone photo_camera Screenshot Turn on USB or Wireless debugging for true screen-off stop_circle Stop mirroring'],
    ['mac', 'live, zero figures, screen off, no stats setting', appState({ menu: 'live', elapsedStartMs: NOW - 3725e3, stats: stats({ latency_ms: 0, fps: 0, battery_pct: 0, quality: '' }), screen: screenView({ available: true, off: true }) }), defaultSettings(), 'Mirroring 1:02:05 smartphone Phone Checking remote control… <1 ms Latency — FPS — Quality 0% Battery picture_in_picture Show window volume_off Audio off mobile_off Screen off photo_camera Screenshot The phone\'s screen is off. Mirroring and control keep working. stop_circle Stop mirroring'],
    ['mac', 'live, stats hidden, screen error', appState({ menu: 'live', peer: peer(), stats: stats(), screen: screenView({ available: true, error: 'adb: device unauthorized' }) }), defaultSettings({ showStats: false }), 'Mirroring 00:00 smartphone Pixel 8 Checking remote control… picture_in_picture Show window volume_off Audio off mobile_off Turn screen off photo_camera Screenshot adb: device unauthorized stop_circle Stop mirroring'],
    ['mac', 'live, no stats yet', appState({ menu: 'live', stats: null, control: { backend: 'a', enabled: false, known: false } }), defaultSettings(), 'Mirroring 00:00 smartphone Phone Checking remote control… — Latency — FPS — Quality — Battery picture_in_picture Show window volume_off Audio off brightness_low Dim phone photo_camera Screenshot Turn on USB or Wireless debugging for true screen-off stop_circle Stop mirroring'],
    ['mac', 'error', S.error, defaultSettings(), "wifi_off Can't reach Pixel 8 The phone did not answer on this network. Things to check 1 Check both devices are on the same Wi-Fi 2 Open Orbilune on your phone Help Try again close Dismiss"],
    ['mac', 'error without details', appState({ menu: 'error' }), defaultSettings(), 'error Something went wrong Help Try again close Dismiss'],
  ];
  for (const look of ['mac', 'windows']) {
    test(`texts of each view, ${look} look`, async () => {
      const rig = await popover({ platform: look });
      for (const [l, name, state, settings, want] of views) {
        if (l !== look) continue;
        await rig.pushSettings(settings);
        await rig.page.clock.setSystemTime(NOW);
        await rig.emit('app_state', state);
        assert.equal(await panelText(rig), want, name);
        // Drawn in place over the previous view, the panel is what a fresh draw gives.
        const inPlace = await panelHtml(rig);
        await rig.page.evaluate(() => document.getElementById('panel').replaceChildren());
        await rig.focus(true);
        await rig.settle();
        assert.equal(await panelHtml(rig), inPlace, name);
      }
      assert.deepEqual(rig.errors, []);
      await rig.close();
    });
  }

  test('without discovery the header claims nothing, and the switch keeps the setting', async () => {
    // discoverable, mdnsAvailable → header line, switch on
    const cases = [
      [true, true, 'Discoverable on this Wi-Fi', true],
      [true, false, "Can't be found on this Wi-Fi · pair by QR code or address", true],
      [false, false, 'Hidden from new phones', false],
      [false, true, 'Hidden from new phones', false],
    ];
    const rig = await popover();
    for (const [discoverable, mdnsAvailable, line, on] of cases) {
      const label = JSON.stringify({ discoverable, mdnsAvailable });
      await rig.pushState(appState({ discoverable, mdnsAvailable }));
      assert.equal(await rig.text('.head .sub'), line, label);
      assert.doesNotMatch(await panelText(rig), mdnsAvailable ? /Can't be found/ : /Discoverable on/, label);
      const sw = rig.page.locator('[data-act="disc"]');
      assert.equal(await sw.getAttribute('aria-checked'), String(on), label);
      assert.equal(await sw.evaluate((e) => e.classList.contains('on')), on, label);
    }
    // The switch still turns the setting off while nothing can be advertised.
    await rig.pushState(appState({ mdnsAvailable: false }));
    await rig.page.click('[data-act="disc"]');
    await rig.settle();
    assert.deepEqual((await acts(rig)).at(-1), ['set_discoverable', { on: false }]);
    assert.deepEqual(rig.errors, []);
    await rig.close();
  });

  test("shortcut labels name the host's keys; the look decides only the quit row", async () => {
    // look, host → labels of the menu rows
    const cases = [
      ['mac', 'mac', ['⌘,', '⌘Q']],
      ['mac', 'linux', ['Ctrl+,', 'Ctrl+Q']],
      ['windows', 'mac', ['Ctrl+,']],
      ['windows', 'linux', ['Ctrl+,']],
    ];
    for (const [platform, host, want] of cases) {
      const rig = await popover({ platform, host });
      assert.deepEqual(await rig.page.locator('#panel .kbd').allInnerTexts(), want, `${platform} look on ${host}`);
      await rig.close();
    }
  });

  test('only the first four recent phones are listed', async () => {
    const recents = [1, 2, 3, 4, 5].map((i) => recent({ id: 'id' + i, name: 'Phone ' + i, model: 'Phone ' + i, last_used: NOW - i * 24 * 3600e3 }));
    const rig = await popover({ state: appState({ recents }) });
    assert.deepEqual(await rig.page.locator('[data-act="connect"]').evaluateAll((b) => b.map((x) => x.dataset.id)), ['id1', 'id2', 'id3', 'id4']);
    assert.match(await panelText(rig), /Phone 1 Yesterday Connect .* Phone 4 4 days ago Connect/);
    await rig.close();
  });

  test('filled check boxes and the states of the tiles are drawn', async () => {
    const rig = await popover({ state: S.request, settings: defaultSettings({ dim: true }) });
    assert.equal(await rig.page.locator('[data-act="trust"] .ic').getAttribute('class'), 'ic fill');
    await rig.pushState(appState({ menu: 'live', screen: screenView() }));
    assert.equal(await rig.page.locator('[data-act="dim"]').getAttribute('class'), 'tile on');
    await rig.pushState(appState({ menu: 'live', screen: screenView({ available: true, off: true, busy: true }) }));
    const tile = rig.page.locator('[data-act="screen"]');
    assert.equal(await tile.getAttribute('class'), 'tile on busy');
    assert.equal(await tile.evaluate((e) => getComputedStyle(e).opacity), '0.6');
    await rig.close();
  });

  test('no snapshot: the panel stays empty until the first push', async () => {
    const rig = await popover({ state: null });
    assert.equal(await rig.page.evaluate(() => document.getElementById('panel').innerHTML), '');
    await rig.pushState(S.connecting);
    assert.match(await panelText(rig), /^Connecting/);
    await rig.close();
  });
});

describe('pointer', () => {
  // The pointer rests where it was when the popover hid; shown again with the
  // pointer elsewhere, no row may look hovered until the pointer moves here.
  test('rows light up on hover only once the pointer moved in the shown popover', async () => {
    const rig = await popover();
    const row = rig.page.locator('[data-act="settings"]');
    const bg = () => row.evaluate((e) => getComputedStyle(e).backgroundColor);
    const plain = await bg();
    const box = await row.boundingBox();
    await rig.page.mouse.move(box.x + 20, box.y + box.height / 2);
    await rig.settle();
    const lit = await bg();
    assert.notEqual(lit, plain, 'a hovered row lights up');
    // Hidden and shown again: the page still holds that hover, the pointer is elsewhere.
    await rig.focus(false);
    await rig.focus(true);
    await rig.settle();
    assert.equal(await row.evaluate((e) => e.matches(':hover')), true, 'the page keeps its last hover');
    assert.equal(await bg(), plain, 'but the row is not drawn hovered');
    await rig.page.mouse.move(box.x + 24, box.y + box.height / 2);
    await rig.settle();
    assert.equal(await bg(), lit, 'a move brings the hover back');
    await rig.close();
  });

  test("the Discoverable tooltip is the page's own and stays inside the panel", async () => {
    for (const platform of ['mac', 'windows']) {
      const rig = await popover({ platform });
      const sw = rig.page.locator('[data-act="disc"]');
      assert.equal(await sw.getAttribute('title'), null, 'no native tooltip, which the page cannot keep inside');
      assert.equal(await sw.getAttribute('aria-label'), 'Discoverable');
      const b = await sw.boundingBox();
      await rig.page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
      // The tooltip fades in on the compositor's clock, not the paused page clock.
      const opacity = () => sw.evaluate((e) => getComputedStyle(e, '::after').opacity);
      for (let i = 0; i < 100 && (await opacity()) !== '1'; i++) await new Promise((r) => setTimeout(r, 50));
      const tip = await sw.evaluate((e) => {
        const st = getComputedStyle(e, '::after');
        const r = e.getBoundingClientRect();
        const w = parseFloat(st.width), h = parseFloat(st.height);
        return { text: st.content, opacity: st.opacity, right: r.right, left: r.right - w, bottom: r.bottom + 6 + h };
      });
      const panel = await rig.page.locator('#panel').boundingBox();
      assert.equal(tip.text, '"Discoverable"', platform);
      assert.equal(tip.opacity, '1', platform);
      assert.ok(tip.left >= panel.x && tip.right <= panel.x + panel.width, `${platform}: ${JSON.stringify({ tip, panel })}`);
      assert.ok(tip.bottom <= panel.y + panel.height, platform);
      await rig.close();
    }
  });
});

describe('commands', () => {
  // state, settings, element, command sent
  const clicks = [
    [S.idle, {}, '[data-act="disc"]', [['set_discoverable', { on: false }]]],
    [S['idle-empty'], {}, '[data-act="disc"]', [['set_discoverable', { on: true }]]],
    [S.idle, {}, '[data-id="p2"]', [['connect', { peerId: 'p2' }]]],
    [S.idle, {}, '[data-act="pair"] span', [['open_setup', { step: 2 }]]],
    [S.idle, {}, '[data-act="settings"]', [['open_settings', {}]]],
    [S.idle, {}, '[data-act="quit"]', [['quit', {}]]],
    [S.request, {}, '[data-act="decline"]', [['decline_pair', {}]]],
    [S.request, {}, '[data-act="accept"]', [['accept_pair', { trust: true }]]],
    [S.request, { trustDefault: false }, '[data-act="accept"]', [['accept_pair', { trust: false }]]],
    [S['request-new-device'], {}, '[data-act="accept"]', [['accept_pair', { trust: false }]]],
    [S.connecting, {}, '[data-act="stop"]', [['stop_session', {}]]],
    [S.reconnecting, {}, '[data-act="stop"]', [['stop_session', {}]]],
    [S.live, {}, '[data-act="stop"]', [['stop_session', {}]]],
    [S.live, {}, '[data-act="show"]', [['show_mirror', {}]]],
    [S.live, {}, '[data-act="audio"]', [['set_setting', { key: 'audio', value: true }]]],
    [S.live, { audio: true }, '[data-act="audio"]', [['set_setting', { key: 'audio', value: false }]]],
    [S['live-notice'], { dim: true }, '[data-act="dim"]', [['set_setting', { key: 'dim', value: false }]]],
    [S.live, {}, '[data-act="screen"]', [['set_screen_off', { off: true }]]],
    [appState({ menu: 'live', screen: screenView({ available: true, off: true }) }), {}, '[data-act="screen"]', [['set_screen_off', { off: false }]]],
    [appState({ menu: 'live', screen: screenView({ available: true, busy: true }) }), {}, '[data-act="screen"]', []],
    [S.live, {}, '[data-act="shot"]', [['mirror_action', { action: 'screenshot' }]]],
    [S.error, {}, '[data-act="retry"]', [['retry', {}]]],
    [appState({ listenPort: 0 }), {}, '[data-act="retry"]', [['retry', {}]]],
    [S.error, {}, '[data-act="dismiss"]', [['dismiss_error', {}]]],
    [S.error, {}, '[data-act="help"]', [['open_setup', { step: 2 }]]],
    [S.live, {}, '.stats', []],
  ];
  test('each clickable element sends its command', async () => {
    const rig = await popover();
    for (const [state, over, sel, want] of clicks) {
      await rig.pushSettings(defaultSettings(over));
      await rig.pushState(state);
      await rig.clearCalls();
      await rig.page.click(sel);
      await rig.settle();
      assert.deepEqual((await acts(rig)).map(([c, a]) => [c, a ?? {}]), want, `${state.menu} ${sel}`);
    }
    await rig.close();
  });

  test('audio and dim tiles redraw from the reply, or unchanged after a refusal', async () => {
    const rig = await popover({ state: S['live-notice'] });
    await rig.page.click('[data-act="audio"]');
    await rig.settle();
    assert.match(await panelText(rig), /volume_up Audio on/);
    await rig.reject('set_setting', 'unknown setting or bad value: dim');
    await rig.page.click('[data-act="dim"]');
    await rig.settle();
    assert.equal(await rig.page.locator('[data-act="dim"]').getAttribute('class'), 'tile');
    assert.deepEqual((await rig.calls('log_ui')).map((c) => c.args.level), ['warn']);
    await rig.close();
  });

  test('the trust box flips, and every push of an unanswered request resets it', async () => {
    const rig = await popover({ state: S.request });
    const box = () => rig.page.locator('[data-act="trust"] .ic').innerText();
    assert.equal(await box(), 'check_box');
    await rig.page.click('[data-act="trust"]');
    await rig.settle();
    assert.equal(await box(), 'check_box_outline_blank');
    // A settings push keeps the choice.
    await rig.pushSettings(defaultSettings({ style: 'Soft' }));
    assert.equal(await box(), 'check_box_outline_blank');
    await rig.page.click('[data-act="accept"]');
    await rig.settle();
    assert.deepEqual((await rig.calls('accept_pair')).map((c) => c.args), [{ trust: false }]);
    // Any state push with the request still unanswered brings the default back.
    await rig.pushState({ ...S.request, expiresAtMs: NOW + 30e3 });
    assert.equal(await box(), 'check_box');
    // Once accepted, pushes leave the box alone.
    await rig.page.click('[data-act="trust"]');
    await rig.settle();
    await rig.pushState(S['request-accepted']);
    assert.equal(await box(), 'check_box_outline_blank');
    await rig.close();
  });

  test('keys: Escape, Enter on a request, ⌘ shortcuts only on a Mac host', async () => {
    // host, state, key → commands
    const cases = [
      ['linux', S.idle, 'Escape', [['hide_popover', {}]]],
      ['linux', S.request, 'Enter', [['accept_pair', { trust: true }]]],
      ['linux', S['request-accepted'], 'Enter', []],
      ['linux', S.idle, 'Enter', []],
      ['linux', S.live, 'Enter', []],
      ['mac', S.idle, 'Meta+Comma', [['open_settings', {}]]],
      ['mac', S.idle, 'Meta+q', [['quit', {}]]],
      ['mac', S.idle, 'Meta+Shift+Q', [['quit', {}]]],
      ['mac', S.idle, 'Control+Comma', []],
      ['linux', S.idle, 'Meta+q', []],
      ['linux', S.idle, 'Control+Comma', [['open_settings', {}]]],
      ['linux', S.idle, 'Control+w', [['window|hide', {}]]],
    ];
    for (const host of ['linux', 'mac']) {
      const rig = await popover({ host });
      for (const [h, state, key, want] of cases) {
        if (h !== host) continue;
        await rig.pushState(state);
        await rig.clearCalls();
        await rig.page.keyboard.press(key);
        await rig.settle();
        assert.deepEqual((await acts(rig)).map(([c, a]) => [c, a ?? {}]), want, `${key} on ${host} in ${state.menu}`);
      }
      await rig.close();
    }
  });

  test('Enter on a focused button answers once, through the button', async () => {
    const rig = await popover({ state: S.request });
    await rig.page.focus('[data-act="decline"]');
    await rig.page.keyboard.press('Enter');
    await rig.settle();
    assert.deepEqual(await acts(rig), [['decline_pair', {}]]);
    await rig.close();
  });
});

describe('presses across state pushes', () => {
  // While live the native side pushes about once a second, each with new figures; a
  // press whose release comes after such pushes must still act on what was pressed.
  const live = (i) => ({ ...S.live, stats: stats({ latency_ms: 12 + i, battery_pct: 81 - i }) });
  const liveDim = (i) => ({ ...S['live-notice'], stats: stats({ latency_ms: 30 + i, fps: 58 + i }), notice: i === 2 ? null : S['live-notice'].notice });
  const request = () => S.request;
  // view at the i-th push, element, how it is pressed → commands
  const cases = [
    [live, '[data-act="stop"]', 'mouse', [['stop_session', {}]]],
    [live, '[data-act="show"]', 'mouse', [['show_mirror', {}]]],
    [live, '[data-act="audio"]', 'mouse', [['set_setting', { key: 'audio', value: true }]]],
    [live, '[data-act="screen"]', 'mouse', [['set_screen_off', { off: true }]]],
    [live, '[data-act="shot"]', 'mouse', [['mirror_action', { action: 'screenshot' }]]],
    [liveDim, '[data-act="dim"]', 'mouse', [['set_setting', { key: 'dim', value: true }]]],
    [request, '[data-act="accept"]', 'mouse', [['accept_pair', { trust: true }]]],
    [request, '[data-act="decline"]', 'mouse', [['decline_pair', {}]]],
    [live, '[data-act="stop"]', 'Space', [['stop_session', {}]]],
    [request, '[data-act="accept"]', 'Space', [['accept_pair', { trust: true }]]],
  ];
  test('the press lands, by mouse and by a held Space', async () => {
    const rig = await popover();
    const got = [];
    for (const [view, sel, how] of cases) {
      await rig.pushState(view(0));
      await rig.clearCalls();
      if (how === 'mouse') {
        const box = await rig.page.locator(sel).boundingBox();
        await rig.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await rig.page.mouse.down();
      } else {
        await rig.page.focus(sel);
        await rig.page.keyboard.down(how);
      }
      for (let i = 1; i <= 3; i++) {
        await rig.tick(1000);
        await rig.pushState(view(i));
      }
      if (how === 'mouse') await rig.page.mouse.up();
      else await rig.page.keyboard.up(how);
      await rig.settle();
      got.push(`${how} on ${sel} in ${view(0).menu}: ${JSON.stringify((await acts(rig)).map(([c, a]) => [c, a ?? {}]))}`);
      await rig.page.mouse.move(0, 0);
    }
    assert.deepEqual(got, cases.map(([view, sel, how, want]) => `${how} on ${sel} in ${view(0).menu}: ${JSON.stringify(want)}`));
    assert.deepEqual(rig.errors, []);
    await rig.close();
  });
});

describe('toast', () => {
  test('shown only once the screenshot command returned; hidden 1.8 s after the last one', async () => {
    const rig = await popover({ state: S.live });
    const shown = () => rig.page.evaluate(() => [document.getElementById('toast').classList.contains('show'), document.getElementById('toast').textContent]);
    await rig.hold('mirror_action');
    await rig.page.click('[data-act="shot"]');
    await rig.settle();
    assert.deepEqual(await shown(), [false, '']);
    await rig.release('mirror_action', null);
    await rig.settle();
    assert.deepEqual(await shown(), [true, 'Screenshot saved to Desktop']);
    await rig.tick(1000);
    await rig.page.click('[data-act="shot"]');
    await rig.settle();
    await rig.tick(1000);
    assert.equal((await shown())[0], true, 'a second toast restarts the time');
    await rig.tick(800);
    assert.equal((await shown())[0], false);
    // A failed command shows nothing and is logged.
    await rig.reject('mirror_action', 'no mirror window');
    await rig.page.click('[data-act="shot"]');
    await rig.settle();
    assert.equal((await shown())[0], false);
    await rig.untilCalls('log_ui', 1);
    assert.deepEqual((await rig.calls('log_ui')).map((c) => c.args.msg), ['/popover.html: no mirror window']);
    await rig.close();
  });
});

describe('height and timers', () => {
  test('height reports follow rewrites; focus always rewrites', async () => {
    const rig = await popover({ state: S.idle });
    const reports = async () => (await rig.calls('popover_resize')).map((c) => c.args.height);
    const panelH = () => rig.page.evaluate(() => Math.ceil(document.getElementById('panel').getBoundingClientRect().height));
    const first = await reports();
    assert.ok(first.length >= 1);
    assert.equal(first.at(-1), await panelH());
    await rig.clearCalls();
    const marker = await rig.page.evaluate(() => { document.querySelector('#panel > *').dataset.mark = '1'; });
    // The same markup again: no rewrite and no report.
    await rig.pushState(S.idle);
    assert.deepEqual(await reports(), []);
    assert.equal(await rig.page.locator('[data-mark]').count(), 1, marker);
    await rig.focus(false);
    await rig.settle();
    assert.deepEqual(await reports(), []);
    await rig.focus(true);
    await rig.settle();
    assert.equal(await rig.page.locator('[data-mark]').count(), 0);
    assert.deepEqual(await reports(), [await panelH()]);
    await rig.clearCalls();
    await rig.pushState(S.error);
    assert.deepEqual(await reports(), [await panelH()]);
    await rig.close();
  });

  test('the signal offset shadow is kept inside the window on a Mac host', async () => {
    const rig = await popover({ host: 'mac', settings: defaultSettings({ style: 'Signal' }), state: S.connecting });
    await rig.clearCalls();
    await rig.pushSettings(defaultSettings({ style: 'Signal', appearance: 'Dark' }));
    const got = await rig.page.evaluate(() => {
      const p = document.getElementById('panel');
      return [Math.ceil(p.getBoundingClientRect().height + 5), p.getBoundingClientRect().width];
    });
    assert.deepEqual((await rig.calls('popover_resize')).map((c) => c.args.height).at(-1), got[0]);
    assert.equal(got[1], 335);
    await rig.close();
  });

  test('panel width per look and host', async () => {
    // look, host, style → panel width, panel corner radius
    const cases = [
      ['mac', 'mac', 'Native', 340, '12px'],
      ['windows', 'mac', 'Native', 360, '8px'],
      ['mac', 'mac', 'Soft', 340, '22px'],
      ['mac', 'linux', 'Signal', 340, '0px'],
      ['windows', 'linux', 'Native', 360, '0px'],
    ];
    for (const [platform, host, style, w, r] of cases) {
      const rig = await popover({ platform, host, settings: defaultSettings({ style }) });
      const got = await rig.page.evaluate(() => {
        const cs = getComputedStyle(document.getElementById('panel'));
        return [parseFloat(cs.width), cs.borderTopLeftRadius];
      });
      assert.deepEqual(got, [w, r], `${platform}/${host}/${style}`);
      await rig.close();
    }
  });

  test('the 500 ms timer updates only the elapsed time and the countdown', async () => {
    const rig = await popover({ state: S.live });
    const panelNode = await rig.page.evaluateHandle(() => document.querySelector('#panel > .body'));
    assert.equal(await rig.text('#elapsed'), '12:34');
    await rig.tick(1000);
    assert.equal(await rig.text('#elapsed'), '12:35');
    await rig.tick(3600e3);
    assert.equal(await rig.text('#elapsed'), '1:12:35');
    assert.equal(await panelNode.evaluate((n) => n.isConnected), true, 'the panel was not rewritten');
    await rig.pushState({ ...S.request, expiresAtMs: await rig.page.evaluate(() => Date.now() + 2500) });
    assert.equal(await rig.text('#expires'), '0:03');
    await rig.tick(1000);
    assert.equal(await rig.text('#expires'), '0:02');
    await rig.tick(3000);
    assert.equal(await rig.text('#expires'), '0:00');
    await rig.close();
  });
});

describe('hostile texts', () => {
  for (const menu of ['idle', 'request', 'request-accepted', 'connecting', 'reconnecting', 'live', 'error']) {
    test(`${menu}: every text shown literally, nothing injected`, async () => {
      const state = hostileState(menu === 'request-accepted' ? 'request' : menu, NOW);
      if (menu === 'request-accepted') state.accepted = true;
      if (menu === 'live') state.control = { backend: HOSTILE, enabled: false, known: true };
      const rig = await popover({ state, settings: hostileSettings() });
      const got = await rig.page.evaluate(() => ({
        pwned: window.__pwned, injected: document.querySelectorAll('#panel img, #panel b, #pw').length,
        text: document.getElementById('panel').innerText,
      }));
      assert.equal(got.pwned, undefined);
      assert.equal(got.injected, 0);
      const shown = got.text.split(HOSTILE).length - 1;
      const want = { idle: 2, request: 2, 'request-accepted': 3, connecting: 1, reconnecting: 1, live: 5, error: 4 }[menu];
      assert.equal(shown, want, got.text);
      if (menu === 'idle') {
        assert.match(got.text, /Just now|Today|min ago/);
        assert.ok(got.text.includes(' · ' + HOSTILE + '!'));
        await rig.page.click('[data-act="connect"]');
        await rig.settle();
        assert.deepEqual((await rig.calls('connect')).map((c) => c.args.peerId), [HOSTILE]);
      }
      if (menu === 'error' || menu === 'live') {
        // The icon name from the state is not a ligature name, so the fallback icon is drawn.
        assert.ok(got.text.includes(menu === 'error' ? 'error' : 'warning'));
      }
      assert.deepEqual(rig.errors, []);
      await rig.close();
    });
  }
});
