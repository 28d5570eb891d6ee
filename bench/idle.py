#!/usr/bin/env python3
"""Idle keep-alive connections: what holding them costs a server in resident memory.

    idle.py --port P --pids 1,2 --steps "1 10 100" --out DIR --tag SWEEP,SERVER,ROUND
            [--point NAME] [--fresh BYTES]

Reads the summed VmRSS of the pids, then opens connections to 127.0.0.1:P until the first
step's count is held, each sending one request, reading its whole response and staying open;
reads the memory again, goes on to the next step, and so on (earlier connections stay open).
Appends to DIR/results.tsv the rows SWEEP POINT METRIC SERVER ROUND VALUE, POINT being the step
(or NAME): rss (0 for the memory before the first connection), bpc = (rss - that memory) ÷
connections held, and with --fresh bpc_fresh = (rss - BYTES) ÷ the step's count. Anything odd
goes to DIR/notes.tsv. A step counts only when all its connections are held and the server
closed none; the steps after one that did not are not tried. Bounded by --deadline seconds.
"""

import argparse
import errno
import resource
import selectors
import socket
import time

REQUEST = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"


def rss_bytes(pids):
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
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return int(lines[0].split()[1]), end + 4 + length


def main():
    ap = argparse.ArgumentParser()
    for name in ("--port", "--pids", "--steps", "--out", "--tag", "--point"):
        ap.add_argument(name, required=name != "--point")
    ap.add_argument("--fresh", type=int)
    ap.add_argument("--inflight", type=int, default=200, help="connections being opened at once")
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

    base = rss_bytes(pids)
    row(a.point or 0, "rss_base" if a.point else "rss", base)
    sel = selectors.DefaultSelector()
    held, state = [], {"failed": 0, "non200": 0, "pending": 0}
    start = time.monotonic()

    def finish(sock, ok):
        sel.unregister(sock)
        state["pending"] -= 1
        if ok:
            held.append(sock)
        else:
            state["failed"] += 1
            sock.close()

    for n in sorted({int(s) for s in a.steps.split()}):
        point = a.point or n
        budget = state["failed"] + max(10, n // 10)  # a refusing server gets few retries
        why = ""
        while len(held) + state["pending"] < n or state["pending"]:
            if time.monotonic() - start > a.deadline:
                why = f"deadline of {a.deadline:.0f} s reached"
                break
            while len(held) + state["pending"] < min(n, room) and state["pending"] < a.inflight \
                    and state["failed"] <= budget:
                s = socket.socket()
                s.setblocking(False)
                if s.connect_ex(("127.0.0.1", int(a.port))) not in (0, errno.EINPROGRESS):
                    state["failed"] += 1
                    s.close()
                    continue
                sel.register(s, selectors.EVENT_WRITE, [b"", None])
                state["pending"] += 1
            if not state["pending"]:
                why = "the client's own descriptor limit" if len(held) >= room else "too many failed"
                break
            for key, _ in sel.select(timeout=1.0):
                s, c = key.fileobj, key.data
                try:
                    if key.events == selectors.EVENT_WRITE:
                        if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                            raise OSError
                        s.send(REQUEST)  # goes out whole on a fresh socket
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
                    state["non200"] += c[1][0] != 200
                    finish(s, True)
        for key in list(sel.get_map().values()):  # whatever is half-open is not held
            finish(key.fileobj, False)
        time.sleep(0.5)  # let the server settle after the last response
        rss = rss_bytes(pids)
        closed = 0
        for s in held:
            try:
                closed += s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
        if state["non200"]:
            note(point, f"{state['non200']:,} responses other than 200 so far")
        if len(held) < n or closed:
            note(point, f"could not hold {n:,} idle connections: {len(held) - closed:,} held, "
                 f"{state['failed']:,} attempts failed, {closed:,} closed by the server"
                 + (f" ({why})" if why else ""))
            break
        row(point, "rss", rss)
        row(point, "bpc", (rss - base) / n)
        if a.fresh is not None:
            row(point, "bpc_fresh", (rss - a.fresh) / n)
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
