// The words each page shows in its states: on a Linux host the computer is not
// a Mac and has no menu bar; the Windows look keeps its own words.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, NOW } from './rig.mjs';
import { defaultSettings, appState, peer, recent } from './fixtures.mjs';
import { popoverScenes } from './scenes.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const MAC_WORDS = /\bmac(os)?\b|menu[ -]?bar/i;
const PAIR = { url: 'orbilune://pair?h=192.168.1.10&p=47321&k=abcdefghijkl', qrSvg: '', ip: '192.168.1.10', port: 47321, peerId: 'abcdefghijkl', computerName: 'Studio' };
const live = (over = {}) => appState({ menu: 'live', peer: peer(), trusted: true, elapsedStartMs: NOW, ...over });

// What a user can read: the rendered text, plus tooltips and labels.
const readable = (rig) => rig.page.evaluate(() => {
  const attrs = [...document.querySelectorAll('[title],[aria-label],[placeholder],[alt]')]
    .flatMap((e) => ['title', 'aria-label', 'placeholder', 'alt'].map((a) => e.getAttribute(a)).filter(Boolean));
  return [document.title, document.body.innerText, ...attrs].join('\n');
});

// Each page with a way to walk its states; `visit(rig, look)` yields [state name, text].
const PAGES = {
  async *popover(rig) {
    for (const [name, st] of Object.entries(popoverScenes)) {
      await rig.emit('app_state', st);
      yield [name, await readable(rig)];
    }
  },
  async *setup(rig) {
    const states = {
      first: appState(), unfound: appState({ mdnsAvailable: false }),
      request: appState({ menu: 'request', peer: peer(), sas: '123456', expiresAtMs: NOW + 50_000, incoming: true }),
      live: live({ recents: [recent({ name: 'Galaxy', last_used: NOW })] }),
    };
    for (const [name, st] of Object.entries(states)) {
      await rig.pushState(st);
      for (let step = 1; step <= 5; step++) {
        await rig.page.evaluate((x) => window.qbGoStep(x), step);
        await rig.settle();
        yield [`${name}, step ${step}`, await readable(rig)];
      }
    }
  },
  async *settings(rig) {
    for (const st of [appState(), live({ screen: { available: true, off: false, error: null } })]) {
      await rig.pushState(st);
      for (const tab of ['general', 'phones', 'mirroring', 'control']) {
        await rig.page.evaluate((x) => window.qbGoTab(x), tab);
        await rig.settle();
        yield [`${st.menu}, ${tab}`, await readable(rig)];
      }
    }
  },
  async *mirror(rig) {
    await rig.pushState(live());
    yield ['live, no decoder', await readable(rig)];
    await rig.pushState(appState({ menu: 'reconnecting', peer: peer() }));
    yield ['reconnecting', await readable(rig)];
  },
};

function open(file, platform, host) {
  return openPage(browser, `${file}.html`, {
    platform, host, settings: defaultSettings(), state: appState(), viewport: { width: 680, height: 640 },
    replies: { get_pair_info: PAIR },
    init: file === 'mirror' ? () => { delete window.VideoDecoder; } : undefined,
  });
}

test('a Linux host: no page names a Mac, macOS or a menu bar in any state', async () => {
  for (const file of Object.keys(PAGES)) {
    const rig = await open(file, 'mac', 'linux');
    let states = 0;
    for await (const [name, text] of PAGES[file](rig)) {
      states++;
      assert.doesNotMatch(text, MAC_WORDS, `${file}, ${name}:\n${text}`);
    }
    assert.ok(states > 0, file);
    assert.deepEqual(rig.errors, [], file);
    await rig.close();
  }
});

test('the device word: "computer" on a Linux host, the Windows look keeps "PC", a Mac host "Mac"', async () => {
  const cases = [
    ['mac', 'linux', 'this computer', 'on this computer'],
    ['windows', 'linux', 'this PC', 'on this PC'],
    ['mac', 'mac', 'this Mac', 'on Mac'],
  ];
  for (const [platform, host, dev, audio] of cases) {
    const label = `${platform} look on ${host}`;
    const pop = await open('popover', platform, host);
    await pop.emit('app_state', popoverScenes.request);
    assert.match(await readable(pop), new RegExp(`Pixel 8 wants to mirror to ${dev}\\b`), label);
    await pop.close();

    const set = await open('settings', platform, host);
    await set.page.evaluate(() => window.qbGoTab('mirroring'));
    await set.settle();
    assert.match(await readable(set), new RegExp(`Play phone audio ${audio}\\b`), label);
    await set.close();

    const wiz = await open('setup', platform, host);
    await wiz.page.evaluate(() => window.qbGoStep(2));
    await wiz.settle();
    assert.match(await readable(wiz), new RegExp(`pick ${dev} — Studio`), label);
    await wiz.close();
  }
});
