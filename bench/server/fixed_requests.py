#!/usr/bin/env python3
"""Sends an exact number of keep-alive HTTP/1.1 GETs over C connections (Content-Length
answers only) and checks each answer's status and size. Used to measure a process's cost
per request (instructions, allocations, system calls) where time would be spoiled by load.

usage: fixed_requests.py HOST:PORT HOSTHEADER PATH CONNS TOTAL [EXPECT_BYTES]
With HOLD=1 in the environment, the connections stay open once every answer has arrived: it
prints "ready" and closes them when its standard input ends.
With NEW_CONN=1, every request goes on a connection of its own ("Connection: close"; the
answer is read to the server's end of the connection): CONNS such clients run side by side.
"""
import asyncio
import os
import sys


async def one_conn(addr, host, path, n, expect, held):
    h, p = addr.rsplit(":", 1)
    r, w = await asyncio.open_connection(h, int(p))
    req = f"GET {path} HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fixed-requests\r\nAccept: */*\r\n\r\n".encode()
    for _ in range(n):
        w.write(req)
        head = await r.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        if not lines[0].startswith("HTTP/1.1 200"):
            raise SystemExit(f"unexpected answer: {lines[0]}")
        length = None
        for line in lines[1:]:
            k, _, v = line.partition(":")
            if k.strip().lower() == "content-length":
                length = int(v.strip())
        if length is None:
            raise SystemExit("answer without Content-Length")
        body = await r.readexactly(length)
        if expect is not None and len(body) != expect:
            raise SystemExit(f"body of {len(body)} bytes, expected {expect}")
    if held is not None:
        held.append(w)
        return
    w.close()
    await w.wait_closed()


async def closing_conns(addr, host, path, n, expect):
    h, p = addr.rsplit(":", 1)
    req = f"GET {path} HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fixed-requests\r\nAccept: */*\r\nConnection: close\r\n\r\n".encode()
    for _ in range(n):
        r, w = await asyncio.open_connection(h, int(p))
        w.write(req)
        answer = await r.read()  # to the server's end of the connection
        head, sep, body = answer.partition(b"\r\n\r\n")
        if not sep or not head.startswith(b"HTTP/1.1 200"):
            raise SystemExit(f"unexpected answer: {head[:80]!r}")
        if expect is not None and len(body) != expect:
            raise SystemExit(f"body of {len(body)} bytes, expected {expect}")
        w.close()
        await w.wait_closed()


async def main():
    addr, host, path, conns, total = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    expect = int(sys.argv[6]) if len(sys.argv) > 6 else None
    per = [total // conns + (1 if i < total % conns else 0) for i in range(conns)]
    if os.environ.get("NEW_CONN") == "1":
        await asyncio.gather(*(closing_conns(addr, host, path, n, expect) for n in per if n))
        return
    held = [] if os.environ.get("HOLD") == "1" else None
    await asyncio.gather(*(one_conn(addr, host, path, n, expect, held) for n in per if n))
    if held is not None:
        print("ready", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


asyncio.run(main())
