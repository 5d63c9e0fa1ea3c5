import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, barePage } from './rig.mjs';
import { TYPE_AND_SHAPE, COLOURS } from './token-tables.mjs';

let browser;
let rig;
before(async () => {
  browser = await launchBrowser();
  // The foundation script is left out so the root attributes are only those a test sets.
  rig = await openPage(browser, 'tokens.html', {
    pages: {
      'tokens.html': '<!doctype html><html><head><link rel="stylesheet" href="tokens.css"></head><body>' +
        '<div class="titlebar"><span class="t">Title</span><div class="caption"><button data-cap="max" disabled><span class="ic">crop_square</span></button>' +
        '<button data-cap="close" class="close"><span class="ic">close</span></button></div></div>' +
        '<button class="switch on" id="sw"><span class="knob"></span></button>' +
        '<button class="btn primary" id="b" disabled>Go</button><span class="label" id="l">Label</span>' +
        '<span class="ic" id="i0">check_box</span><span class="ic fill" id="i1">check_box</span></body></html>',
    },
  });
});
after(async () => { await rig?.close(); await browser?.close(); });

async function setRoot(attrs) {
  await rig.page.evaluate((a) => {
    const r = document.documentElement;
    for (const k of ['data-platform', 'data-host', 'data-style', 'data-theme']) r.removeAttribute(k);
    for (const [k, v] of Object.entries(a)) r.setAttribute(k, v);
  }, attrs);
}

function readTokens(names) {
  return rig.page.evaluate((ns) => {
    const cs = getComputedStyle(document.documentElement);
    return Object.fromEntries(ns.map((n) => [n, (n === 'color-scheme' ? cs.colorScheme : cs.getPropertyValue(n)).trim()]));
  }, names);
}

const STYLE_COL = { native: 0, signal: 2, soft: 3 };

function expected(look, style, theme) {
  const want = {};
  const col = style === 'native' ? (look === 'windows' ? 1 : 0) : STYLE_COL[style];
  for (const [k, v] of Object.entries(TYPE_AND_SHAPE)) want[k] = v[col];
  const colour = style === 'native' ? (look === 'windows' ? 'win' : 'native') : style;
  for (const [k, v] of Object.entries(COLOURS)) want[k] = v[`${colour}-${theme}`];
  want['--pop-w'] = look === 'windows' ? '360px' : '340px';
  return want;
}

describe('computed tokens', () => {
  for (const look of ['mac', 'windows']) {
    for (const style of ['native', 'signal', 'soft']) {
      test(`${look} look, ${style}`, async () => {
        for (const theme of [null, 'light', 'dark']) {
          const attrs = { 'data-platform': look, 'data-style': style };
          if (theme) attrs['data-theme'] = theme;
          await setRoot(attrs);
          const want = expected(look, style, theme ?? 'light');
          assert.deepEqual(await readTokens(Object.keys(want)), want, `${look}/${style}/${theme}`);
        }
      });
    }
  }

  test('no root attributes at all: native, mac look, light', async () => {
    await setRoot({});
    const want = expected('mac', 'native', 'light');
    assert.deepEqual(await readTokens(Object.keys(want)), want);
  });
});

describe('shared classes', () => {
  test('an on switch moves its knob by the free width of its track', async () => {
    await setRoot({});
    const got = await rig.page.evaluate(() => {
      const sw = document.getElementById('sw');
      const k = sw.querySelector('.knob');
      return [getComputedStyle(k).transform, sw.getBoundingClientRect().width, k.getBoundingClientRect().width];
    });
    assert.deepEqual(got, ['matrix(1, 0, 0, 1, 14, 0)', 34, 16]);
  });

  test('a disabled caption button shows no hover fill; the close button turns red', async () => {
    await setRoot({ 'data-platform': 'windows' });
    await rig.page.hover('[data-cap="max"]', { force: true });
    const max = await rig.page.evaluate(() => getComputedStyle(document.querySelector('[data-cap="max"]')).backgroundColor);
    await rig.page.hover('[data-cap="close"]');
    const close = await rig.page.evaluate(() => {
      const cs = getComputedStyle(document.querySelector('[data-cap="close"]'));
      return [cs.backgroundColor, cs.color, cs.width];
    });
    assert.equal(max, 'rgba(0, 0, 0, 0)');
    assert.deepEqual(close, ['rgb(196, 43, 28)', 'rgb(255, 255, 255)', '46px']);
    const bar = await rig.page.evaluate(() => {
      const cs = getComputedStyle(document.querySelector('.titlebar'));
      return [cs.justifyContent, cs.paddingLeft, cs.paddingRight, cs.fontSize, cs.fontWeight];
    });
    assert.deepEqual(bar, ['flex-start', '40px', '138px', '12px', '400']);
  });

  test('buttons, labels and icons take their style tokens', async () => {
    const read = () => rig.page.evaluate(() => {
      const b = getComputedStyle(document.getElementById('b'));
      const l = getComputedStyle(document.getElementById('l'));
      const i = getComputedStyle(document.getElementById('i0'));
      return { btn: [b.borderTopLeftRadius, b.opacity], label: [l.textTransform, l.fontSize], icon: i.fontFamily };
    });
    await setRoot({ 'data-style': 'soft' });
    assert.deepEqual(await read(), { btn: ['999px', '0.45'], label: ['none', '12px'], icon: '"Material Symbols Rounded"' });
    await setRoot({ 'data-style': 'signal', 'data-platform': 'windows' });
    assert.deepEqual(await read(), { btn: ['2px', '0.45'], label: ['uppercase', '10.5px'], icon: '"Material Symbols Sharp"' });
  });
});

describe('fonts', () => {
  const faces = [
    ['Material Symbols Rounded', 400], ['Material Symbols Sharp', 400],
    ...[400, 500, 600, 700].map((w) => ['IBM Plex Sans', w]),
    ...[400, 500, 600].map((w) => ['IBM Plex Mono', w]),
    ...[400, 600, 700, 800].map((w) => ['Nunito', w]),
    ...[500, 600, 700, 800].map((w) => ['Baloo 2', w]),
  ];
  test('every face loads from the served files', async () => {
    const got = await rig.page.evaluate(async (fs) => {
      const out = [];
      for (const [family, weight] of fs) {
        const spec = `${weight} 16px "${family}"`;
        const loaded = await document.fonts.load(spec, 'abc');
        out.push([family, weight, loaded.length, document.fonts.check(spec, 'abc')]);
      }
      return out;
    }, faces);
    assert.deepEqual(got, faces.map(([f, w]) => [f, w, 1, true]));
  });

  test('the fill class draws a filled icon', async () => {
    await setRoot({});
    await rig.page.evaluate(() => document.fonts.load('24px "Material Symbols Rounded"', 'check_box'));
    // Count ink pixels of the outlined and the filled glyph.
    const ink = async (id) => {
      await rig.page.evaluate((i) => { const e = document.getElementById(i); e.style.fontSize = '48px'; e.style.color = '#000'; }, id);
      const png = await rig.page.locator('#' + id).screenshot();
      return rig.page.evaluate(async (b64) => {
        const img = new Image();
        img.src = 'data:image/png;base64,' + b64;
        await img.decode();
        const c = new OffscreenCanvas(img.width, img.height);
        const x = c.getContext('2d');
        x.drawImage(img, 0, 0);
        const d = x.getImageData(0, 0, img.width, img.height).data;
        let n = 0;
        for (let p = 0; p < d.length; p += 4) if (d[p] < 128) n++;
        return n / (img.width * img.height);
      }, png.toString('base64'));
    };
    const outlined = await ink('i0');
    const filled = await ink('i1');
    assert.ok(outlined > 0.05, `outlined ink ${outlined}`);
    assert.ok(filled > outlined * 1.5, `filled ${filled} vs outlined ${outlined}`);
  });
});
