// Sharing and re-sending captured traffic, in Chromium against a real agent:
// the HAR export (replayed by Playwright's own HAR router), masked secrets,
// and edit-and-replay with the comparison of the two answers.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { launch, openPage, shot } = require('./lib/browser');
const { System, BIG_JSON, BIG_TEXT, BINARY } = require('./lib/system');
const P = require('./lib/page');

const MASK = '••••••••';

describe('HAR export, secrets and edit-and-replay against a running agent', () => {
  let sys;
  let browser;
  let page;

  before(async () => {
    sys = await new System().start();
    browser = await launch();
    ({ page } = await openPage(browser, sys.inspector));
    await page.goto(sys.inspector + '/');
    await P.waitLive(page);
  });

  after(async () => {
    if (page) assert.deepEqual(await page.checkClean(), []);
    if (browser) await browser.close();
    if (sys) await sys.stop();
  });

  // The HAR the page's Export control downloads, parsed, and where it was saved.
  async function exportHAR(withSecrets) {
    await page.click('#export-har');
    await page.waitForSelector('#har-menu:not([hidden])');
    assert.equal(await page.isChecked('#har-secrets'), false, 'an export starts without secrets');
    assert.equal(await page.isVisible('#har-masked'), true);
    if (withSecrets) {
      await page.check('#har-secrets');
      assert.equal(await page.isVisible('#har-warning'), true);
      assert.equal(await page.isVisible('#har-masked'), false);
      await shot(page, 'har-export-with-secrets');
    }
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#har-download')]);
    const file = path.join(sys.dir, 'export-' + Date.now() + '.har');
    await download.saveAs(file);
    await page.waitForSelector('#har-menu', { state: 'hidden' });
    return { file: file, har: JSON.parse(fs.readFileSync(file, 'utf8')) };
  }

  function harEntry(har, pathname) {
    const e = har.log.entries.find((x) => new URL(x.request.url).pathname === pathname);
    assert.ok(e, 'no HAR entry for ' + pathname);
    return e;
  }

  test('an exported HAR replays byte for byte in the browser; a truncated body says so', async () => {
    for (const p of ['/json', '/binary', '/big']) {
      await sys.request(p);
      await P.waitTopRow(page, 'GET', p);
    }
    const { file, har } = await exportHAR(false);
    assert.equal(har.log.version, '1.2');
    assert.equal(har.log.entries.length, 3);
    const big = harEntry(har, '/big').response.content;
    assert.equal(big.size, Buffer.byteLength(BIG_TEXT));
    assert.equal(big.text.length, 1 << 20);
    assert.equal(big.comment, 'truncated: only the first 1048576 of ' + Buffer.byteLength(BIG_TEXT) + ' bytes were captured');
    assert.equal(harEntry(har, '/binary').response.content.encoding, 'base64');
    assert.equal(harEntry(har, '/json').response.content.encoding, undefined);

    const before = (await sys.list()).requests.length;
    const context = await browser.newContext();
    try {
      await context.routeFromHAR(file, { notFound: 'abort' });
      const replayPage = await context.newPage();
      const resp = await replayPage.goto(sys.publicBase + '/json');
      assert.equal(resp.status(), 200);
      assert.ok((await resp.body()).equals(Buffer.from(BIG_JSON)), 'JSON body byte for byte');
      const bytes = await replayPage.evaluate(async () => {
        const r = await fetch('/binary');
        return Array.from(new Uint8Array(await r.arrayBuffer()));
      });
      assert.ok(Buffer.from(bytes).equals(BINARY), 'binary body byte for byte');
    } finally {
      await context.close();
    }
    assert.equal((await sys.list()).requests.length, before, 'the answers came from the HAR, not the tunnel');
  });

  test('secret headers are masked on the page, in Copy as cURL and in the default HAR', async () => {
    const bearer = 'Bearer eyJhbGciOi.secret-token.sig';
    const cookie = 'session=sess-4b1d9; theme=dark';
    const apiKey = 'key-9f8e7d';
    await sys.request('/account', ['-H', 'Authorization: ' + bearer, '-H', 'Cookie: ' + cookie,
      '-H', 'X-Api-Key: ' + apiKey, '-H', 'X-Plain: shown']);
    await P.waitTopRow(page, 'GET', '/account');
    // The local app got the real values.
    const atApp = sys.app.seen.filter((r) => r.url === '/account').pop();
    assert.equal(atApp.headers.authorization, bearer);
    assert.equal(atApp.headers.cookie, cookie);
    assert.equal(atApp.headers['x-api-key'], apiKey);

    await P.selectRow(page, 'GET', '/account');
    await P.openTab(page, 'Request headers');
    const cell = (name) => page.$eval('#d-panel table.headers', (t, n) => {
      const row = [...t.querySelectorAll('tr')].find((r) => r.querySelector('th').textContent === n);
      return row ? row.querySelector('td').textContent : null;
    }, name);
    assert.equal(await cell('Authorization'), MASK + ' (' + bearer.length + ' bytes)Reveal');
    assert.equal(await cell('Cookie'), MASK + ' (' + cookie.length + ' bytes)Reveal');
    assert.equal(await cell('X-Api-Key'), MASK + ' (' + apiKey.length + ' bytes)Reveal');
    assert.equal(await cell('X-Plain'), 'shown');
    const panel = await P.text(page, '#d-panel');
    for (const s of ['secret-token', 'sess-4b1d9', apiKey]) assert.ok(!panel.includes(s), s + ' shown');
    await shot(page, 'secrets-masked');

    await page.evaluate(() => navigator.clipboard.writeText(''));
    await page.click('#d-curl');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'cURL command copied to clipboard');
    const curl = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(curl, new RegExp("-H 'Authorization: " + MASK + " \\(" + bearer.length + " bytes\\)'"));
    assert.match(curl, /-H 'X-Plain: shown'/);
    for (const s of ['secret-token', 'sess-4b1d9', apiKey]) assert.ok(!curl.includes(s), s + ' in cURL');

    const { har } = await exportHAR(false);
    const text = JSON.stringify(har);
    for (const s of ['secret-token', 'sess-4b1d9', apiKey]) assert.ok(!text.includes(s), s + ' in the HAR');
    const headers = harEntry(har, '/account').request.headers;
    assert.equal(headers.find((h) => h.name === 'Authorization').value, MASK + ' (' + bearer.length + ' bytes)');

    // Secrets only by an explicit choice.
    const full = (await exportHAR(true)).har;
    assert.equal(harEntry(full, '/account').request.headers.find((h) => h.name === 'X-Api-Key').value, apiKey);

    // One click reveals one value, for this view only.
    await page.click('#d-panel tr:has(th:text-is("Authorization")) .btn-reveal');
    assert.equal(await cell('Authorization'), bearer);
    assert.equal(await cell('Cookie'), MASK + ' (' + cookie.length + ' bytes)Reveal');
    await P.selectRow(page, 'GET', '/json');
    await P.selectRow(page, 'GET', '/account');
    await P.openTab(page, 'Request headers');
    assert.equal(await cell('Authorization'), MASK + ' (' + bearer.length + ' bytes)Reveal');

    // A replay sends the real values.
    const count = sys.app.seen.length;
    await page.click('#d-replay');
    await page.waitForFunction(() => /^Replayed → 200 OK/.test(document.getElementById('toast').textContent));
    const replayed = sys.app.seen.slice(count).find((r) => r.url === '/account');
    assert.ok(replayed, 'the replay reached the app');
    assert.equal(replayed.headers.authorization, bearer);
    assert.equal(replayed.headers.cookie, cookie);
    assert.equal(replayed.headers['x-api-key'], apiKey);
  });

  test('edit and replay a JSON POST, then compare the two answers', async () => {
    const sent = '{"amount":1,"who":"ann"}';
    await sys.request('/hook', ['-H', 'Content-Type: application/json', '-H', 'X-Api-Key: hook-key-1', '-d', sent]);
    await P.waitTopRow(page, 'POST', '/hook');
    await P.selectRow(page, 'POST', '/hook');
    await page.waitForFunction(() => !document.getElementById('d-edit').disabled);
    await page.click('#d-edit');
    await page.waitForSelector('#edit-dialog[open]');
    assert.equal(await page.inputValue('#edit-method'), 'POST');
    assert.equal(await page.inputValue('#edit-target'), '/hook');
    assert.equal(await page.inputValue('#edit-body'), sent);
    const headerText = await page.inputValue('#edit-headers');
    assert.match(headerText, new RegExp('^X-Api-Key: ' + MASK + ' \\(10 bytes\\)$', 'm'));
    assert.ok(!headerText.includes('hook-key-1'));
    await page.fill('#edit-body', '{"amount":2,"who":"ann"}');
    await shot(page, 'edit-and-replay');
    const count = sys.app.seen.length;
    await page.click('#edit-send');
    await page.waitForSelector('#edit-dialog', { state: 'hidden' });
    await page.waitForFunction(() => /^Replayed → 202 Accepted/.test(document.getElementById('toast').textContent));

    // The change reached the local app; the masked key went out as captured.
    const got = sys.app.seen.slice(count).find((r) => r.url === '/hook');
    assert.ok(got, 'the edited replay reached the app');
    assert.equal(got.body, '{"amount":2,"who":"ann"}');
    assert.equal(got.headers['x-api-key'], 'hook-key-1');
    assert.equal(got.headers['content-length'], '24');

    // The new entry is shown with the comparison.
    await page.waitForSelector('#d-panel .compare');
    const status = await page.$$eval('#d-panel .compare-section:first-of-type tr', (trs) => trs.map((tr) => ({
      cls: tr.className, cells: [...tr.querySelectorAll('td')].map((td) => td.textContent.trim()),
    })));
    assert.equal(status.length, 1);
    assert.equal(status[0].cls, 'cmp-changed');
    assert.deepEqual(status[0].cells, ['200 HTTP/1.1 200 OK', '202 HTTP/1.1 202 Accepted']);
    const headers = await page.$$eval('#d-panel .compare-section:nth-of-type(2) tr', (trs) => trs.slice(1).map((tr) =>
      [...tr.children].map((c) => c.textContent)));
    const result = headers.find((h) => h[0] === 'X-Result');
    assert.deepEqual(result, ['X-Result', '<b id="inj-a">first</b>',
      '<img id="inj-b" src=x onerror="__halvarinPwned(\'header\')">', 'changed']);
    const changed = await page.$$eval('#d-panel table.diff tr.diff-change', (trs) => trs.map((tr) =>
      [...tr.querySelectorAll('td.diff-t')].map((td) => td.textContent)));
    assert.deepEqual(changed, [['  "received": 1,', '  "received": 2,']]);
    const same = await page.$$eval('#d-panel table.diff tr.diff-same td.diff-t', (tds) => tds.map((t) => t.textContent));
    assert.ok(same.includes('  "note": "<script>__halvarinPwned(\\"body\\")</script>",'), same.join('\n'));
    // Markup in either answer stayed text.
    assert.equal(await page.$$eval('#d-panel script, #d-panel img, #d-panel b, #inj-a, #inj-b', (x) => x.length), 0);
    await shot(page, 'compare');

    const sum = await (async () => {
      await P.openTab(page, 'Summary');
      return P.summary(page);
    })();
    assert.equal(sum['Edited'], 'body');
    assert.ok(sum['Replay of']);
  });

  test('edits the server refuses keep the dialog open with the reason', async () => {
    await P.selectRow(page, 'POST', '/hook');
    await page.waitForFunction(() => !document.getElementById('d-edit').disabled);
    await page.click('#d-edit');
    await page.waitForSelector('#edit-dialog[open]');
    await page.fill('#edit-target', '/hook now');
    page.allowNetworkError(/400 \(Bad Request\)/);
    await page.click('#edit-send');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Replay failed: target must be'));
    assert.equal(await page.isVisible('#edit-dialog'), true);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#edit-dialog', { state: 'hidden' });
  });
});
