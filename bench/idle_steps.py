#!/usr/bin/env python3
"""Idle keep-alive connections in steps: resident memory as the count of open connections grows.

Opens connections to 127.0.0.1:PORT until STEPS[0] are held, reads the resident set of the
given processes, opens more until STEPS[1] are held, reads it again, and so on. Each
connection sends one request, has its full response read and is then kept open, idle. The
connections of earlier steps stay open, so step N measures N connections held at once.

Prints one line before the first connection and one per step reached:
  base rss=BYTES
  step=N rss=BYTES open=N failed=N non200=N closed_by_peer=N seconds=S
A step that could not be reached (refused connections, the client's own descriptor limit,
the deadline) is printed with reached=0 and what was held, the reason on standard error; the
steps after it are not tried.

Bounded in time: gives up after --deadline seconds. Only ever connects to 127.0.0.1.
"""

import argparse
import errno
import resource
import selectors
import socket
import sys
import time

from idle_client import parse_head, rss_bytes  # the same reading of memory and responses

REQUEST = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"


class Conn:
    __slots__ = ("sock", "reading", "buf", "need", "status")

    def __init__(self, sock):
        self.sock = sock
        self.reading = False
        self.buf = b""
        self.need = None
        self.status = None


def closed_count(held):
    """How many of the held connections the server has closed (or reset)."""
    closed = 0
    for c in held:
        try:
            if c.sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    return closed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--steps", required=True, help="rising counts, e.g. '1 10 100 1000 10000'")
    ap.add_argument("--pids", required=True, help="comma-separated pids whose RSS is summed")
    ap.add_argument("--inflight", type=int, default=200,
                    help="connections being opened or awaiting a response at once")
    ap.add_argument("--settle", type=float, default=0.5,
                    help="seconds to wait after a step before reading the memory")
    ap.add_argument("--stall", type=float, default=15.0,
                    help="seconds without a connection completing or failing before a step ends")
    ap.add_argument("--deadline", type=float, default=120.0)
    args = ap.parse_args()
    # Descriptors this client keeps for itself (reading /proc, the selector, the standard ones).
    fd_room = resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 32
    pids = [int(p) for p in args.pids.split(",") if p]
    steps = sorted({int(s) for s in args.steps.replace(",", " ").split()})

    start = time.monotonic()
    print(f"base rss={rss_bytes(pids)}", flush=True)

    sel = selectors.DefaultSelector()
    held = []
    failed = 0
    non200 = 0
    inflight = 0

    client_error = None  # this client's own limit (descriptors, ports): no more attempts

    def start_one():
        nonlocal inflight, failed, client_error
        if len(held) + inflight >= fd_room:
            client_error = f"the client reached its own descriptor limit ({fd_room + 32})"
            return
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        except OSError as e:
            client_error = f"the client could not open a socket: {e.strerror}"
            return
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", args.port))
        if err not in (0, errno.EINPROGRESS):
            failed += 1
            s.close()
            return
        sel.register(s, selectors.EVENT_WRITE, Conn(s))
        inflight += 1

    last_progress = time.monotonic()

    def finish(c, ok):
        nonlocal inflight, failed, last_progress
        last_progress = time.monotonic()
        sel.unregister(c.sock)
        inflight -= 1
        if ok:
            held.append(c)
        else:
            failed += 1
            c.sock.close()

    for target in steps:
        step_start = time.monotonic()
        timed_out = False
        stalled = False
        last_progress = time.monotonic()
        # Failed attempts are retried only within a budget, so a server that refuses
        # does not keep the client spinning until the deadline.
        budget = failed + max(10, target // 10)
        while len(held) + inflight < target or inflight > 0:
            if time.monotonic() - start > args.deadline:
                timed_out = True
                break
            if time.monotonic() - last_progress > args.stall:
                stalled = True
                break
            while (len(held) + inflight < target and inflight < args.inflight
                   and failed <= budget and client_error is None):
                start_one()
            if inflight == 0 and len(held) < target:
                break  # out of retries
            for key, _ in sel.select(timeout=1.0):
                c = key.data
                if not c.reading:
                    err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        finish(c, False)
                        continue
                    try:
                        c.sock.send(REQUEST)  # small enough to go out whole on a fresh socket
                    except OSError:
                        finish(c, False)
                        continue
                    c.reading = True
                    sel.modify(c.sock, selectors.EVENT_READ, c)
                    continue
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
                    finish(c, True)
        # Give up on whatever is still half-open, so the count below is what is held.
        stuck = inflight
        for key in list(sel.get_map().values()):
            finish(key.data, False)
        time.sleep(args.settle)
        rss = rss_bytes(pids)
        closed = closed_count(held)
        reached = int(len(held) >= target and closed == 0)
        print(f"step={target} rss={rss} open={len(held)} failed={failed} non200={non200} "
              f"closed_by_peer={closed} seconds={time.monotonic() - step_start:.2f} "
              f"reached={reached}", flush=True)
        if timed_out:
            print("deadline reached", file=sys.stderr)
        if stalled:
            print(f"{stuck} connections neither answered nor refused for {args.stall:.0f} s",
                  file=sys.stderr)
        if client_error:
            print(client_error, file=sys.stderr)
        if not reached:
            break

    for c in held:
        c.sock.close()


if __name__ == "__main__":
    main()
