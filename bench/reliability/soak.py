#!/usr/bin/env python3
"""Mixed HTTP and TCP load through halvarin and halvarin-server (separate
processes) for a while, sampling both processes' RSS and open descriptors
every 10 s into a CSV, and reporting the drift from the level after warm-up.

    python3 bench/reliability/soak.py [SECONDS=1800] [CSV=soak.csv] [WARMUP=180]

Load: 4 HTTP clients on kept-alive connections (answers of 1 KiB to 1 MiB,
every fifth request with "Connection: close", every third a POST of up to
256 KiB), 4 TCP clients (echo of up to 512 KiB on a fresh connection each
time) and 1 client opening many short TCP connections. Every answer is
checked byte for byte. Drift is the mean of the last 3 samples against the
mean of the 3 samples after WARMUP seconds; the goal is within 5 %."""

import csv
import http.client
import random
import sys
import threading
import time

from rig import Rig, block


def main():
    duration = int(sys.argv[1]) if len(sys.argv) > 1 else 1800
    out = sys.argv[2] if len(sys.argv) > 2 else "soak.csv"
    warmup = int(sys.argv[3]) if len(sys.argv) > 3 else 180
    rig = Rig()
    rig.start()
    stop = threading.Event()
    stats = {"http_ok": 0, "http_fail": 0, "tcp_ok": 0, "tcp_fail": 0}
    lock = threading.Lock()

    def count(key):
        with lock:
            stats[key] += 1

    def http_client(k):
        rnd = random.Random(k)
        conn = None
        i = 0
        while not stop.is_set():
            i += 1
            size = rnd.choice((1024, 16384, 131072, 1048576))
            close = i % 5 == 0
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", rig.port, timeout=30)
                hdrs = {"Host": "%s:%d" % (rig.host, rig.port)}
                if close:
                    hdrs["Connection"] = "close"
                body = None
                if i % 3 == 0:
                    body = block(k * 1000 + i, rnd.randint(1, 262144))
                conn.request("POST" if body else "GET", "/?size=%d&seed=%d" % (size, i), body=body, headers=hdrs)
                r = conn.getresponse()
                data = r.read()
                ok = r.status == 200 and data == block(i, size)
                count("http_ok" if ok else "http_fail")
                if close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException):
                count("http_fail")
                conn = None

    def tcp_client(k, big):
        rnd = random.Random(100 + k)
        while not stop.is_set():
            data = block(rnd.randint(0, 10**6), rnd.randint(1, 524288) if big else 64)
            try:
                count("tcp_ok" if rig.tcp_echo(data) else "tcp_fail")
            except OSError:
                count("tcp_fail")

    workers = [threading.Thread(target=http_client, args=(k,)) for k in range(4)]
    workers += [threading.Thread(target=tcp_client, args=(k, True)) for k in range(4)]
    workers += [threading.Thread(target=tcp_client, args=(9, False))]
    for w in workers:
        w.start()
    rows = []
    start = time.time()
    try:
        with open(out, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["t_s", "server_rss_kib", "server_fds", "agent_rss_kib", "agent_fds",
                        "http_ok", "http_fail", "tcp_ok", "tcp_fail"])
            while time.time() - start < duration:
                time.sleep(10)
                (srss, sfd, _), (arss, afd, _) = rig.readings()
                with lock:
                    s = dict(stats)
                row = [round(time.time() - start), srss, sfd, arss, afd,
                       s["http_ok"], s["http_fail"], s["tcp_ok"], s["tcp_fail"]]
                rows.append(row)
                w.writerow(row)
                f.flush()
    finally:
        stop.set()
        for t in workers:
            t.join()
        rig.stop()

    def level(sel, col):
        vals = [r[col] for r in sel]
        return sum(vals) / len(vals)

    after_warm = [r for r in rows if r[0] >= warmup][:3] or rows[:3]
    last = rows[-3:]
    bad = False
    print("soak: %d s, %d samples in %s; %d HTTP exchanges (%d failed), %d TCP echoes (%d failed)"
          % (rows[-1][0], len(rows), out, rows[-1][5] + rows[-1][6], rows[-1][6], rows[-1][7] + rows[-1][8],
             rows[-1][8]))
    for name, col in (("server RSS KiB", 1), ("server fds", 2), ("agent RSS KiB", 3), ("agent fds", 4)):
        w0, w1 = level(after_warm, col), level(last, col)
        drift = (w1 - w0) * 100.0 / w0 if w0 else 0.0
        peak = max(r[col] for r in rows)
        print("%-15s after warm-up %9.1f  end %9.1f  drift %+6.1f %%  peak %d" % (name, w0, w1, drift, peak))
        if "RSS" in name and drift > 5:
            bad = True
    print("curve (every ~10 % of the run): t_s server_rss server_fds agent_rss agent_fds")
    step = max(1, len(rows) // 10)
    for r in rows[::step] + ([rows[-1]] if (len(rows) - 1) % step else []):
        print("  %5d %7d %4d %7d %4d" % tuple(r[:5]))
    if rows[-1][6] or rows[-1][8]:
        bad = True
    print("result:", "FAIL" if bad else "ok")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
