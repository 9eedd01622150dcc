// The inspector page in Chromium against a stand-in API server, for the states
// that real traffic cannot produce on cue: stray updates, resyncs, refreshes
// racing live events, API failures, the detail cache and the odd body.
'use strict';

const { describe, test, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');

const { launch, openPage } = require('./lib/browser');
const { FakeInspector, summary } = require('./lib/fake-inspector');
const P = require('./lib/page');

describe('inspector page against a stand-in server', () => {
  let fake;
  let browser;
  let ctx;
  let page;

  before(async () => {
    fake = new FakeInspector();
    await fake.listen();
    browser = await launch();
  });
  after(async () => {
    if (browser) await browser.close();
    if (fake) await fake.close();
  });
  beforeEach(async () => {
    fake.entries = [];
    fake.failures.clear();
    fake.replayAnswer = null;
    fake.delayList = 0;
    ({ context: ctx, page } = await openPage(browser, fake.url));
  });
  afterEach(async (t) => {
    const problems = await page.checkClean();
    await ctx.close();
    assert.deepEqual(problems, [], t.name);
  });

  async function open() {
    await page.goto(fake.url + '/');
    await P.waitLive(page);
  }

  test('formatting of durations, sizes, clock times and the filter rules', async () => {
    await open();
    const r = await page.evaluate(() => {
      const H = window.halvarinInspector;
      const d = [NaN, 0.0004, 0.25, 3.14159, 42.4, 999.6, 1500, 12345, 61000, 119600, 3 * 3600000 + 7 * 60000 + 5000]
        .map(H.fmtDuration);
      const s = [-1, 0, 1023, 1024, 1536, 10 * 1024 + 300, 1048576, 5.25 * 1073741824, 3 * 1099511627776, 2048 * 1099511627776]
        .map(H.fmtSize);
      const now = Date.parse('2026-03-01T12:00:00Z');
      const a = [0, 4999, 5000, 59999, 60000, 3599999, 3600000, 86399999].map((ms) =>
        H.fmtAge(new Date(now - ms).toISOString(), now));
      const f = (s0, t) => H.matchesFilter(s0, t);
      const post404 = { method: 'POST', url: '/a', status: 404, host: 'h', tunnel: 't' };
      return {
        d, s, a, clock: [H.fmtClock('nope'), H.fmtClock(new Date(2026, 0, 2, 3, 4, 5, 6).toISOString())],
        filter: [f(post404, 'post 4xx'), f(post404, 'POST 5xx'), f({ method: 'GET', status: 0 }, '4xx'),
          f({ method: 'GET', url: '/ws', upgraded: true }, 'websocket'), f({ method: 'GET', replay_of: 'x' }, 'replay'),
          f({ method: 'GET', error: 'boom' }, 'error'), f({ method: 'GET', remote_addr: '203.0.113.7' }, '203.0'),
          f(post404, 'not found')],
      };
    });
    assert.deepEqual(r.d, ['—', '1 µs', '250 µs', '3.1 ms', '42 ms', '1000 ms', '1.50 s', '12.3 s', '1m 1s', '2m 0s', '3h 7m']);
    assert.deepEqual(r.s, ['—', '0 B', '1023 B', '1 KiB', '1.5 KiB', '10 KiB', '1 MiB', '5.3 GiB', '3 TiB', '2048 TiB']);
    assert.deepEqual(r.a, ['just now', 'just now', '5s ago', '59s ago', '1m ago', '59m ago', '1h ago', '23h ago']);
    assert.deepEqual(r.clock, ['—', '03:04:05.006']);
    assert.deepEqual(r.filter, [true, false, false, true, true, true, true, false]);
  });

  test('secret masks, the line diff and the hash behind the compare view', async () => {
    await open();
    await page.waitForFunction(() => window.halvarinInspector.isSecret('X-Session')); // named by the settings
    const r = await page.evaluate(() => {
      const H = window.halvarinInspector;
      const bytes = (s) => new TextEncoder().encode(s);
      const million = new Uint8Array(1000003);
      for (let i = 0; i < million.length; i++) million[i] = (i * 31 + 7) & 255;
      return {
        secret: ['Authorization', 'set-cookie', 'X-Auth-Token', 'X-Api-Key', 'Stripe-Secret', 'X-Session', '-token',
          'X-Tokenizer', 'Accept'].map(H.isSecret),
        mask: [H.maskValue('Bearer x'), H.maskValue('é'), H.maskValue('')],
        sha: [H.sha256Hex(bytes('')), H.sha256Hex(bytes('abc')), H.sha256Hex(bytes('a'.repeat(55))),
          H.sha256Hex(bytes('a'.repeat(56))), H.sha256Hex(million)],
        diff: [
          H.lineDiff(['a', 'b', 'c'], ['a', 'B', 'c']),
          H.lineDiff(['a', 'b'], ['a', 'b', 'c']),
          H.lineDiff(['x', 'a', 'y'], ['a']),
          H.lineDiff([], []),
        ].map((ops) => ops.map((o) => o[0] + (o[1] === null ? '' : o[1]) + '|' + (o[2] === null ? '' : o[2])).join(' ')),
      };
    });
    assert.deepEqual(r.secret, [true, true, true, true, true, true, false, false, false]);
    assert.deepEqual(r.mask, ['•••••••• (8 bytes)', '•••••••• (2 bytes)', '•••••••• (0 bytes)']);
    const sha = (b) => require('node:crypto').createHash('sha256').update(b).digest('hex');
    const million = Buffer.alloc(1000003);
    for (let i = 0; i < million.length; i++) million[i] = (i * 31 + 7) & 255;
    assert.deepEqual(r.sha, [sha(''), sha('abc'), sha('a'.repeat(55)), sha('a'.repeat(56)), sha(million)]);
    assert.deepEqual(r.diff, ['=a|a -b| +|B =c|c', '=a|a =b|b +|c', '-x| =a|a -y|', '']);
  });

  test('Copy as cURL: quoting, skipped headers, --compressed and body warnings', async () => {
    await open();
    const cmds = await page.evaluate(() => {
      const H = window.halvarinInspector;
      const base = { id: 'abc', scheme: 'https', host: "it's.example", url: "/p?q='x'", method: 'GET', request_headers: {} };
      const text = (t, extra) => Object.assign({ kind: 'text', size: t.length, captured: t.length, text: t }, extra || {});
      return [
        H.curlCommand(Object.assign({}, base, {
          request_headers: {
            'x-b': ['2'], 'X-A': ['1', "o'k"], Host: ['h'], 'Content-Length': ['3'], 'X-Forwarded-For': ['1.2.3.4'],
            'Accept-Encoding': ['gzip, br'], Connection: ['close'], TE: ['trailers'], 'X-Real-IP': ['9.9.9.9'],
          },
        })),
        H.curlCommand(Object.assign({}, base, { method: 'M-SEARCH' })),
        H.curlCommand(Object.assign({}, base, { method: 'POST', request_body: { kind: 'empty', size: 0 } })),
        H.curlCommand(Object.assign({}, base, { method: 'POST', request_body: { kind: 'binary', size: 10, captured: 10 } })),
        H.curlCommand(Object.assign({}, base, { method: 'PATCH', request_body: text('a', { truncated: true, size: 9 }) })),
        H.curlCommand(Object.assign({}, base, { method: 'POST', request_body: text('{}', { decoded: true }) })),
        H.curlCommand(Object.assign({}, base, { method: 'GET', request_headers: { 'Accept-Encoding': ['identity'] } })),
      ];
    });
    assert.equal(cmds[0].command, [
      'curl', "'https://it'\\''s.example/p?q='\\''x'\\'''", "-H 'X-A: 1'", "-H 'X-A: o'\\''k'", "-H 'x-b: 2'", '--compressed',
    ].join(' \\\n  '));
    assert.equal(cmds[0].warning, '');
    assert.match(cmds[1].command, /^curl \\\n {2}-X 'M-SEARCH' \\\n/);
    assert.match(cmds[2].command, /^curl \\\n {2}-X POST \\\n/, 'a POST without a body names its method');
    assert.doesNotMatch(cmds[3].command, /-X/);
    assert.ok(cmds[3].command.endsWith('--data-binary @abc-request.bin'));
    assert.equal(cmds[3].warning, 'The request body is binary: download it from the Request body tab next to the command.');
    assert.match(cmds[4].command, /-X PATCH[^]*--data-raw 'a'$/);
    assert.equal(cmds[4].warning, 'The request body was truncated, so the copied body is incomplete.');
    assert.ok(cmds[5].command.endsWith('--data-binary @abc-request.bin'), 'a decoded body is not the bytes that were sent');
    assert.doesNotMatch(cmds[6].command, /compressed|Accept-Encoding/);

    // Through the button: a warning makes an error toast.
    fake.add({ method: 'PUT', request_body: { kind: 'binary', size: 4, captured: 4, preview_base64: 'AAECAw==', display_size: 4 } });
    await page.waitForSelector('#list .row');
    await page.click('#list .row');
    await page.waitForFunction(() => !document.getElementById('d-curl').disabled);
    await page.click('#d-curl');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('cURL copied. '));
    assert.equal(await P.text(page, '#toast'),
      'cURL copied. The request body is binary: download it from the Request body tab next to the command.');
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast toast-error show');
    assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^curl \\\n {2}-X PUT \\\n/);
  });

  test('live events: updates replace rows, stray updates and bad data are ignored, resync reloads', async () => {
    const a = fake.add({ url: '/a' }, true);
    await open();
    await page.waitForSelector('#list .row');
    const b = fake.add({ url: '/b', method: 'POST', status: 0, open: true, hijacked: true, upgraded: true });
    await P.waitTopRow(page, 'POST', '/b');
    assert.deepEqual((await P.rows(page))[0].tags, ['ws · open']);
    assert.equal(await P.text(page, '#list .row .row-dur'), 'open');

    await page.click('#list .row');
    await page.waitForSelector('.kv');
    fake.update(b.id, { status: 101, status_text: 'Switching Protocols', open: false, duration_ms: 2500 });
    await page.waitForFunction(() => document.querySelector('#list .row .status').textContent === '101');
    assert.deepEqual((await P.rows(page)).map((r) => r.url), ['/b', '/a']);
    assert.deepEqual((await P.rows(page))[0].tags, ['ws']);
    assert.equal(await P.selectedURL(page), '/b', 'the replaced row stays selected');
    await page.waitForFunction(() => [...document.querySelectorAll('#d-meta .meta-value')].some((e) => e.textContent === '2.50 s'));
    assert.equal((await P.summary(page)).Connection, 'Upgraded (WebSocket) — closed');

    fake.update('zzzzzzzzzz', { url: '/stray', method: 'GET' });
    fake.sendRaw('event: request\ndata: not json\n\n');
    fake.sendRaw('event: request\ndata: {"url":"/no-id"}\n\n');
    fake.sendRaw('event: update\ndata: {"id":""}\n\n');
    await page.waitForTimeout(200);
    assert.deepEqual((await P.rows(page)).map((r) => r.url), ['/b', '/a']);

    // Entries that only the server knows arrive with a resync.
    fake.add({ url: '/c' }, true);
    fake.evict(a.id);
    fake.send('resync', {});
    await page.waitForFunction(() => [...document.querySelectorAll('#list .row-url')].map((u) => u.textContent).join() === '/c,/b');
  });

  test('events during a refresh are applied on top of the new list', async () => {
    fake.add({ url: '/old' }, true);
    await open();
    await page.waitForSelector('#list .row');
    fake.delayList = 600;
    fake.add({ url: '/listed' }, true);
    fake.send('resync', {});
    await page.waitForTimeout(150);
    // Arrives while the list is being fetched: the fetched list does not hold it.
    const live = fake.add({ url: '/live' });
    fake.entries = fake.entries.filter((e) => e.id !== live.id);
    await page.waitForFunction(() => [...document.querySelectorAll('#list .row-url')].map((u) => u.textContent).join() === '/live,/listed,/old',
      null, { timeout: 5000 });
    assert.equal(await P.text(page, '#count'), '3 requests');
  });

  test('the detail cache keeps 40 entries and moving with the keys reuses it', async () => {
    for (let i = 0; i < 45; i++) fake.add({ url: '/n' + i }, true);
    await open();
    await page.waitForFunction(() => document.querySelectorAll('#list .row').length === 45);
    const loads = () => fake.log.filter((l) => /^GET \/api\/requests\/[^/]+$/.test(l)).length;
    await page.click('.brand');
    const start = loads();
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('j');
      await page.waitForSelector('.kv');
    }
    for (let i = 0; i < 2; i++) {
      await page.keyboard.press('k');
      await page.waitForSelector('.kv');
    }
    assert.equal(loads() - start, 3, 'back and forth loads each entry once');
    // 41 more distinct entries push the first one out of the cache.
    for (let i = 0; i < 41; i++) {
      await page.keyboard.press('j');
      await page.waitForSelector('.kv');
    }
    const before = loads();
    await page.click('#list .row');
    await page.waitForSelector('.kv');
    assert.equal(loads() - before, 1, 'the oldest cached detail was dropped');
    assert.equal(await P.selectedURL(page), '/n44');
  });

  test('API failures: detail, replay and clear', async () => {
    const e = fake.add({ url: '/fails', method: 'POST' }, true);
    const locked = fake.add({ url: '/locked', replayable: false, replay_note: 'CONNECT requests cannot be replayed' }, true);
    await open();
    await page.waitForSelector('#list .row');
    page.allowNetworkError(/status of (500|429|502|403)/);
    fake.failures.set('GET /api/requests/' + e.id, [500, 'disk on fire']);
    await P.selectRow(page, 'POST', '/fails');
    await page.waitForSelector('.notice-error');
    assert.equal(await P.text(page, '.notice-error .notice-title'), 'Could not load this request');
    assert.equal(await P.text(page, '.notice-error .notice-text'), 'disk on fire');
    assert.equal(await page.isDisabled('#d-curl'), true);
    fake.failures.clear();

    await P.selectRow(page, 'GET', '/locked');
    assert.equal(await page.isDisabled('#d-replay'), true);
    assert.equal(await page.getAttribute('#d-replay', 'title'), locked.replay_note);
    assert.equal(await P.text(page, '#d-replay-note'), locked.replay_note);
    assert.equal((await P.summary(page)).Replay, locked.replay_note);

    await P.selectRow(page, 'POST', '/fails');
    fake.replayAnswer = () => [429, { error: 'too many replays in progress' }];
    await page.click('#d-replay');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Replay failed: too many replays in progress');
    assert.equal(await page.isDisabled('#d-replay'), false, 'enabled again afterwards');
    fake.replayAnswer = (d) => {
      const n = fake.add(Object.assign({}, d, { id: 'replay0001', replay_of: d.id, status: 0, error: 'handler aborted without sending a response' }));
      return [502, { id: n.id, request: summary(n), error: 'replayed request aborted' }];
    };
    await page.click('#d-replay');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'replayed request aborted');
    assert.equal(await P.selectedID(page), 'replay0001');
    assert.deepEqual((await P.rows(page))[0].tags, ['replay', 'error']);
    assert.equal((await P.rows(page))[0].status, 'ERR');

    fake.failures.set('DELETE /api/requests', [403, 'cross-origin request rejected']);
    await page.click('#clear');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Clear failed: cross-origin request rejected');
    assert.equal((await P.rows(page)).length, 3, 'nothing is dropped when Clear fails');
  });

  test('bodies: JSON sniffed from the text, view choice remembered, huge JSON uncoloured, chips and empty kinds', async () => {
    const text = (t, extra) => Object.assign({ kind: 'text', size: t.length, captured: t.length, display_size: t.length, text: t }, extra || {});
    const big = '[' + Array.from({ length: 45000 }, (_, i) => '{"n":' + i + '}').join(',') + ']';
    fake.add({ url: '/big', response_body: text(big, { content_type: 'application/json' }) }, true);
    fake.add({ url: '/gz', response_body: text('{"x": 1}', { content_type: 'text/plain', encoding: 'gzip', decoded: true, size: 30, captured: 30,
      truncated: true, decode_error: 'partially decoded: unexpected EOF', display_size: 8 }) }, true);
    fake.add({ url: '/sniff', method: 'POST', request_body: text('  {"a": [1, 2]}', { content_type: 'text/plain' }),
      response_body: text('not json', { content_type: 'application/json' }) }, true);
    fake.add({ url: '/ws', status: 101, upgraded: true, hijacked: true, replayable: false, response_body: { kind: 'empty', size: 0 } }, true);
    fake.add({ url: '/nocap', response_body: { kind: 'empty', size: 99, captured: 0 } }, true);
    await open();
    await page.waitForFunction(() => document.querySelectorAll('#list .row').length === 5);

    await P.selectRow(page, 'POST', '/sniff');
    await P.openTab(page, 'Request body');
    assert.equal(await P.text(page, '#d-panel pre.pretty'), '{\n  "a": [\n    1,\n    2\n  ]\n}');
    await P.openTab(page, 'Response body');
    assert.equal(await page.$('#d-panel .segmented'), null, 'text that does not parse has only the raw view');
    assert.equal(await P.text(page, '#d-panel pre.raw'), 'not json');

    await P.openTab(page, 'Request body');
    await page.click('#d-panel .seg:text-is("Raw")');
    await P.selectRow(page, 'GET', '/gz');
    await P.openTab(page, 'Response body');
    assert.equal(await P.text(page, '#d-panel .seg[aria-pressed="true"]'), 'Pretty', 'the choice is kept per body part');
    const chips = await page.$$eval('#d-panel .chip', (cs) => cs.map((c) => c.textContent));
    assert.deepEqual(chips, ['text/plain', '30 B', 'gzip · decoded 8 B', 'Truncated — first 30 B captured',
      'partially decoded: unexpected EOF']);
    await P.selectRow(page, 'POST', '/sniff');
    await P.openTab(page, 'Request body');
    assert.equal(await P.text(page, '#d-panel .seg[aria-pressed="true"]'), 'Raw');

    await P.selectRow(page, 'GET', '/big');
    await P.openTab(page, 'Response body');
    assert.equal(await page.$$eval('#d-panel pre.pretty span', (s) => s.length), 0);
    assert.ok((await P.text(page, '#d-panel pre.pretty')).startsWith('[\n  {\n    "n": 0\n  },\n  {'));

    await P.selectRow(page, 'GET', '/ws');
    await P.openTab(page, 'Response body');
    assert.equal(await P.text(page, '#d-panel .panel-empty'), 'The connection was upgraded (WebSocket); frames are not captured.');
    await P.selectRow(page, 'GET', '/nocap');
    assert.equal(await P.text(page, '#d-panel .panel-empty'), 'Body was not captured.');
    await P.openTab(page, 'Request body');
    assert.equal(await P.text(page, '#d-panel .panel-empty'), 'No body.');
  });

  test('tunnels in every answer shape, with up, down and starting pills', async () => {
    fake.tunnels = {
      tunnels: [
        { name: 'api', public_url: 'https://api.example.test', local_addr: 'localhost:8080', up: true },
        { Name: 'db', URL: 'tcp://1.2.3.4:5432', Addr: 'localhost:5432', Error: 'port taken' },
        { NAME: 'new', LocalAddr: 'localhost:9000' },
      ],
    };
    await open();
    await page.waitForFunction(() => document.querySelectorAll('#tunnel-strip .pill').length === 3);
    const pills = await page.$$eval('#tunnel-strip .pill', (ps) => ps.map((p) => ({
      cls: p.className, text: p.textContent, title: p.title, link: p.querySelector('a') ? p.querySelector('a').href : null,
    })));
    assert.deepEqual(pills, [
      { cls: 'pill up', text: 'apiapi.example.test→ localhost:8080', title: 'api: https://api.example.test → localhost:8080', link: 'https://api.example.test/' },
      { cls: 'pill down', text: 'dbtcp://1.2.3.4:5432→ localhost:5432', title: 'port taken', link: null },
      { cls: 'pill up', text: 'newstarting…→ localhost:9000', title: 'new:  → localhost:9000', link: null },
    ]);
    assert.equal(await P.text(page, '.empty-tunnels .tunnel-err'), 'port taken');
    // An object of tunnels by name; null changes nothing.
    fake.tunnels = { one: { name: 'one', url: 'http://one.test', addr: ':1' } };
    await page.waitForFunction(() => document.querySelectorAll('#tunnel-strip .pill').length === 1, null, { timeout: 8000 });
    fake.tunnels = null;
    await page.waitForTimeout(5500);
    assert.equal(await P.text(page, '#tunnel-strip .pill-name'), 'one');
  });

  test('hostile tunnel names, URLs and captured fields from the API stay text', async () => {
    // The agent refuses such tunnel names, but the page must not rely on it.
    const img = '<img src=x onerror=__halvarinPwned(1)>';
    fake.tunnels = [
      { Name: img, PublicURL: 'javascript:__halvarinPwned(2)', LocalAddr: '<script>__halvarinPwned(3)</script>', Up: true },
      { Name: 'ok', PublicURL: 'https://x.test/"><img src=x onerror=__halvarinPwned(4)>', LocalAddr: ':1', Err: img },
    ];
    fake.add({ tunnel: img, host: '<b>h</b>', url: '/<svg onload=__halvarinPwned(5)>', remote_addr: img,
      status_text: '<i>OK</i>', request_headers: { '<x onclick=y>': ['<script>__halvarinPwned(6)</script>'] } }, true);
    await open();
    await page.waitForFunction(() => document.querySelectorAll('#tunnel-strip .pill').length === 2);
    await page.click('#list .row');
    for (const tab of ['Summary', 'Request headers', 'Response headers', 'Request body', 'Response body']) {
      await P.openTab(page, tab);
    }
    await P.openTab(page, 'Summary');
    const kv = await P.summary(page);
    assert.equal(kv.Tunnel, img);
    assert.equal(kv['Remote address'], img);
    assert.equal(kv.URL, 'http://<b>h</b>/<svg onload=__halvarinPwned(5)>');
    const view = await page.evaluate(() => ({
      pills: [...document.querySelectorAll('#tunnel-strip .pill')].map((p) => p.textContent),
      titles: [...document.querySelectorAll('#tunnel-strip .pill')].map((p) => p.title),
      links: [...document.querySelectorAll('a[href]')].map((a) => a.getAttribute('href')),
      row: document.querySelector('#list .row').textContent,
      elements: document.querySelectorAll('script, img, svg:not(.mark), b, i, x').length,
    }));
    assert.deepEqual(view.pills, [img + 'javascript:__halvarinPwned(2)→ <script>__halvarinPwned(3)</script>',
      'okx.test/"><img src=x onerror=__halvarinPwned(4)>→ :1']);
    assert.deepEqual(view.titles, [img + ': javascript:__halvarinPwned(2) → <script>__halvarinPwned(3)</script>', img]);
    assert.ok(view.links.every((h) => /^(https?:|#|\/api\/)/.test(h)), view.links.join(' '));
    assert.ok(view.links.includes('https://x.test/%22%3E%3Cimg%20src=x%20onerror=__halvarinPwned(4)%3E'), view.links.join(' '));
    assert.ok(view.row.includes('<b>h</b> · ' + img), view.row);
    assert.equal(view.elements, 1, 'only the page\'s own script element');
  });

  test('a request arriving while scrolled down keeps the list in place; the list trims to max_requests', async () => {
    fake.maxRequests = 60;
    for (let i = 0; i < 60; i++) fake.add({ url: '/s' + i }, true);
    await open();
    await page.waitForFunction(() => document.querySelectorAll('#list .row').length === 60);
    await page.evaluate(() => { document.getElementById('list').scrollTop = 400; });
    await page.waitForTimeout(50);
    const firstVisible = () => page.evaluate(() => {
      const list = document.getElementById('list');
      const top = list.getBoundingClientRect().top;
      return [...list.querySelectorAll('.row')].find((r) => r.getBoundingClientRect().bottom > top + 1).dataset.id;
    });
    const before = await firstVisible();
    fake.add({ url: '/new' });
    await P.waitTopRow(page, 'GET', '/new');
    assert.equal(await firstVisible(), before);
    assert.equal(await page.$$eval('#list .row', (r) => r.length), 60);
    assert.equal((await P.rows(page)).pop().url, '/s1');
    fake.maxRequests = 200;
  });

  test('the event stream failing for good shows "Disconnected" and a new stream brings it back', async () => {
    await open();
    page.allowNetworkError(/status of 503|ERR_INCOMPLETE_CHUNKED_ENCODING/);
    fake.failures.set('GET /api/events', [503, 'down']);
    fake.dropStreams();
    // First the browser's own retry, then the failed retry ends the stream for good.
    await page.waitForFunction(() => document.getElementById('live-label').textContent === 'Reconnecting…');
    assert.equal(await page.getAttribute('#live', 'title'), 'Live updates');
    await page.waitForFunction(() => document.getElementById('live-label').textContent === 'Disconnected', null, { timeout: 10000 });
    assert.equal(await page.getAttribute('#live', 'class'), 'live live-offline');
    assert.equal(await P.text(page, '#list-note'), 'No requests captured.');
    fake.failures.clear();
    await P.waitLive(page);
    assert.equal(await P.text(page, '#list-note'), 'No requests yet.');
  });
});
