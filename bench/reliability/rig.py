"""The system under test for the reliability scripts: halvarin-server and the
halvarin agent as separate processes on loopback, with a local web app and a
TCP echo service in this process, and readings of both processes' memory and
descriptors."""

import hashlib
import http.server
import os
import signal
import socket
import socketserver
import subprocess
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOKEN = "hvat_reliability-0001"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def block(seed, size):
    """size deterministic bytes for seed."""
    out = bytearray()
    i = 0
    while len(out) < size:
        out += hashlib.sha256(b"%d:%d" % (seed, i)).digest() * 64
        i += 1
    return bytes(out[:size])


class _App(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self, body, extra=()):
        q = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        size = int(q.get("size", ["0"])[0])
        seed = int(q.get("seed", ["0"])[0])
        data = block(seed, size)
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("X-Body-Sha", hashlib.sha256(body).hexdigest())
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self._answer(b"")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self._answer(self.rfile.read(n))


class _ThreadingHTTP(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 1024


class _Echo(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        while True:
            try:
                d = s.recv(65536)
            except OSError:
                return
            if not d:
                return
            s.sendall(d)


class _ThreadingTCP(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024


def proc_reading(pid):
    """(RSS in KiB, open descriptors, established TCP sockets) of a process."""
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    fds = os.listdir("/proc/%d/fd" % pid)
    socks = 0
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                socks += 1
        except OSError:
            pass
    return rss, len(fds), socks


def _interrupted(*_):
    # SIGTERM takes the same way out as Ctrl+C, so the programs are stopped.
    raise KeyboardInterrupt()


class Rig:
    """Starts everything; stop() ends what it started (SIGTERM and SIGINT included)."""

    def __init__(self, build=None, server_flags=()):
        signal.signal(signal.SIGTERM, _interrupted)
        self.build = build or os.environ.get("HV_BUILD", os.path.join(ROOT, "build", "release"))
        self.server_bin = os.path.join(self.build, "src", "server", "halvarin-server")
        self.agent_bin = os.environ.get("HV_AGENT", os.path.join(self.build, "src", "cli", "halvarin"))
        for b in (self.server_bin, self.agent_bin):
            if not os.access(b, os.X_OK):
                raise SystemExit("build %s first (cmake --build %s --target halvarin halvarin-server)" % (b, self.build))
        self.dir = tempfile.mkdtemp(prefix="hv-reliability-")
        self.app = _ThreadingHTTP(("127.0.0.1", 0), _App)
        self.echo = _ThreadingTCP(("127.0.0.1", 0), _Echo)
        for srv in (self.app, self.echo):
            threading.Thread(target=srv.serve_forever, daemon=True).start()
        self.port = free_port()
        self.tcp_port = free_port()
        self.host = "soak.localhost"
        self.server_flags = list(server_flags)
        self.server = None
        self.agent = None

    def start_server(self):
        self.server = subprocess.Popen(
            [self.server_bin, "--listen", "127.0.0.1:%d" % self.port, "--authtoken", TOKEN,
             "--log", os.path.join(self.dir, "server.log")] + self.server_flags,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start_agent(self):
        cfg = os.path.join(self.dir, "agent.yml")
        with open(cfg, "w") as f:
            f.write('authtoken: %s\nweb_addr: "false"\ntunnels:\n'
                    '  soak:\n    proto: http\n    addr: %d\n    subdomain: soak\n'
                    '  echo:\n    proto: tcp\n    addr: %d\n    remote_port: %d\n'
                    % (TOKEN, self.app.server_address[1], self.echo.server_address[1], self.tcp_port))
        log = open(os.path.join(self.dir, "agent.log"), "ab")
        self.agent = subprocess.Popen(
            [self.agent_bin, "start", "--all", "--config", cfg, "--server",
             "ws://127.0.0.1:%d/_halvarin/tunnel" % self.port, "--log", "stdout", "--log-level", "warn"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def start(self):
        self.start_server()
        self.start_agent()
        self.wait_ready()

    def wait_ready(self, limit=30):
        end = time.time() + limit
        while time.time() < end:
            try:
                if self.tcp_echo(b"ready") and self.http_get(16)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise SystemExit("the tunnels did not come up (logs in %s)" % self.dir)

    def tcp_echo(self, data):
        with socket.create_connection(("127.0.0.1", self.tcp_port), timeout=30) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            got = bytearray()
            while True:
                d = s.recv(65536)
                if not d:
                    break
                got += d
        return bytes(got) == data

    def http_get(self, size, seed=1, conn=None, close=False):
        import http.client
        own = conn is None
        c = conn or http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            hdrs = {"Host": "%s:%d" % (self.host, self.port)}
            if close:
                hdrs["Connection"] = "close"
            c.request("GET", "/?size=%d&seed=%d" % (size, seed), headers=hdrs)
            r = c.getresponse()
            body = r.read()
            return r.status, body == block(seed, size)
        finally:
            if own or close:
                c.close()

    def readings(self):
        return proc_reading(self.server.pid), proc_reading(self.agent.pid)

    def stop(self):
        for p in (self.agent, self.server):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        self.app.shutdown()
        self.echo.shutdown()
