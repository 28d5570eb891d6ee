#!/usr/bin/env python3
"""Idle keep-alive connections: what each one costs a server in resident memory.

Opens COUNT connections to 127.0.0.1:PORT, sends one request on each, reads each full
response and keeps every connection open. The resident set of the given processes is read
before the first connection and again once all are open; the growth divided by the number of
connections held is the cost of one idle connection.

Prints one line of key=value pairs:
  before=BYTES after=BYTES open=N failed=N non200=N closed_by_peer=N bytes_per_conn=B

Bounded in time: gives up after --deadline seconds. Only ever connects to 127.0.0.1.
"""

import argparse
import errno
import selectors
import socket
import sys
import time

REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"


def rss_bytes(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1]) * 1024
                    break
    return total


class Conn:
    __slots__ = ("sock", "state", "buf", "need", "status")

    def __init__(self, sock):
        self.sock = sock
        self.state = "connecting"
        self.buf = b""
        self.need = None  # total bytes of head + body, once the head is in
        self.status = None


def parse_head(buf):
    """Returns (status, total length) once the head is complete, else None."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    lines = buf[:end].split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return status, end + 4 + length


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--pids", required=True, help="comma-separated pids whose RSS is summed")
    ap.add_argument("--inflight", type=int, default=200,
                    help="connections being opened or awaiting a response at once")
    ap.add_argument("--deadline", type=float, default=120.0)
    args = ap.parse_args()
    pids = [int(p) for p in args.pids.split(",") if p]

    start = time.monotonic()
    before = rss_bytes(pids)

    sel = selectors.DefaultSelector()
    held = []  # connections with a full response read, kept open
    failed = 0
    non200 = 0
    started = 0
    inflight = 0

    def start_one():
        nonlocal started, inflight, failed
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", args.port))
        started += 1
        if err not in (0, errno.EINPROGRESS):
            failed += 1
            s.close()
            return
        c = Conn(s)
        sel.register(s, selectors.EVENT_WRITE, c)
        inflight += 1

    def finish(c, ok):
        nonlocal inflight, failed
        sel.unregister(c.sock)
        inflight -= 1
        if ok:
            held.append(c)
        else:
            failed += 1
            c.sock.close()

    while started < args.count or inflight > 0:
        if time.monotonic() - start > args.deadline:
            print("deadline reached", file=sys.stderr)
            break
        while started < args.count and inflight < args.inflight:
            start_one()
        for key, _ in sel.select(timeout=1.0):
            c = key.data
            if c.state == "connecting":
                err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    finish(c, False)
                    continue
                try:
                    c.sock.send(REQUEST)  # 27 bytes: goes out whole on a fresh socket
                except OSError:
                    finish(c, False)
                    continue
                c.state = "reading"
                sel.modify(c.sock, selectors.EVENT_READ, c)
            else:
                try:
                    chunk = c.sock.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    finish(c, False)
                    continue
                if not chunk:
                    finish(c, False)
                    continue
                c.buf += chunk
                if c.need is None:
                    head = parse_head(c.buf)
                    if head:
                        c.status, c.need = head
                if c.need is not None and len(c.buf) >= c.need:
                    if c.status != 200:
                        non200 += 1
                    c.buf = b""
                    c.state = "idle"
                    finish(c, True)

    time.sleep(0.5)  # let the servers settle after the last response
    after = rss_bytes(pids)

    # Which of the held connections did the server close meanwhile?
    closed = 0
    for c in held:
        try:
            data = c.sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            if data == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1

    n = len(held)
    per = (after - before) / n if n else float("nan")
    print(f"before={before} after={after} open={n} failed={failed} non200={non200} "
          f"closed_by_peer={closed} bytes_per_conn={per:.1f}")
    for c in held:
        c.sock.close()


if __name__ == "__main__":
    main()
