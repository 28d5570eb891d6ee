#!/usr/bin/env python3
"""Idle keep-alive connections: what holding them costs a server in resident memory.

    idle.py --port P --pids 1,2 --steps "1 10 100" --out DIR --tag SWEEP,SERVER,ROUND
            [--point NAME] [--fresh BYTES]

Sums VmRSS over the pids (the base), then opens connections to 127.0.0.1:P until the first
step's count is held, each sending one request, reading the whole response and staying open;
half a second later sums VmRSS again; then on to the next step, the earlier connections still
open. Appends to DIR/results.tsv, as SWEEP POINT METRIC SERVER ROUND VALUE with POINT the step
(or NAME): rss, bpc = (rss - base) ÷ the step's count, and with --fresh bpc_fresh = (rss -
BYTES) ÷ the same; the base as rss at point 0 (rss_base at NAME). A step counts only when all
its connections are held and none was closed; what went wrong goes to DIR/notes.tsv and ends
the steps. Gives up after --deadline seconds.
"""

import argparse
import errno
import resource
import selectors
import socket
import time


def rss(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            total += next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))
    return total


def response_length(buf):
    """(status, bytes of head and body) once the head is in, else None."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    lines = buf[:end].split(b"\r\n")
    length = sum(int(v) for n, _, v in (x.partition(b":") for x in lines[1:]) if n.strip().lower() == b"content-length")
    return int(lines[0].split()[1]), end + 4 + length


def main():
    ap = argparse.ArgumentParser()
    for name in ("--port", "--pids", "--steps", "--out", "--tag"):
        ap.add_argument(name, required=True)
    ap.add_argument("--point")
    ap.add_argument("--fresh", type=int)
    ap.add_argument("--deadline", type=float, default=240.0)
    a = ap.parse_args()
    sweep, server, rnd = a.tag.split(",")
    pids = [int(p) for p in a.pids.split(",") if p]
    room = resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 32  # what this client keeps for itself

    def row(point, metric, value):
        with open(f"{a.out}/results.tsv", "a") as f:
            f.write(f"{sweep}\t{point}\t{metric}\t{server}\t{rnd}\t{value}\n")

    def note(point, text):
        with open(f"{a.out}/notes.tsv", "a") as f:
            f.write(f"{sweep}\t{point}\t{server}\t{rnd}\t{text}\n")

    base = rss(pids)
    row(a.point or 0, "rss_base" if a.point else "rss", base)
    sel = selectors.DefaultSelector()
    held, failed, non200, start = [], 0, 0, time.monotonic()

    def finish(sock, ok):
        nonlocal failed
        sel.unregister(sock)
        (held.append if ok else lambda s: s.close())(sock)
        failed += not ok

    for n in sorted({int(s) for s in a.steps.split()}):
        point, budget, why = a.point or n, failed + max(10, n // 10), ""  # a refusing server gets few retries
        while len(held) + len(sel.get_map()) < n or sel.get_map():
            if time.monotonic() - start > a.deadline:
                why = f" (deadline of {a.deadline:.0f} s)"
                break
            while len(held) + len(sel.get_map()) < min(n, room) and len(sel.get_map()) < 200 and failed <= budget:
                s = socket.socket()
                s.setblocking(False)
                if s.connect_ex(("127.0.0.1", int(a.port))) in (0, errno.EINPROGRESS):
                    sel.register(s, selectors.EVENT_WRITE, [b"", None])
                else:
                    failed += 1
                    s.close()
            if not sel.get_map():
                why = " (the client's own descriptor limit)" if len(held) >= room else ""
                break
            for key, _ in sel.select(timeout=1.0):
                s, c = key.fileobj, key.data
                try:
                    if key.events == selectors.EVENT_WRITE:
                        if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                            raise OSError
                        s.send(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")  # goes out whole on a fresh socket
                        sel.modify(s, selectors.EVENT_READ, c)
                        continue
                    chunk = s.recv(65536)
                    if not chunk:
                        raise OSError
                except BlockingIOError:
                    continue
                except OSError:
                    finish(s, False)
                    continue
                c[0] += chunk
                c[1] = c[1] or response_length(c[0])
                if c[1] and len(c[0]) >= c[1][1]:
                    non200 += c[1][0] != 200
                    finish(s, True)
        for key in list(sel.get_map().values()):  # whatever is half-open is not held
            finish(key.fileobj, False)
        time.sleep(0.5)  # let the server settle after the last response
        now, closed = rss(pids), 0
        for s in held:
            try:
                closed += s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
        if non200:
            note(point, f"{non200:,} responses other than 200 so far")
        if len(held) < n or closed:
            note(point, f"could not hold {n:,} idle connections: {len(held) - closed:,} held, "
                f"{failed:,} attempts failed, {closed:,} closed by the server{why}")
            break
        row(point, "rss", now)
        row(point, "bpc", (now - base) / n)
        if a.fresh is not None:
            row(point, "bpc_fresh", (now - a.fresh) / n)


if __name__ == "__main__":
    main()
