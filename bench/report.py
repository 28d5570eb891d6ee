#!/usr/bin/env python3
"""The benchmark's report, from what bench/bench.sh wrote to RESULTS:

    report.py RESULTS [--out DIR] [--readme README.md]

results.tsv (sweep, point, metric, server, round, value), notes.tsv (sweep, point, server,
round, text) and meta.tsv (key, value). Writes what the results hold: benchmark.md and
benchmark.svg for the workloads and the per-request profile, sweeps.md and sweep-*.svg for
the sweeps, compare.md for two builds side by side (with ministat's verdict); with --readme
it also replaces the README's table between its bench markers. Prints the main tables.
"""

import argparse
import collections
import os
import re
import statistics
import subprocess
import sys
import tempfile

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

plt.rcParams.update({"svg.fonttype": "none", "svg.hashsalt": "bench", "font.size": 9})
MIB = 1 << 20
PEERS = ("nginx", "h2o", "lighttpd")
COLOURS = {"server": "#c0392b", "nginx": "#2471a3", "h2o": "#229954", "lighttpd": "#7d3c98",
           "server-old": "#7f8c8d", "server-new": "#c0392b"}
MARKERS = ("<!-- bench table: written by make bench -->", "<!-- end of the bench table -->")

# point, metric, label, more is better, goal: (">=" or "<=", value, "ratio" or "bytes")
WORKLOADS = [
    ("ka50", "rps", "4 KiB page, keep-alive, 50 connections, req/s", True, (">=", 1.10, "ratio")),
    ("ka256", "rps", "same, 256 connections, req/s", True, (">=", 1.10, "ratio")),
    ("ka1", "rps", "same, 1 connection, req/s", True, None),
    ("ka50", "per_cpu_ms", "requests per server CPU-ms, 50 connections", True, (">=", 1.15, "ratio")),
    ("ka256", "per_cpu_ms", "requests per server CPU-ms, 256 connections", True, (">=", 1.15, "ratio")),
    ("ka1", "per_cpu_ms", "requests per server CPU-ms, 1 connection", True, None),
    ("newconn", "rps", "new connection per request (ab -c50), req/s", True, (">=", 1.05, "ratio")),
    ("newconn", "per_cpu_ms", "same, requests per server CPU-ms", True, None),
    ("1mib", "mbps", "1 MiB page, keep-alive, 10 connections, MB/s", True, (">=", 1.00, "ratio")),
    ("large", "mbps", "{large} MiB page, MB/s", True, (">=", 1.00, "ratio")),
    ("large", "rss_rise", "same, RSS rise during the download, MiB", False, None),
    ("ka50", "p99_ms", "p99 latency, keep-alive, 50 connections, ms", False, ("<=", 1.00, "ratio")),
    ("idle", "bpc", "idle keep-alive connection, {idle} held: RSS growth ÷ connections, bytes",
     False, ("<=", 600, "bytes")),
    ("idle", "bpc_fresh", "same, RSS growth since the start ÷ {idle}, bytes", False, ("<=", 600, "bytes")),
]
LATENCY = [("ka50", "keep-alive, 50 connections"), ("ka256", "keep-alive, 256 connections"),
           ("ka1", "keep-alive, 1 connection"), ("1mib", "1 MiB page, 10 connections"),
           ("newconn", "new connection per request (ab -c50; whole ms)")]
SCALE = {"rss_rise": 1 / MIB, "rss_peak": 1 / MIB, "rss": 1 / MIB}


def num(v):
    if v is None:
        return "–"
    a = abs(v)
    return f"{v:,.0f}" if a >= 100 else f"{v:.1f}" if a >= 10 else f"{v:.2f}" if a >= 0.1 else f"{v:.3f}"


def spread(vals, f=num, suffix=""):
    if not vals:
        return "–"
    m = f(statistics.median(vals)) + suffix
    return m if len(vals) == 1 else f"{m} ({f(min(vals))}–{f(max(vals))})"


def table(head, rows, align=None):
    align = align or ["---"] + ["--:"] * (len(head) - 1)
    return "\n".join("| " + " | ".join(map(str, r)) + " |" for r in [head, align] + rows)


def label(s):
    return s[len("server-"):] if s.startswith("server-") else s


class Results:
    def __init__(self, d):
        self.data = collections.defaultdict(lambda: collections.defaultdict(dict))
        for line in open(os.path.join(d, "results.tsv")):
            f = line.rstrip("\n").split("\t")
            try:
                self.data[tuple(f[:3])][f[3]][int(f[4])] = float(f[5]) * SCALE.get(f[2], 1)
            except (IndexError, ValueError):
                pass
        self.notes = [line.rstrip("\n").split("\t", 4) for line in open(os.path.join(d, "notes.tsv"))]
        self.meta = dict(line.rstrip("\n").split("\t", 1) for line in open(os.path.join(d, "meta.tsv")))
        self.servers = [k[len("version."):] for k in self.meta if k.startswith("version.")]

    def sweeps(self):
        return {k[0] for k in self.data}

    def values(self, sw, pt, metric, server):
        return [v for _, v in sorted(self.data[(sw, str(pt), metric)][server].items())]

    def ratios(self, sw, pt, metric, more):
        """[(round, server ÷ best peer of that round, which peer)]."""
        by = self.data[(sw, str(pt), metric)]
        out = []
        for r, mine in sorted(by["server"].items()):
            peers = [(by[p][r], p) for p in PEERS if r in by[p]]
            if peers:
                best, who = (max if more else min)(peers)
                if best:
                    out.append((r, mine / best, who))
        return out

    def noted(self, sw, pt=None):
        lines = []
        for n in self.notes:
            if len(n) == 5 and n[0] == sw and (pt is None or n[1] == str(pt)):
                where = ", ".join(x for x in (n[1] if n[1] != "-" else "", label(n[2]),
                                              f"round {n[3]}" if n[3] != "-" else "") if x)
                lines.append(f"- {where}: {n[4]}")
        return lines

    def machine(self):
        m = self.meta
        return [("CPU", f"{m['cpu']}, {m['cores']} logical cores (`nproc`), {m['memory']} of memory"),
                ("Virtualisation", m["virt"]), ("Kernel", m["kernel"]),
                ("Date", f"{m['started']}, {m['elapsed']} s of measuring"),
                ("Load average (1/5/15 min)", f"{m['load_start']} at the start, {m['load_end']} at the end"),
                ("Load generator", f"{m['wrk']} and ab, on the same cores, over loopback"),
                ("Servers", "; ".join(f"{label(s)}: {m['version.' + s]}" for s in self.servers)),
                ("Command", f"`{m['command']}`")]


def goal_text(goal):
    if not goal:
        return ""
    op, v, kind = goal
    return f"{'≥' if op == '>=' else '≤'} {v:,.2f}" if kind == "ratio" else f"{'≤'} {v:,} B"


def met(goal, ratio, own):
    if not goal:
        return ""
    op, v, kind = goal
    x = ratio if kind == "ratio" else own
    if x is None:
        return "–"
    return "yes" if (x >= v if op == ">=" else x <= v) else "no"


def bar_chart(path, bars):
    fig, ax = plt.subplots(figsize=(9.6, 4.2))
    xs = range(len(bars))
    meds = [b[1] for b in bars]
    ax.bar(xs, meds, 0.6, color="#4a7ebb", label="server ÷ best peer")
    ax.errorbar(xs, meds, yerr=[[m - b[2] for m, b in zip(meds, bars)], [b[3] - m for m, b in zip(meds, bars)]],
                fmt="none", ecolor="#222222", capsize=4, label="min–max over rounds")
    ax.hlines([b[4] for b in bars], [x - 0.4 for x in xs], [x + 0.4 for x in xs], colors="#c0392b", lw=3, label="goal")
    ax.axhline(1, color="#888888", lw=1)
    for x, m in zip(xs, meds):
        ax.annotate(f"{m:.2f}", (x, m), textcoords="offset points", xytext=(12, 3))
    ax.set_xticks(list(xs), [b[0] for b in bars])
    ax.set_ylabel("ratio")
    ax.set_title("server ÷ best of nginx, h2o, lighttpd in the same round (median, min–max; more is better)")
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=3, frameon=False)
    fig.tight_layout()
    fig.savefig(path, metadata={"Date": None})
    plt.close(fig)


def line_chart(res, path, title, sw, points, xlabel, ticks, panels, base):
    """panels: (metric, y label, log y)."""
    fig, axes = plt.subplots(1, len(panels), figsize=(4.6 * len(panels) + 0.4, 4.6), squeeze=False)
    for ax, (metric, ylabel, logy) in zip(axes[0], panels):
        for s in res.servers:
            st = [res.values(sw, p, metric, s) for p in points]
            xs = [p for p, v in zip(points, st) if v]
            med = [statistics.median(v) for v in st if v]
            err = [[m - min(v) for m, v in zip(med, filter(None, st))], [max(v) - m for m, v in zip(med, filter(None, st))]]
            if xs:
                ax.errorbar(xs, med, yerr=err, marker="o", ms=3, lw=1.6, capsize=2, color=COLOURS.get(s), label=label(s))
        ax.set_xscale("log", base=base)
        ax.set_xticks(points, ticks)
        ax.minorticks_off() if base == 2 else None
        ax.set_yscale("log") if logy else ax.set_ylim(bottom=0)
        ax.set_xlabel(xlabel)
        ax.set_ylabel(ylabel)
        ax.grid(color="#dddddd")
    axes[0][0].legend(frameon=False)
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, metadata={"Date": None})
    plt.close(fig)


def size_label(b):
    return f"{b >> 20} MiB" if b >= MIB else f"{b >> 10} KiB" if b >= 1024 else f"{b} B"


# ------------------------------------------------------------------------------- documents
def benchmark(res, out, readme):
    m, sw = res.meta, "bench"
    fill = {"large": m["large_mib"], "idle": f"{int(m['idle_conns']):,}"}
    rows, per_round, bars, console, readme_rows = [], [], [], [], []
    for pt, metric, text, more, goal in WORKLOADS:
        if not res.data.get((sw, pt, metric)):
            continue
        text = text.format(**fill)
        rr = res.ratios(sw, pt, metric, more)
        ratios = [x for _, x, _ in rr]
        own = res.values(sw, pt, metric, "server")
        r_med = statistics.median(ratios) if ratios else None
        cells = [spread(res.values(sw, pt, metric, s)) for s in res.servers]
        ratio = spread(ratios, lambda v: f"{v:.2f}", "×")
        ok = met(goal, r_med, statistics.median(own) if own else None)
        rows.append([text] + cells + [ratio, goal_text(goal), ok])
        readme_rows.append([text] + [num(statistics.median(v)) if (v := res.values(sw, pt, metric, s)) else "–"
                                     for s in res.servers] + [ratio, goal_text(goal) + (f": {ok}" if ok else "")])
        if goal and goal[2] == "ratio" and goal[0] == ">=" and ratios:
            short = {"rps": "req/s", "per_cpu_ms": "req/CPU-ms", "mbps": "MB/s"}[metric]
            where = {"newconn": "new conn.", "1mib": "1 MiB", "large": f"{m['large_mib']} MiB"}.get(pt, f"-c{pt[2:]}")
            bars.append((f"{where} {short}", r_med, min(ratios), max(ratios), goal[1]))
        for r, x, who in rr:
            per_round.append([text, r] + [num(res.data[(sw, pt, metric)][s].get(r)) for s in res.servers]
                             + [f"{x:.2f}× ({who})"])
    head = ["Workload"] + res.servers + ["server ÷ best peer", "Goal", "Met"]
    main = table(head, rows, ["---"] + ["--:"] * (len(res.servers) + 1) + ["---", ":-:"])
    lat_rows = []
    for pt, text in LATENCY:
        for q, name in (("p50_ms", "p50"), ("p99_ms", "p99"), ("p999_ms", "p99.9")):
            if res.data.get((sw, pt, q)):
                lat_rows.append([f"{text}: {name}"] + [spread(res.values(sw, pt, q, s)) for s in res.servers])
    latency = table(["Latency, ms"] + res.servers, lat_rows)
    svg = os.path.join(out, "benchmark.svg")
    if bars:
        bar_chart(svg, bars)
    prof, prof_readme = profile(res)
    notes = res.noted("bench") + res.noted("profile") + res.noted("all")
    doc = f"""# Benchmark: the server against nginx, h2o and lighttpd

The page server and three established servers side by side on one machine, over loopback,
every figure from the one run described here: `make bench` (`bench/bench.sh`, the servers set
up alike by `bench/peers.sh`, this page by `bench/report.py`). It measures and reports; the
goals are the team's targets, not pass/fail checks.

{table(["", ""], [[a, b] for a, b in res.machine()], ["---", "---"])}

## Results

Each server's median over {m['rounds']} rounds, min–max in brackets; in every round each
server in turn, the order rotated from round to round. "server ÷ best peer": in each round the
server against the best of nginx, h2o and lighttpd in that round (the highest where more is
better, the lowest for latency and memory), then the median of those ratios and their min–max.
"Met" compares that median (for bytes per connection, the server's own median) with the goal.

{main}

{"![server ÷ best peer for the throughput workloads, with the goals](benchmark.svg)" if bars else ""}

{latency}

### Errors and oddities seen

{chr(10).join(notes) or "None: no socket errors, no non-2xx/3xx responses, no failed or refused connections, nothing in any server's error log."}

### Round by round

{table(["Workload", "Round"] + res.servers + ["server ÷ best peer (which)"], per_round)}

{prof}
## How each workload is measured

All serve the same files, set up for the same job by `bench/peers.sh`: {m['workers']} workers or
threads (`nproc`), no access log, no compression, keep-alive as unlimited as each allows, the
file opened for every request where that can be chosen, file sending as each does by default
(the details, and what h2o and lighttpd keep open regardless, are in that file). Each listens on
a 127.0.0.1 port of its own (the server on every interface); the load generator shares the
cores with the server under test.

- **Keep-alive**: `wrk -t1 -cC -d{m['duration']}s -s bench/done.lua`, C = 50, 256, 1, after a
  2 s warm-up that is not counted. wrk's `done()` hook writes the run's requests, bytes,
  errors and latency percentiles. Responses are counted by the bytes read ÷ one response's bytes
  (so those cut short when wrk stops count for the part received); req/s = responses ÷ run
  time; MB/s = responses × page bytes ÷ run time ÷ 10⁶.
- **Requests per server CPU-ms**: the CPU time (`utime + stime` in `/proc/PID/stat`, all the
  server's processes) spent across the same run; responses ÷ that time.
- **New connection per request**: `ab -n {m['ab_requests']} -c 50 -g FILE` (no `-k`); latency from
  the per-request times in FILE, which ab gives in whole milliseconds.
- **1 MiB page**: as keep-alive, 10 connections, all servers restarted after the page is
  replaced.
- **{m['large_mib']} MiB page**: one `curl` download, MB/s = 10⁶ bytes per second; all servers restarted
  before each round, so `VmHWM` (summed over the processes) is this download's peak; the rise is
  that peak minus `VmRSS` just before.
- **Idle keep-alive connections** (`bench/idle.py`): the server restarted, its `VmRSS` read
  (the start: it has answered only the `HEAD /` that tells it is up), given one request, read
  again (the base); then {fill['idle']} connections,
  at most 200 being opened at a time, each sending `GET / HTTP/1.1`, reading the whole response
  and staying open; `VmRSS` read half a second after the last. "RSS growth ÷ connections" is
  (that − the base) ÷ the connections held, as this project has always measured it; "since the
  start" is (that − the start) ÷ {fill['idle']}. Either counts only when every connection is held
  and none was closed by the server.
"""
    write(os.path.join(out, "benchmark.md"), doc)
    if readme:
        readme_table(res, readme, out, readme_rows, prof_readme, bars)
    console += [main, "", latency, "", prof, "Notes:", *(notes or ["none"])]
    print("\n".join(console))


def profile(res):
    modes = [("keepalive", f"keep-alive (`ab -k -c {res.meta['profile_conc']}`; callgrind: `ab -k -c 1`)"),
             ("newconn", f"a new connection per request (`ab -c {res.meta['profile_conc']}`; callgrind: `ab -c 1`)")]
    parts, readme_rows = [], []
    for mode, text in modes:
        def line(name, metric, f=num):
            vals = [res.values("profile", mode, metric, s) for s in res.servers]
            return [name] + [spread(v, f) for v in vals] if any(vals) else None
        kinds = collections.Counter()
        for (sw, pt, metric), by in res.data.items():
            if sw == "profile" and pt == mode and metric.startswith("sys:"):
                for v in by.values():
                    kinds[metric] = max(kinds[metric], max(v.values()))
        rows = [line("Instructions per request, user space (callgrind)", "ir", lambda v: f"{v:,.0f}"),
                line("CPU per request, user (µs)", "cpu_user_us"), line("CPU per request, kernel (µs)", "cpu_sys_us"),
                line("CPU per request, user + kernel (µs)", "cpu_us"), line("System calls per request, all kinds", "sys_total")]
        rows += [line(f"`{k[4:]}` per request", k) for k, v in kinds.most_common() if v >= 0.05]
        rows = [r for r in rows if r]
        if rows:
            parts.append(f"Over {text}:\n\n{table([''] + res.servers, rows)}\n")
            readme_rows += [[f"{r[0].replace('per request', '')} per request, {'keep-alive' if mode == 'keepalive' else 'new connection'}"]
                            + [c.split(" (")[0] for c in r[1:]] for r in rows[:1] + rows[4:5]]
    if not parts:
        return "", []
    m = res.meta
    return f"""## Per-request profile

What one small request costs each server, over keep-alive connections and with a new connection
for each. System calls: `strace -f -c` attached to all the server's processes and threads for
{m['strace_requests']} requests, each kind's count ÷ the requests (kinds under 0.05 per request for
every server are left out of the table but counted in the total). CPU time: `utime + stime` of
the processes across {m['profile_requests']} requests without strace ÷ the requests. Instructions:
each server in one process and one thread (nginx `master_process off`, h2o `num-threads: 1`,
lighttpd without workers; the server as it is, which valgrind runs one thread at a time) under
`valgrind --tool=callgrind`, server and client pinned to one CPU; one run serves
{m['callgrind_requests']} requests over one connection (or one each), another only starts, waits as long
and stops: the difference ÷ the requests, user space only, with start-up and shutdown taken out
({m['profile_repeat']} measurements each).

{chr(10).join(parts)}""", readme_rows


def readme_table(res, path, out, rows, prof_rows, bars):
    m = res.meta
    rel = os.path.relpath(out, os.path.dirname(os.path.abspath(path)))
    server = m["version.server"].split("/", 1)[-1]
    block = f"""{MARKERS[0]}
Last run: {m['started'][:10]}, build `{server}`, {m['cpu']} ({m['cores']} cores, {m['virt']}), {m['kernel']},
loopback, the load generator (wrk, ab) on the same cores; {m['rounds']} rounds; medians, and "÷ best
peer" the median of the per-round ratios to the best of the three peers in that round (min–max
in brackets):

{table(["workload", "this server", "nginx", "h2o", "lighttpd", "÷ best peer", "goal"], rows + [r + ["", ""] for r in prof_rows])}
{f"{chr(10)}![this server ÷ the best peer, per workload, with the goals]({rel}/benchmark.svg){chr(10)}" if bars else ""}{MARKERS[1]}"""
    text = open(path).read()
    start, end = text.find(MARKERS[0]), text.find(MARKERS[1])
    if start < 0 or end < 0:
        sys.exit(f"report: {path} has no bench markers; its table is left as it is")
    write(path, text[:start] + block + text[end + len(MARKERS[1]):])


def sweeps(res, out):
    m, sections, console = res.meta, [], []
    conns = sorted({int(p) for (sw, p, _) in res.data if sw == "connections"})
    sizes = sorted({int(p) for (sw, p, _) in res.data if sw == "size"})
    idle = sorted({int(p) for (sw, p, _) in res.data if sw == "memory" and p != "0"})

    def tab(sw, points, first, metric, lab=lambda p: f"{p:,}"):
        rows = [[lab(p)] + [spread(res.values(sw, p, metric, s)) for s in res.servers] for p in points]
        return table([first] + res.servers, rows)

    def notes(sw):
        return "\n".join(res.noted(sw)) or "None: every point finished in every round without errors."

    if conns:
        t = [tab("connections", conns, "Connections", x) for x in ("rps", "cpu_us", "p99_ms")]
        line_chart(res, os.path.join(out, "sweep-connections.svg"), "Keep-alive, 4 KiB page: against connections (median, min–max)",
                   "connections", conns, "keep-alive connections", [f"{c:,}" for c in conns],
                   [("rps", "requests/s (more is better)", False), ("cpu_us", "server CPU µs per request (less is better)", False)], 10)
        sections.append(f"""## Cost against keep-alive connections

4 KiB page; `wrk -t1 -cN -d{m['sweep_duration']}s --timeout 10s`, N the connection count, opened at the start
of the run and kept (the time to open them is part of the run); a 2 s `wrk -c10` warm-up first.
A point where wrk could not open every connection, or got answers other than 2xx/3xx, is not
counted.

Requests/s:

{t[0]}

Server CPU per request, µs (user + system, all the server's processes, ÷ responses):

{t[1]}

p99 latency, ms:

{t[2]}

![requests/s and CPU per request against keep-alive connections](sweep-connections.svg)

Errors and points that did not finish:

{notes("connections")}
""")
        console += ["Requests/s against connections:", t[0], ""]
    if sizes:
        t = [tab("size", sizes, "Page", x, size_label) for x in ("rps", "mbps", "cpu_us")]
        line_chart(res, os.path.join(out, "sweep-size.svg"), f"Keep-alive, {m['size_conns']} connections: against page size (median, min–max)",
                   "size", sizes, "page size", [size_label(s).replace(" ", "").replace("iB", "") for s in sizes],
                   [("rps", "requests/s (more is better)", True), ("mbps", "MB/s of page (more is better)", False),
                    ("cpu_us", "server CPU µs per request (less is better)", True)], 2)
        sections.append(f"""## Cost against page size

Keep-alive, `wrk -t1 -c{m['size_conns']} -d{m['sweep_duration']}s --timeout 10s`; every server restarted after the
page is replaced and checked to serve it whole. MB/s = responses × page bytes ÷ run time ÷ 10⁶.

Requests/s:

{t[0]}

MB/s:

{t[1]}

Server CPU per request, µs:

{t[2]}

![requests/s, MB/s and CPU per request against page size](sweep-size.svg)

Errors and points that did not finish:

{notes("size")}
""")
        console += ["MB/s against page size:", t[1], ""]
    if idle:
        t = [tab("memory", [0] + idle, "Idle connections", "rss", lambda p: f"{p:,}" if p else "0 (one request served)"),
             tab("memory", idle, "Idle connections", "bpc")]
        line_chart(res, os.path.join(out, "sweep-memory.svg"), "Idle keep-alive connections: resident memory (median, min–max)",
                   "memory", idle, "idle keep-alive connections held", [f"{c:,}" for c in idle],
                   [("rss", "MiB, all the server's processes", True), ("bpc", "RSS growth per connection, bytes", False)], 10)
        sections.append(f"""## Memory against idle keep-alive connections

Each server restarted and given one request; then `bench/idle.py` opens connections, at most 200
at a time, each sending `GET / HTTP/1.1`, reading the whole response and staying open, until
{" → ".join(f"{c:,}" for c in idle)} are held at once, and sums `VmRSS` over the server's processes half a
second after each step. Bytes per connection = (RSS at the step − RSS before the first
connection) ÷ the connections held. A step counts only when every connection is held and none
was closed by the server. The resident set grows in whole 4 KiB pages, so at a few connections
the figure is mostly that rounding.

Total resident memory, MiB:

{t[0]}

Bytes per connection:

{t[1]}

![resident memory against idle keep-alive connections](sweep-memory.svg)

Errors and points that did not finish:

{notes("memory")}
""")
        console += ["Bytes per idle connection:", t[1], ""]
    doc = f"""# How the cost grows: {", ".join(map(label, res.servers))}

Each server swept along one axis at a time — keep-alive connections, page size, idle
connections — by `make bench` (`bench/bench.sh sweep`), in the same run as
[benchmark.md](benchmark.md): {m['sweep_rounds']} rounds per point, every server in turn, the order rotated
from round to round and point to point. Cells are the median over the rounds, min–max in
brackets; the charts leave a gap where a point has no result. CPU per request is `utime + stime`
of all the server's processes (`/proc/PID/stat`, clock-tick resolution) across the run ÷ the
responses, which are counted by the bytes wrk read ÷ one response's bytes.

{table(["", ""], [[a, b] for a, b in res.machine()], ["---", "---"])}

{chr(10).join(sections)}"""
    write(os.path.join(out, "sweeps.md"), doc)
    print("\n".join(console))


def compare(res, out):
    rows = []
    for (sw, pt, metric), by in sorted(res.data.items()):
        if sw != "compare" or metric in ("mbps", "rss_peak") and pt not in ("1mib", "large") or \
                metric == "rps" and pt in ("1mib", "large"):
            continue
        old, new = (res.values(sw, pt, metric, s) for s in ("server-old", "server-new"))
        rounds = sorted(set(by["server-old"]) & set(by["server-new"]))
        ratios = [by["server-new"][r] / by["server-old"][r] for r in rounds if by["server-old"][r]]
        rows.append([f"{pt} {metric}", spread(old), spread(new), spread(ratios, lambda v: f"{v:.3f}"),
                     ministat(old, new)])
    t = table(["workload, metric", "old", "new", "new ÷ old, per round", "ministat, new against old (95%)"], rows)
    m = res.meta
    doc = f"""# Two builds side by side

`{m['command']}`: old is {m['version.server-old']}, new is {m['version.server-new']}. {m['rounds']} rounds, the two
alternating, the one going first swapped every round; medians, min–max in brackets. For
`rps`, `mbps` and `per_cpu_ms` more is better; for latency (`p*_ms`), memory (`rss_*`) and
bytes per idle connection (`bpc*`) less is better. The ministat column is the difference of the
means as a share of old's, with its 95% confidence interval (Student's t), or "no difference
proven".

{table(["", ""], [[a, b] for a, b in res.machine()], ["---", "---"])}

{t}

Notes:

{chr(10).join(res.noted("compare") + res.noted("all")) or "None."}
"""
    write(os.path.join(out, "compare.md"), doc)
    print(t)


def ministat(a, b):
    if len(a) < 2 or len(b) < 2:
        return "needs 2 rounds or more"
    with tempfile.TemporaryDirectory() as d:
        files = []
        for name, vals in (("old", a), ("new", b)):
            files.append(os.path.join(d, name))
            with open(files[-1], "w") as f:
                f.write("\n".join(repr(v) for v in vals) + "\n")
        text = subprocess.run(["ministat", "-A", "-c", "95", *files], capture_output=True, text=True).stdout
    if "No difference proven" in text:
        return "no difference proven"
    d = re.search(r"^\s*([-+\d.e]+)%\s*\+/-\s*([\d.e]+)%", text, re.M)
    return f"{float(d.group(1)):+.1f}% ± {float(d.group(2)):.1f}%" if d else "ministat: " + " ".join(text.split())[-80:]


def write(path, text):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        f.write(re.sub(r"\n{3,}", "\n\n", text).rstrip("\n") + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("results")
    ap.add_argument("--out")
    ap.add_argument("--readme")
    a = ap.parse_args()
    res = Results(a.results)
    out = a.out or a.results
    found = res.sweeps()
    if "bench" in found:
        benchmark(res, out, a.readme)
    elif "profile" in found:
        text = profile(res)[0]
        write(os.path.join(out, "profile.md"), text)
        print(text)
    if found & {"connections", "size", "memory"}:
        sweeps(res, out)
    if "compare" in found:
        compare(res, out)
    print(f"\nWritten to {out}" + (f" and {a.readme}" if a.readme else ""))


if __name__ == "__main__":
    main()
