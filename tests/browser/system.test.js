// The inspector page in Chromium against a real halvarin agent, halvarin-server
// and a local app, with the traffic made by curl through the tunnel.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile, execFileSync } = require('node:child_process');

const { launch, openPage, shot } = require('./lib/browser');
const { System, BINARY, sleep } = require('./lib/system');
const P = require('./lib/page');

describe('inspector page against a running agent', () => {
  let sys;
  let browser;
  let page;
  const figures = []; // measured in the browser, reported, never asserted

  before(async () => {
    sys = await new System().start();
    browser = await launch();
    ({ page } = await openPage(browser, sys.inspector));
    await P.instrumentReady(page);
    await page.goto(sys.inspector + '/');
    await P.waitLive(page);
  });

  after(async () => {
    if (browser) await browser.close();
    if (sys) await sys.stop();
  });

  test('empty page: title, live indicator, waiting state and the tunnel pill', async () => {
    assert.equal(await page.title(), 'Halvarin Inspector');
    assert.equal(await P.text(page, '#live-label'), 'Live');
    assert.equal(await page.getAttribute('#live', 'title'), 'Live updates');
    assert.equal(await P.text(page, '.empty-title'), 'Waiting for requests');
    assert.equal(await P.text(page, '#list-note'), 'No requests yet.');
    assert.equal(await P.text(page, '#count'), '0 requests');
    await page.waitForFunction(() => document.querySelectorAll('#tunnel-strip .pill').length === 1);
    assert.equal(await P.text(page, '#tunnel-strip .pill-name'), 'web');
    assert.equal(await P.text(page, '#tunnel-strip .pill-url'), 'web.localhost:' + sys.serverPort);
    assert.equal(await page.getAttribute('#tunnel-strip .pill-url', 'href'), 'http://web.localhost:' + sys.serverPort + '/');
    assert.equal(await P.text(page, '.empty-tunnels .pill-name'), 'web');
    await shot(page, 'empty');
  });

  test('requests appear live as they are made', async () => {
    const made = [
      ['GET', '/hello', []],
      ['POST', '/status/404', ['-d', 'x=1&y=two']],
      ['POST', '/status/201', ['-H', 'Content-Type: application/json', '-d', '{"a":1,"b":[true,null]}']],
      ['GET', '/status/404', []],
      ['PUT', '/echo', ['-X', 'PUT', '-H', 'Content-Type: text/plain', '-d', 'put body']],
      ['HEAD', '/', ['-I']],
      ['DELETE', '/status/500', ['-X', 'DELETE']],
      ['GET', '/json', []],
      ['GET', '/binary', []],
    ];
    for (const [method, path, args] of made) {
      await sys.request(path, args);
      await P.waitTopRow(page, method, path);
    }
    // A WebSocket upgrade: the entry shows up while the connection is open.
    await sys.curl(['--max-time', '2', '-o', '/dev/null', '-H', 'Connection: Upgrade', '-H', 'Upgrade: websocket',
      '-H', 'Sec-WebSocket-Version: 13', '-H', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==',
      sys.publicBase + '/ws'], true);
    await page.waitForFunction(() => [...document.querySelectorAll('#list .row')].some((r) =>
      r.querySelector('.row-url').textContent === '/ws'));
    const rows = await P.rows(page);
    assert.equal(rows.length, made.length + 1);
    assert.equal(await P.text(page, '#count'), rows.length + ' requests');
    const ws = rows.find((r) => r.url === '/ws');
    assert.equal(ws.status, '101');
    assert.ok(ws.tags.includes('ws') || ws.tags.includes('ws · open'), ws.tags.join());
    const notFound = rows.find((r) => r.method === 'POST' && r.url === '/status/404');
    assert.equal(notFound.status, '404');
    assert.equal(await P.text(page, '.empty-title'), 'Select a request');
  });

  test('filter: "post 4xx", "ws", no match, and clearing it', async () => {
    await P.setFilter(page, 'post 4xx');
    let rows = await P.rows(page, true);
    assert.deepEqual(rows.map((r) => r.method + ' ' + r.url + ' ' + r.status), ['POST /status/404 404']);
    assert.match(await P.text(page, '#count'), /^1 of \d+ requests$/);

    await P.setFilter(page, 'ws');
    rows = await P.rows(page, true);
    assert.deepEqual(rows.map((r) => r.url), ['/ws']);

    await P.setFilter(page, 'nothing-like-this');
    assert.equal(await P.text(page, '#list-note'), 'No requests match “nothing-like-this”.');

    await P.setFilter(page, '');
    assert.equal((await P.rows(page, true)).length, (await P.rows(page)).length);
    assert.equal(await page.isHidden('#list-note'), true);
  });

  test('keys: j/k and the arrows move, "/" focuses the filter, Escape clears and deselects', async () => {
    const urls = (await P.rows(page)).map((r) => r.url);
    await page.click('.brand');
    await page.keyboard.press('j');
    assert.equal(await P.selectedURL(page), urls[0]);
    await page.keyboard.press('j');
    assert.equal(await P.selectedURL(page), urls[1]);
    await page.keyboard.press('ArrowDown');
    assert.equal(await P.selectedURL(page), urls[2]);
    await page.keyboard.press('k');
    assert.equal(await P.selectedURL(page), urls[1]);
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.equal(await P.selectedURL(page), urls[0], 'selection stops at the top');
    await page.keyboard.press('Control+j');
    assert.equal(await P.selectedURL(page), urls[0], 'keys with Ctrl are left alone');

    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'filter');
    await page.keyboard.type('json');
    assert.deepEqual((await P.rows(page, true)).map((r) => r.url), ['/json']);
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('#filter'), '');
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'filter');
    assert.equal((await P.rows(page, true)).length, urls.length);
    // j typed outside the field moves the selection, not the text.
    await page.keyboard.press('j');
    assert.equal(await page.inputValue('#filter'), '');
    assert.equal(await P.selectedURL(page), urls[1]);

    await page.keyboard.press('/');
    await page.keyboard.press('ArrowDown');
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'filter');
    assert.equal(await P.selectedURL(page), urls[2]);

    await page.keyboard.press('Escape');
    assert.equal(await P.selectedURL(page), null);
    assert.equal(await page.isVisible('#empty-state'), true);
    assert.equal(await P.text(page, '.empty-title'), 'Select a request');
  });

  test('a JSON body with a 20-digit integer pretty-prints unchanged', async () => {
    await P.selectRow(page, 'GET', '/json');
    await P.openTab(page, 'Response body');
    const pretty = await P.text(page, '#d-panel pre.pretty');
    assert.equal(pretty, [
      '{',
      '  "id": 98765432109876543210,',
      '  "name": "big",',
      '  "ratio": 1.50,',
      '  "tags": [',
      '    "a",',
      '    "b"',
      '  ],',
      '  "empty": {},',
      '  "none": [],',
      '  "ok": true,',
      '  "nothing": null',
      '}',
    ].join('\n'));
    assert.equal(await P.text(page, '#d-panel .j-num'), '98765432109876543210');
    assert.equal(await P.text(page, '#d-panel .seg[aria-pressed="true"]'), 'Pretty');
    await shot(page, 'json-body');
    await page.click('#d-panel .seg:text-is("Raw")');
    assert.equal(await P.text(page, '#d-panel pre.raw'), require('./lib/system').BIG_JSON);
    await page.click('#d-panel .seg:text-is("Pretty")');
  });

  test('a binary body shows the hex preview', async () => {
    await P.selectRow(page, 'GET', '/binary');
    await P.openTab(page, 'Response body');
    assert.equal(await P.text(page, '#d-panel .body-notice'),
      'Binary content300 B of application/octet-stream — showing a hex preview of the first 300 B.');
    const dump = await P.text(page, '#d-panel pre.hex');
    // hexdump -C is the reference; it ends with the total length on a line of its own.
    const ref = execFileSync('hexdump', ['-C'], { input: BINARY }).toString().trimEnd().split('\n');
    assert.equal(ref.pop(), BINARY.length.toString(16).padStart(8, '0'));
    assert.deepEqual(dump.split('\n'), ref);
    assert.equal(await page.getAttribute('#d-panel a:text-is("Download")', 'download'),
      (await P.selectedID(page)) + '-response.bin');
    await shot(page, 'binary-body');
  });

  test('form bodies show a table, summary and header tabs list what was captured', async () => {
    await P.selectRow(page, 'POST', '/status/404');
    await P.openTab(page, 'Request body');
    const cells = await page.$$eval('#d-panel table.form tbody tr', (trs) => trs.map((tr) => tr.textContent));
    assert.deepEqual(cells, ['x1', 'ytwo']);
    await P.openTab(page, 'Request headers');
    const names = await page.$$eval('#d-panel table.headers th', (ths) => ths.map((t) => t.textContent));
    assert.deepEqual(names, [...names].sort((a, b) => a.toLowerCase().localeCompare(b.toLowerCase())));
    assert.ok(names.includes('Content-Type'), names.join());
    await P.openTab(page, 'Summary');
    const kv = await P.summary(page);
    assert.equal(kv.Method, 'POST');
    assert.equal(kv.Status, '404 Not Found');
    assert.equal(kv.URL, 'http://web.localhost:' + sys.serverPort + '/status/404');
    assert.equal(kv.Tunnel, 'web');
    assert.equal(kv['Content type'], 'application/x-www-form-urlencoded');
    await shot(page, 'list-with-detail');
  });

  test('Replay selects the new entry and shows its toast; "replay" filters replays', async () => {
    await P.selectRow(page, 'POST', '/status/201');
    const source = await P.selectedID(page);
    await page.waitForFunction(() => !document.getElementById('d-replay').disabled);
    await page.click('#d-replay');
    await page.waitForFunction((src) => {
      const sel = document.querySelector('#list .row.selected');
      return sel && sel.querySelector('.tag-replay') && document.querySelector('.replay-link') &&
        document.querySelector('.replay-link').textContent === src;
    }, source);
    assert.match(await P.text(page, '#toast'), /^Replayed → 201 Created in \d/);
    const top = (await P.rows(page))[0];
    assert.deepEqual([top.method, top.url, top.status, top.tags[0]], ['POST', '/status/201', '201', 'replay']);
    assert.notEqual(await P.selectedID(page), source);
    await P.openTab(page, 'Summary');
    assert.equal((await P.summary(page))['Replay of'], source);

    await P.setFilter(page, 'replay');
    assert.deepEqual((await P.rows(page, true)).map((r) => r.url), ['/status/201']);
    await P.setFilter(page, '');
    // The link leads back to the source.
    await page.click('.replay-link');
    assert.equal(await P.selectedID(page), source);
  });

  test('Copy as cURL puts the command on the clipboard', async () => {
    const base = 'http://web.localhost:' + sys.serverPort;
    const cases = [
      ['GET', '/hello', (c) => {
        assert.equal(c.split(' \\\n  ')[0], 'curl');
        assert.equal(c.split(' \\\n  ')[1], "'" + base + "/hello'");
        assert.doesNotMatch(c, /-X /);
        assert.match(c, /-H 'Accept: \*\/\*'/);
        assert.doesNotMatch(c, /-H 'Host:/i);
      }],
      ['POST', '/status/201', (c) => {
        assert.doesNotMatch(c, /-X /);
        assert.match(c, /-H 'Content-Type: application\/json'/);
        assert.ok(c.endsWith(" \\\n  --data-raw '{\"a\":1,\"b\":[true,null]}'"), c);
      }],
      ['PUT', '/echo', (c) => {
        assert.match(c, /^curl \\\n {2}-X PUT \\\n {2}'/);
        assert.ok(c.endsWith("--data-raw 'put body'"), c);
      }],
      ['HEAD', '/', (c) => {
        assert.match(c, /^curl \\\n {2}-I \\\n {2}'/);
        assert.doesNotMatch(c, /-X /);
      }],
      ['DELETE', '/status/500', (c) => assert.match(c, /^curl \\\n {2}-X DELETE \\\n/)],
    ];
    for (const [method, path, check] of cases) {
      await P.selectRow(page, method, path);
      await page.waitForFunction(() => !document.getElementById('d-curl').disabled);
      await page.evaluate(() => navigator.clipboard.writeText(''));
      await page.click('#d-curl');
      await page.waitForFunction(() => document.getElementById('toast').textContent === 'cURL command copied to clipboard');
      const text = await page.evaluate(() => navigator.clipboard.readText());
      check(text);
      // The command really runs and reaches the local app.
      if (method === 'GET') {
        const out = await new Promise((resolve, reject) => execFile('bash', ['-c', text + ' -sS --max-time 5'],
          (err, stdout) => (err ? reject(err) : resolve(stdout))));
        assert.equal(out, 'hello from the local app\n');
      }
    }
  });

  test('hostile path, header and body are shown as text and run nothing', async () => {
    const img = '<img/src=x/onerror=__halvarinPwned(2)>';
    await sys.request('/<script>__halvarinPwned(3)</script>' + img + '?next=javascript:__halvarinPwned(4)',
      ['--path-as-is', '-H', 'X-Evil: <img src=x onerror=__halvarinPwned(5)>', '-H', 'Referer: javascript:__halvarinPwned(6)']);
    const hostileBody = '<script>__halvarinPwned(7)</script><img src=x onerror=__halvarinPwned(8)>' +
      '<a href="javascript:__halvarinPwned(9)">x</a>';
    await sys.request('/echo', ['-H', 'Content-Type: text/html', '--data-binary', hostileBody]);
    await P.waitTopRow(page, 'POST', '/echo');

    const rows = await P.rows(page);
    const evil = rows.find((r) => r.url.startsWith('/<script>'));
    assert.ok(evil, 'the hostile path is listed as text: ' + rows.map((r) => r.url).join(' | '));
    assert.equal(evil.url, '/<script>__halvarinPwned(3)</script>' + img + '?next=javascript:__halvarinPwned(4)');

    await P.selectRow(page, 'GET', evil.url);
    for (const tab of ['Summary', 'Request headers', 'Request body', 'Response headers', 'Response body']) {
      await P.openTab(page, tab);
    }
    await P.openTab(page, 'Request headers');
    const headers = await page.$$eval('#d-panel table.headers tr', (trs) => trs.map((tr) => tr.textContent));
    assert.ok(headers.includes('X-Evil<img src=x onerror=__halvarinPwned(5)>'), headers.join('\n'));
    await P.selectRow(page, 'POST', '/echo');
    for (const tab of ['Request body', 'Response body']) {
      await P.openTab(page, tab);
      assert.equal(await P.text(page, '#d-panel pre.code'), hostileBody);
    }
    await page.waitForTimeout(300);
    const dom = await page.evaluate(() => ({
      scripts: document.scripts.length,
      images: document.images.length,
      jsLinks: [...document.querySelectorAll('a[href]')].filter((a) => !/^(https?:|#)/.test(a.getAttribute('href')) &&
        !a.getAttribute('href').startsWith('/api/')).length,
      handlers: [...document.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => /^on/i.test(a.name))).length,
    }));
    assert.deepEqual(dom, { scripts: 1, images: 0, jsLinks: 0, handlers: 0 });
  });

  test('Clear empties the list, the detail and the store', async () => {
    await page.click('#clear');
    await page.waitForFunction(() => document.querySelectorAll('#list .row').length === 0);
    assert.equal(await P.text(page, '#count'), '0 requests');
    assert.equal(await P.text(page, '#list-note'), 'No requests yet.');
    assert.equal(await P.text(page, '.empty-title'), 'Waiting for requests');
    assert.deepEqual((await sys.list()).requests, []);
  });

  test('an evicted entry shows "This request is no longer available" with both buttons disabled', async () => {
    await sys.request('/evict/source');
    const source = (await sys.waitEntry('/evict/source')).id;
    assert.equal((await sys.list()).max_requests, 200);
    // Replay it from here, then push the source out of the 200-entry store.
    await sys.curl(['-X', 'POST', '-o', '/dev/null', sys.inspector + '/api/requests/' + source + '/replay']);
    const fill = Array.from({ length: 199 }, (_, i) => '/fill/' + i);
    await sys.burst(fill);
    await P.waitTopRow(page, 'GET', '/fill/198');
    assert.equal(await P.text(page, '#count'), '200 requests');
    await P.setFilter(page, 'replay');
    await page.click('#list .row:not([hidden])');
    await P.setFilter(page, '');
    await P.openTab(page, 'Summary');
    page.allowNetworkError(/status of 404 \(Not Found\)/);
    await page.click('.replay-link');
    await page.waitForSelector('.notice-gone');
    assert.equal(await P.text(page, '.notice-gone .notice-title'), 'This request is no longer available');
    assert.equal(await P.text(page, '.notice-gone .notice-text'), 'It was evicted from the inspector buffer or cleared.');
    assert.equal(await page.isDisabled('#d-replay'), true);
    assert.equal(await page.isDisabled('#d-curl'), true);
  });

  test('200 entries load quickly and a burst of 500 keeps the page responsive (figures)', async (t) => {
    await page.reload();
    await P.waitLive(page);
    await page.waitForFunction(() => document.querySelectorAll('#list .row').length === 200);
    await page.waitForFunction(() => window.__listReadyAt > 0);
    const tm = await page.evaluate(() => ({
      inserted: window.__listInsertedAt, drawn: window.__listReadyAt,
      loaded: performance.getEntriesByType('navigation')[0].loadEventEnd,
    }));
    figures.push('200 captured entries: load event ' + tm.loaded.toFixed(0) + ' ms, rows in the document ' +
      tm.inserted.toFixed(0) + ' ms, first frame with them ' + tm.drawn.toFixed(0) + ' ms after navigation start');

    await page.evaluate(() => P_startFrameWatch()); // eslint-disable-line no-undef
    const t0 = Date.now();
    await sys.burst(Array.from({ length: 500 }, (_, i) => '/burst/' + i), 4);
    const sent = Date.now() - t0;
    await page.waitForFunction(() => document.querySelectorAll('#list .row').length === 200 &&
      [...document.querySelectorAll('#list .row-url')].filter((u) => u.textContent.startsWith('/burst/')).length === 200,
    null, { timeout: 30000 });
    const watch = await page.evaluate(() => P_stopFrameWatch()); // eslint-disable-line no-undef
    // Still answering keys at once after the burst.
    const keyStart = Date.now();
    await page.click('.brand');
    await page.keyboard.press('j');
    await page.waitForSelector('#list .row.selected');
    figures.push('burst of 500 requests (4 at a time) sent in ' + sent + ' ms; longest frame gap ' +
      watch.maxGap.toFixed(0) + ' ms, ' + watch.longFrames + ' frames over 50 ms out of ' + watch.frames +
      '; a key after the burst selected a row in ' + (Date.now() - keyStart) + ' ms');
    assert.equal(await P.text(page, '#count'), '200 requests');
    for (const f of figures) t.diagnostic(f);
  });

  test('narrow windows and the light theme', async () => {
    await P.selectRow(page, 'GET', (await P.rows(page))[0].url);
    await page.setViewportSize({ width: 720, height: 900 });
    assert.equal(await page.isVisible('#tunnel-strip'), false);
    assert.equal(await page.isVisible('.brand-sub'), true);
    const box = await page.locator('.list-pane').boundingBox();
    assert.ok(box.height <= 900 * 0.42 + 1, 'list limited to 42 % of the height: ' + box.height);
    await page.setViewportSize({ width: 420, height: 860 });
    assert.equal(await page.isVisible('.brand-sub'), false);
    assert.equal(await page.isVisible('#live-label'), false);
    await shot(page, 'narrow');
    await page.setViewportSize({ width: 1280, height: 800 });

    await page.emulateMedia({ colorScheme: 'light' });
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await P.selectRow(page, 'GET', (await P.rows(page))[3].url);
    await shot(page, 'light');
    await page.emulateMedia({ colorScheme: 'dark' });
    const dark = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.notEqual(bg, dark);
  });

  test('stopping the agent shows "Disconnected"; it comes back when the agent returns', async () => {
    page.allowNetworkError(/^net::ERR_(CONNECTION_REFUSED|INCOMPLETE_CHUNKED_ENCODING|EMPTY_RESPONSE|CONNECTION_RESET)$/);
    await sys.stopAgent();
    await page.waitForFunction(() => document.getElementById('live-label').textContent === 'Disconnected',
      null, { timeout: 15000 });
    assert.equal(await page.getAttribute('#live', 'title'), 'Lost connection to the halvarin agent. Is it still running?');
    // The page keeps what it has.
    assert.equal(await P.text(page, '#count'), '200 requests');
    await sleep(3500);
    await sys.startAgent();
    await page.waitForFunction(() => document.getElementById('live-label').textContent === 'Live', null, { timeout: 15000 });
    // Reconnecting reloads the list from the new agent, whose store starts empty.
    await page.waitForFunction(() => document.getElementById('count').textContent === '0 requests');
    await sys.request('/after-restart');
    await P.waitTopRow(page, 'GET', '/after-restart');
  });

  test('no console error, page error, CSP violation or injected code during the suite', async () => {
    const problems = await page.checkClean();
    assert.deepEqual(problems, []);
  });
});
