// A stand-in for the agent's inspector server: the same static files, headers
// and JSON API, with a store the tests fill and change directly. It reaches the
// page states that real traffic makes hard to hit on cue (an update for an
// unknown id, a resync, a failing API, exact eviction).
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const STATIC_DIR = path.resolve(__dirname, '../../../src/inspect/static');
const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; " +
  "connect-src 'self'; font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

let idSeq = 0;
function newID() {
  idSeq++;
  return 'f' + idSeq.toString(36).padStart(9, '0');
}

function body(kind, fields) {
  return Object.assign({ size: 0, captured: 0, truncated: false, kind: kind, display_size: 0 }, fields);
}

// A detail record with sensible defaults; `over` replaces any field.
function makeEntry(over) {
  const d = Object.assign({
    id: newID(),
    tunnel: 'web',
    time: new Date().toISOString(),
    duration_ms: 4.2,
    remote_addr: '203.0.113.7',
    method: 'GET',
    scheme: 'http',
    host: 'web.localhost:8080',
    url: '/',
    status: 200,
    status_text: 'OK',
    request_size: 0,
    response_size: 0,
    replayable: true,
    proto: 'HTTP/1.1',
    request_headers: { 'User-Agent': ['curl/7.88.1'], Accept: ['*/*'] },
    request_body: body('empty'),
    response_headers: { 'Content-Type': ['text/plain'] },
    response_body: body('empty'),
  }, over || {});
  return d;
}

const SUMMARY_KEYS = ['id', 'tunnel', 'replay_of', 'time', 'duration_ms', 'remote_addr', 'method', 'scheme', 'host',
  'url', 'status', 'status_text', 'request_size', 'response_size', 'content_type', 'replayable', 'replay_note',
  'hijacked', 'upgraded', 'open', 'error'];

function summary(d) {
  const s = {};
  for (const k of SUMMARY_KEYS) if (d[k] !== undefined) s[k] = d[k];
  return s;
}

class FakeInspector {
  constructor(opts) {
    this.maxRequests = (opts && opts.maxRequests) || 200;
    this.entries = [];          // newest first
    this.streams = new Set();
    this.tunnels = [{ Name: 'web', Proto: 'http', PublicURL: 'http://web.localhost:8080', LocalAddr: 'localhost:3000', Up: true, Err: '' }];
    this.failures = new Map();  // "METHOD path" -> [status, error]
    this.replayAnswer = null;   // function(entry) -> [status, body]
    this.log = [];
    this.server = http.createServer((req, res) => this.handle(req, res));
  }

  listen() {
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => {
      this.url = 'http://127.0.0.1:' + this.server.address().port;
      resolve(this.url);
    }));
  }

  close() {
    for (const s of this.streams) s.destroy();
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  // Store side.
  add(over, silent) {
    const d = makeEntry(over);
    this.entries.unshift(d);
    while (this.entries.length > this.maxRequests) this.entries.pop();
    if (!silent) this.send('request', summary(d));
    return d;
  }
  update(id, changes) {
    const d = this.entries.find((e) => e.id === id);
    if (d) Object.assign(d, changes);
    this.send('update', summary(d || Object.assign({ id: id }, changes)));
  }
  evict(id) { this.entries = this.entries.filter((e) => e.id !== id); }
  clear() {
    this.entries = [];
    this.send('clear', {});
  }
  send(event, data) {
    const frame = 'event: ' + event + '\ndata: ' + JSON.stringify(data) + '\n\n';
    for (const s of this.streams) s.write(frame);
  }
  sendRaw(text) {
    for (const s of this.streams) s.write(text);
  }
  dropStreams() {
    for (const s of this.streams) s.destroy();
    this.streams.clear();
  }

  json(res, status, value) {
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store', 'X-Content-Type-Options': 'nosniff' });
    res.end(JSON.stringify(value) + '\n');
  }

  handle(req, res) {
    const url = new URL(req.url, 'http://x');
    const p = url.pathname;
    this.log.push(req.method + ' ' + p);
    const fail = this.failures.get(req.method + ' ' + p);
    if (fail) return this.json(res, fail[0], { error: fail[1] });

    if (req.method === 'GET' && (p === '/' || p.startsWith('/static/'))) {
      const name = p === '/' ? 'index.html' : p.slice('/static/'.length);
      const ext = path.extname(name);
      if (!TYPES[ext] || name.includes('/')) { res.writeHead(404); return res.end('404 page not found'); }
      let data;
      try { data = fs.readFileSync(path.join(STATIC_DIR, name)); } catch (e) { res.writeHead(404); return res.end('404 page not found'); }
      const h = { 'Content-Type': TYPES[ext], 'Cache-Control': 'no-cache', 'X-Content-Type-Options': 'nosniff', 'X-Frame-Options': 'DENY', 'Referrer-Policy': 'no-referrer' };
      if (ext === '.html') h['Content-Security-Policy'] = CSP;
      res.writeHead(200, h);
      return res.end(data);
    }
    if (p === '/api/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8', 'Cache-Control': 'no-store' });
      res.write('retry: 3000\n: connected\n\n');
      this.streams.add(res);
      req.on('close', () => this.streams.delete(res));
      return undefined;
    }
    if (p === '/api/requests' && req.method === 'GET') {
      // The answer reflects the store when the request came in, however late it is sent.
      const value = { requests: this.entries.map(summary), max_requests: this.maxRequests, max_body_bytes: 1048576 };
      if (this.delayList) return void setTimeout(() => this.json(res, 200, value), this.delayList);
      return this.json(res, 200, value);
    }
    if (p === '/api/requests' && req.method === 'DELETE') {
      this.clear();
      res.writeHead(204);
      return res.end();
    }
    if (p === '/api/tunnels') return this.json(res, 200, this.tunnels);
    if (p === '/api/settings') {
      return this.json(res, 200, { secret_headers: ['authorization', 'proxy-authorization', 'cookie', 'set-cookie', 'x-session'],
        secret_suffixes: ['-token', '-api-key', '-secret'], max_body_bytes: 1048576 });
    }
    let m = /^\/api\/requests\/([^/]+)$/.exec(p);
    if (m && req.method === 'GET') {
      const d = this.entries.find((e) => e.id === decodeURIComponent(m[1]));
      if (!d) return this.json(res, 404, { error: 'request not found (it may have been evicted from the buffer)' });
      return this.json(res, 200, d);
    }
    m = /^\/api\/requests\/([^/]+)\/replay$/.exec(p);
    if (m && req.method === 'POST') {
      const d = this.entries.find((e) => e.id === decodeURIComponent(m[1]));
      if (!d) return this.json(res, 404, { error: 'request not found (it may have been evicted from the buffer)' });
      if (this.replayAnswer) {
        const [status, value] = this.replayAnswer(d);
        return this.json(res, status, value);
      }
      const n = this.add(Object.assign({}, d, { id: newID(), replay_of: d.id, time: new Date().toISOString() }));
      return this.json(res, 200, { id: n.id, request: summary(n) });
    }
    m = /^\/api\/requests\/([^/]+)\/body\/(request|response)$/.exec(p);
    if (m) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      return res.end();
    }
    res.writeHead(404);
    return res.end('404 page not found');
  }
}

module.exports = { FakeInspector, makeEntry, summary };
