#!/usr/bin/env python3
"""Opens and closes many short connections through a TCP tunnel (halvarin and
halvarin-server as separate processes) and compares both processes' RSS, open
descriptors and sockets before and after.

    python3 bench/reliability/churn.py [COUNT=100000] [THREADS=8]

Each connection sends 32 bytes, reads them back from the echo service behind
the tunnel and closes. Exit status 1 when a connection failed, descriptors did
not return to the baseline or RSS grew by more than 10 %."""

import sys
import threading
import time

from rig import Rig


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    rig = Rig()
    rig.start()
    failures = []
    done = [0]
    lock = threading.Lock()

    def work(n, tag):
        for i in range(n):
            payload = b"%s-%08d-%s" % (tag, i, b"x" * 16)
            try:
                ok = rig.tcp_echo(payload[:32])
            except OSError as e:
                ok = False
                with lock:
                    failures.append(str(e))
            with lock:
                done[0] += 1
                if not ok and len(failures) < 10:
                    failures.append("echo mismatch")

    def run(total):
        per = total // threads
        ts = [threading.Thread(target=work, args=(per, b"t%d" % k)) for k in range(threads)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        return per * threads

    try:
        run(2000)  # warm-up: pools and allocator settle before the baseline
        time.sleep(2)
        before = rig.readings()
        start = time.time()
        n = run(count)
        took = time.time() - start
        time.sleep(3)
        after = rig.readings()
    finally:
        rig.stop()

    names = ("halvarin-server", "halvarin")
    bad = bool(failures)
    print("churn: %d connections through the TCP tunnel in %.1f s (%.0f/s), %d failed"
          % (n, took, n / took, len(failures)))
    for name, b, a in zip(names, before, after):
        growth = (a[0] - b[0]) * 100.0 / b[0]
        print("%-16s RSS %6d -> %6d KiB (%+.1f %%)  fds %3d -> %3d  sockets %3d -> %3d"
              % (name, b[0], a[0], growth, b[1], a[1], b[2], a[2]))
        if a[1] > b[1] or growth > 10:
            bad = True
    if failures:
        print("first failures:", failures[:10])
    print("result:", "FAIL" if bad else "ok")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
