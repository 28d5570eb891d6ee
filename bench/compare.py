#!/usr/bin/env python3
"""Two builds of the server side by side: an A/B check that a change costs no speed.

    python3 bench/compare.py OLD_BINARY NEW_BINARY [--rounds 5] [--duration 8]

Each binary is copied into a folder of its own beside a 4 KiB index.html and started on a
free loopback port. Every workload then runs in rounds, the two servers alternating and the
one that goes first swapping every round, so drift on the machine falls on both alike:
keep-alive at 50, 256 and 1 connections (wrk), requests per server CPU-millisecond at 50 and
256 connections, a new connection per request (ab -c50), a 512 MiB page (curl), and the
resident bytes per idle keep-alive connection (bench/idle_client.py). It prints the medians,
the min-max spreads, and the NEW/OLD ratio of each round as their median and spread. It
measures and reports; it asserts nothing. Only ever connects to 127.0.0.1.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class Server:
    def __init__(self, name, binary, root, small, large):
        self.name = name
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
        self.binary = os.path.join(self.dir, "server")
        shutil.copy(binary, self.binary)
        self.small, self.large = small, large
        self.serve(small)
        self.port = free_port()
        self.proc = subprocess.Popen([self.binary, "-port", str(self.port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        sys.exit(f"compare: {name} did not start")

    def serve(self, page):
        index = os.path.join(self.dir, "index.html")
        if os.path.exists(index):
            os.remove(index)
        os.link(page, index)

    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)


def run(cmd, limit):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=limit).stdout


def wrk(server, conns, duration):
    before = cpu_ticks(server.proc.pid)
    out = run(["wrk", "-t1", f"-c{conns}", f"-d{duration}s", server.url()], duration + 60)
    cpu_ms = (cpu_ticks(server.proc.pid) - before) * 1000 / TICK
    m = re.search(r"^\s*(\d+) requests in", out, re.M)
    rps = re.search(r"Requests/sec:\s*([\d.]+)", out)
    if not m or not rps or "Non-2xx" in out:
        sys.exit(f"compare: wrk against {server.name} failed:\n{out}")
    return float(rps.group(1)), int(m.group(1)) / max(cpu_ms, 1)


def ab(server, requests):
    out = run(["ab", "-q", "-n", str(requests), "-c", "50", "-s", "30", server.url()], 300)
    m = re.search(r"Requests per second:\s*([\d.]+)", out)
    failed = re.search(r"Failed requests:\s*(\d+)", out)
    if not m or not failed or failed.group(1) != "0":
        sys.exit(f"compare: ab against {server.name} failed:\n{out}")
    return float(m.group(1))


def large(server):
    out = run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{speed_download} %{size_download}",
               server.url()], 300).split()
    if out[0] != "200" or int(out[2]) != os.path.getsize(server.large):
        sys.exit(f"compare: download from {server.name} failed: {out}")
    return float(out[1]) / 1e6


def idle(server, count):
    out = run([sys.executable, os.path.join(HERE, "idle_client.py"), "--port", str(server.port),
               "--count", str(count), "--pids", str(server.proc.pid), "--deadline", "240"], 300)
    m = re.search(r"bytes_per_conn=(\d+)", out)
    if not m:
        sys.exit(f"compare: idle client against {server.name} failed:\n{out}")
    return int(m.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--duration", type=int, default=8)
    ap.add_argument("--ab-requests", type=int, default=20000)
    ap.add_argument("--large-mib", type=int, default=512)
    ap.add_argument("--idle-conns", type=int, default=10000)
    args = ap.parse_args()

    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    root = tempfile.mkdtemp(prefix="pagecompare.")
    servers = []
    try:
        small = os.path.join(root, "small.html")
        with open(small, "wb") as f:
            f.write(b"<!doctype html><title>bench</title><p>" + b"x" * (4096 - 40) + b"</p>\n")
        large_page = os.path.join(root, "large.html")
        with open(large_page, "wb") as f:
            f.truncate(args.large_mib << 20)
        servers = [Server("old", args.old, root, small, large_page),
                   Server("new", args.new, root, small, large_page)]
        results = {}

        def record(workload, server, value):
            results.setdefault(workload, {}).setdefault(server.name, []).append(value)

        for s in servers:
            wrk(s, 50, 2)  # warm-up
        for r in range(args.rounds):
            order = servers if r % 2 == 0 else servers[::-1]
            for conns in (50, 256, 1):
                for s in order:
                    rps, per_ms = wrk(s, conns, args.duration)
                    record(f"keep-alive -c{conns}, req/s", s, rps)
                    if conns > 1:
                        record(f"requests per CPU-ms, -c{conns}", s, per_ms)
            for s in order:
                record("new connection per request (ab -c50), req/s", s, ab(s, args.ab_requests))
            print(f"round {r + 1} of {args.rounds} done", file=sys.stderr)
        for s in servers:
            s.serve(large_page)
        for r in range(args.rounds):
            for s in (servers if r % 2 == 0 else servers[::-1]):
                record(f"{args.large_mib} MiB page, MB/s", s, large(s))
        for s in servers:
            s.serve(small)
        # Held connections stay until the server ends, so each server is measured once.
        for s in servers:
            record("idle keep-alive connection, bytes (lower is better)", s,
                   idle(s, args.idle_conns))

        # A round's two figures share that round's conditions, so the ratio is taken per round.
        print("| workload | old (median, min-max) | new (median, min-max) "
              "| new/old (median of rounds, min-max) |")
        print("|---|--:|--:|--:|")
        for workload, by in results.items():
            cells = []
            for name in ("old", "new"):
                v = by[name]
                cells.append(f"{statistics.median(v):,.1f} ({min(v):,.0f}-{max(v):,.0f})")
            ratios = [n / o for o, n in zip(by["old"], by["new"])]
            cells.append(f"{statistics.median(ratios):.3f} ({min(ratios):.2f}-{max(ratios):.2f})")
            print(f"| {workload} | " + " | ".join(cells) + " |")
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
