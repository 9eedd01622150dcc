// The real thing: halvarin-server, a local web app and the halvarin agent with
// its request inspector, all on loopback ports of this machine. Traffic is made
// with curl through the public side of the tunnel.
'use strict';

const { spawn, execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '../../..');
const AGENT = process.env.HALVARIN_BIN || path.join(ROOT, 'build/release/src/cli/halvarin');
const SERVER = process.env.HALVARIN_SERVER_BIN || path.join(ROOT, 'build/release/src/server/halvarin-server');

// A JSON document whose 20-digit id does not fit a double.
const BIG_JSON = '{"id":98765432109876543210,"name":"big","ratio":1.50,"tags":["a","b"],"empty":{},"none":[],"ok":true,"nothing":null}';
// Larger than the inspector keeps of a body (1 MiB).
const BIG_TEXT = 'abcdefghijklmnopqrstuvwxyz0123456789\n'.repeat(45000);
const BINARY = Buffer.from(Array.from({ length: 300 }, (_, i) => (i * 37 + 11) % 256));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The local web app behind the tunnel.
function startApp() {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://app');
      const body = Buffer.concat(chunks);
      server.seen.push({ method: req.method, url: req.url, headers: req.headers, body: body.toString('utf8') });
      if (url.pathname === '/hook') {
        // The answer depends on the "amount" field, and carries markup that must stay text.
        let amount = null;
        try { amount = JSON.parse(body.toString('utf8')).amount; } catch (e) { amount = null; }
        const first = amount === 1;
        res.writeHead(first ? 200 : 202, {
          'Content-Type': 'application/json',
          'X-Result': first ? '<b id="inj-a">first</b>' : '<img id="inj-b" src=x onerror="__halvarinPwned(\'header\')">',
        });
        return res.end(JSON.stringify({ note: '<script>__halvarinPwned("body")</script>', received: amount, who: 'ann' }));
      }
      if (url.pathname === '/big') {
        res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
        return res.end(BIG_TEXT);
      }
      const m = /^\/status\/(\d{3})$/.exec(url.pathname);
      if (m) {
        res.writeHead(Number(m[1]), { 'Content-Type': 'text/plain' });
        return res.end('status ' + m[1] + '\n');
      }
      if (url.pathname === '/json') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(BIG_JSON);
      }
      if (url.pathname === '/binary') {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
        return res.end(BINARY);
      }
      if (url.pathname === '/echo') {
        res.writeHead(200, { 'Content-Type': req.headers['content-type'] || 'application/octet-stream' });
        return res.end(Buffer.concat(chunks));
      }
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('hello from the local app\n');
    });
  });
  // WebSocket handshake: answer 101 and keep the connection until the client goes.
  server.on('upgrade', (req, socket) => {
    const key = req.headers['sec-websocket-key'] || '';
    const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      'Sec-WebSocket-Accept: ' + accept + '\r\n\r\n');
    server.upgraded.add(socket);
    socket.on('error', () => {});
    socket.on('data', () => {});
    socket.on('end', () => socket.end());
    socket.on('close', () => server.upgraded.delete(socket));
  });
  server.upgraded = new Set();
  server.seen = [];
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

class System {
  constructor(opts) {
    this.opts = opts || {};
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'halvarin-browser-'));
    this.token = 'hvat_browser_' + crypto.randomBytes(12).toString('hex');
    this.procs = [];
    this.tunnelName = this.opts.tunnelName || 'web';
  }

  async start() {
    for (const f of [AGENT, SERVER]) {
      if (!fs.existsSync(f)) throw new Error('missing ' + f + ' (build the halvarin and halvarin-server targets first)');
    }
    this.app = await startApp();
    this.appPort = this.app.address().port;
    this.serverPort = await freePort();
    this.webPort = await freePort();
    fs.writeFileSync(path.join(this.dir, 'tokens.txt'), this.token + '\n', { mode: 0o600 });
    this.server = this.spawn('server', SERVER, ['--listen', '127.0.0.1:' + this.serverPort,
      '--authtoken-file', path.join(this.dir, 'tokens.txt'), '--reserve-subdomain', 'web',
      '--log', path.join(this.dir, 'server.log')]);
    await this.waitPort(this.serverPort);
    await this.startAgent();
    this.publicBase = 'http://web.localhost:' + this.serverPort;
    return this;
  }

  spawn(tag, bin, args, env) {
    const out = fs.openSync(path.join(this.dir, tag + '.out'), 'a');
    const p = spawn(bin, args, {
      stdio: ['ignore', out, out],
      env: Object.assign({}, process.env, { XDG_CONFIG_HOME: path.join(this.dir, 'config'), NO_COLOR: '1' }, env || {}),
    });
    fs.closeSync(out);
    p.exited = new Promise((resolve) => p.on('exit', (code, sig) => resolve(code === null ? sig : code)));
    this.procs.push(p);
    return p;
  }

  log(tag) {
    try { return fs.readFileSync(path.join(this.dir, tag + '.out'), 'utf8'); } catch (e) { return ''; }
  }

  async startAgent() {
    this.agent = this.spawn('agent', AGENT, ['http', String(this.appPort), '--subdomain', 'web',
      '--name', this.tunnelName,
      '--server', 'ws://127.0.0.1:' + this.serverPort + '/_halvarin/tunnel',
      '--web-addr', '127.0.0.1:' + this.webPort], { HALVARIN_AUTHTOKEN: this.token });
    this.inspector = 'http://127.0.0.1:' + this.webPort;
    // Ready when the inspector answers and the tunnel carries a request.
    const end = Date.now() + 20000;
    while (Date.now() < end) {
      if (this.agent.exitCode !== null) break;
      const r = await this.curl(['-o', '/dev/null', '-w', '%{http_code}', 'http://web.localhost:' + this.serverPort + '/ready'], true);
      if (r.stdout === '200') {
        const api = await this.curl(['-o', '/dev/null', '-w', '%{http_code}', this.inspector + '/api/requests'], true);
        if (api.stdout === '200') {
          // Start from an empty store once the probe has been captured.
          await this.waitEntry('/ready');
          await this.curl(['-X', 'DELETE', this.inspector + '/api/requests']);
          return;
        }
      }
      await sleep(150);
    }
    throw new Error('agent did not come up:\n' + this.log('agent'));
  }

  async list() {
    return JSON.parse((await this.curl([this.inspector + '/api/requests'])).stdout);
  }

  // The newest stored entry for pathname; an exchange is stored just after its
  // response went out, so it may lag behind curl by a moment.
  async waitEntry(pathname) {
    const end = Date.now() + 10000;
    while (Date.now() < end) {
      const e = (await this.list()).requests.find((r) => r.url === pathname);
      if (e) return e;
      await sleep(50);
    }
    throw new Error('no entry for ' + pathname);
  }

  async stopAgent() {
    if (!this.agent) return;
    this.agent.kill('SIGTERM');
    const res = await Promise.race([this.agent.exited, sleep(5000).then(() => 'timeout')]);
    if (res === 'timeout') {
      this.agent.kill('SIGKILL');
      await this.agent.exited;
    }
    this.agent = null;
  }

  async waitPort(port) {
    const end = Date.now() + 10000;
    while (Date.now() < end) {
      const ok = await new Promise((resolve) => {
        const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
        c.on('error', () => resolve(false));
      });
      if (ok) return;
      await sleep(50);
    }
    throw new Error('port ' + port + ' never opened');
  }

  // curl with the given arguments; rejects on failure unless `lenient`.
  curl(args, lenient) {
    return new Promise((resolve, reject) => {
      execFile('curl', ['-sS', '--max-time', '20'].concat(args), { maxBuffer: 1 << 24 }, (err, stdout, stderr) => {
        if (err && !lenient) reject(new Error('curl ' + args.join(' ') + ': ' + stderr));
        else resolve({ stdout: stdout, stderr: stderr, code: err ? err.code : 0 });
      });
    });
  }

  // A request through the tunnel: path plus extra curl arguments.
  request(pathname, extra) {
    return this.curl((extra || []).concat(['-o', '/dev/null', this.publicBase + pathname]));
  }

  // Many GETs in one curl process, `parallel` at a time.
  burst(paths, parallel) {
    const args = [];
    if (parallel) args.push('--parallel', '--parallel-max', String(parallel));
    for (const p of paths) args.push('-o', '/dev/null', this.publicBase + p);
    return this.curl(args);
  }

  async stop() {
    for (const p of this.procs) if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
    await Promise.all(this.procs.map((p) => p.exited));
    if (this.app) {
      for (const s of this.app.upgraded) s.destroy();
      this.app.closeAllConnections();
      await new Promise((r) => this.app.close(() => r()));
    }
    if (!process.env.HALVARIN_KEEP_LOGS) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { System, BIG_JSON, BIG_TEXT, BINARY, freePort, sleep };
