#!/usr/bin/env python3
"""Clients asking for the page without pause while the service behind a port is restarted, and
what each phase of the run did to them.

Two kinds of client run side by side, each on one thread, alternating between the given
addresses: keep-alive clients send request after request on one connection and open a new one
only when it ends, or when a response says the server closes it (Connection: close);
new-connection clients open a connection per request (Connection: close).
After a failed attempt a client pauses 5 ms, so that a port nobody listens on is counted once
per pause and client rather than as fast as the machine can spin.

Each line read on standard input begins a new phase, named by the line; the run begins in the
phase "start" and ends at the end of input. Every outcome counts in the phase under way when it
is seen. At the end, one line per phase on standard output: the name, a tab, and key=value
pairs separated by spaces:

  served       whole 200 responses with the expected page
  refused      connection attempts refused (ECONNREFUSED): nothing listened
  unreached    other failed connection attempts (timeouts, unreachable)
  cut          connections that ended, or were reset, before a whole response to a request
               sent on them (cut_keep_alive, cut_new split them by kind of client)
  cut_max      the most cuts one client saw in the phase
  stalled      requests not answered within the timeout
  wrong        whole responses other than 200 with the page
  failed       requests that failed otherwise
  refused_ms   from the first refused attempt to the last in the phase, 0 with none
  slowest_ms   the longest any served request took, from the start of its attempt (its
               connection's, for a new connection) to the end of its response

Usage: restart_load.py PAGE ADDRESS[,ADDRESS...] PORT [--keep-alive N] [--new-connection N]
"""

import argparse
import socket
import sys
import threading
import time

KEEP_ALIVE_REQUEST = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
NEW_CONNECTION_REQUEST = b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
PAUSE_AFTER_FAILURE = 0.005
TIMEOUT = 5.0
COUNTERS = ("served", "refused", "unreached", "cut", "cut_keep_alive", "cut_new", "stalled",
            "wrong", "failed")


class Cut(Exception):
    """The connection ended before a whole response."""


class Phase:
    def __init__(self, name):
        self.name = name
        self.counts = dict.fromkeys(COUNTERS, 0)
        self.cuts_by_client = {}
        self.first_refused = None
        self.last_refused = None
        self.slowest = 0.0


class Record:
    """The phases and their counts, shared by the client threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.phases = [Phase("start")]

    def begin(self, name):
        with self.lock:
            self.phases.append(Phase(name))

    def count(self, client, outcome, took=None):
        now = time.monotonic()
        with self.lock:
            phase = self.phases[-1]
            phase.counts[outcome] += 1
            if outcome.startswith("cut_"):
                phase.counts["cut"] += 1
                phase.cuts_by_client[client] = phase.cuts_by_client.get(client, 0) + 1
            elif outcome == "refused":
                if phase.first_refused is None:
                    phase.first_refused = now
                phase.last_refused = now
            elif outcome == "served" and took is not None:
                phase.slowest = max(phase.slowest, took)

    def report(self, out):
        with self.lock:
            for phase in self.phases:
                figures = dict(phase.counts)
                figures["cut_max"] = max(phase.cuts_by_client.values(), default=0)
                refused_for = 0.0
                if phase.first_refused is not None:
                    refused_for = phase.last_refused - phase.first_refused
                figures["refused_ms"] = round(refused_for * 1000)
                figures["slowest_ms"] = round(phase.slowest * 1000)
                pairs = " ".join(f"{key}={value}" for key, value in figures.items())
                out.write(f"{phase.name}\t{pairs}\n")
            out.flush()


def read_response(conn, buffered):
    """One response from conn: (status, body, whether the server closes the connection after
    it, bytes left over after it). Raises Cut when the connection ends or is reset first,
    socket.timeout when it stalls."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise Cut()
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    closes = False
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value.strip())
        elif name == b"connection":
            closes = b"close" in value.lower()
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise Cut()
        rest += chunk
    return status, rest[:length], closes, rest[length:]


def connect(address, port):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    conn = socket.socket(family, socket.SOCK_STREAM)
    conn.settimeout(TIMEOUT)
    try:
        conn.connect((address, port))
    except BaseException:
        conn.close()
        raise
    return conn


def client(record, stop, ident, kind, address, port, page):
    """Asks for the page until stop is set, counting every outcome."""
    request = KEEP_ALIVE_REQUEST if kind == "keep_alive" else NEW_CONNECTION_REQUEST
    conn = None
    buffered = b""
    while not stop.is_set():
        started = time.monotonic()
        outcome = None
        closes = False
        try:
            if conn is None:
                try:
                    conn = connect(address, port)
                except ConnectionRefusedError:
                    outcome = "refused"
                    continue
                except OSError:
                    outcome = "unreached"
                    continue
                buffered = b""
            try:
                conn.sendall(request)
                status, body, closes, buffered = read_response(conn, buffered)
            except (Cut, ConnectionError):
                outcome = "cut_" + kind
            except socket.timeout:
                outcome = "stalled"
            except OSError:
                outcome = "failed"
            else:
                outcome = "served" if status == 200 and body == page else "wrong"
            if outcome != "served" or kind == "new" or closes:
                conn.close()
                conn = None
        finally:
            if outcome is not None:
                record.count(ident, outcome, time.monotonic() - started)
                if outcome != "served":
                    time.sleep(PAUSE_AFTER_FAILURE)
    if conn is not None:
        conn.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("page", help="the file the server is expected to serve")
    parser.add_argument("addresses", help="addresses to connect to, separated by commas")
    parser.add_argument("port", type=int)
    parser.add_argument("--keep-alive", type=int, default=3)
    parser.add_argument("--new-connection", type=int, default=3)
    args = parser.parse_args()
    with open(args.page, "rb") as file:
        page = file.read()
    addresses = args.addresses.split(",")

    record = Record()
    stop = threading.Event()
    kinds = ["keep_alive"] * args.keep_alive + ["new"] * args.new_connection
    threads = [
        threading.Thread(target=client, daemon=True,
                         args=(record, stop, ident, kind, addresses[ident % len(addresses)],
                               args.port, page))
        for ident, kind in enumerate(kinds)
    ]
    for thread in threads:
        thread.start()
    for line in sys.stdin:
        record.begin(line.strip())
    stop.set()
    for thread in threads:
        thread.join()
    record.report(sys.stdout)


if __name__ == "__main__":
    main()
