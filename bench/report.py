#!/usr/bin/env python3
"""The benchmark's report, from what bench/bench.sh wrote to RESULTS:

    report.py RESULTS [--out DIR] [--readme README.md]

RESULTS holds results.tsv (sweep, point, metric, server, round, value), notes.tsv (sweep,
point, server, round, text) and meta.tsv (key, value). Writes what they hold: benchmark.md and
benchmark.svg for make bench's workloads and profile (profile.md for the profile alone),
sweeps.md and sweep-*.svg for the sweeps, compare.md for two builds (with ministat's verdict);
with --readme it also rewrites the README's table between its markers. Prints the main tables.

A run of the CPU sweep alone rewrites only its own section of an existing sweeps.md, between
its markers, so the other sweeps' figures and the run they came from stay as they were.
"""

import argparse
import collections
import os
import re
import statistics
import subprocess
import tempfile

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib import ticker  # noqa: E402

plt.rcParams.update({"svg.fonttype": "none", "svg.hashsalt": "bench", "font.size": 9})
MIB = 1 << 20
PEERS = ("nginx", "h2o", "lighttpd")
COLOURS = {"server": "#c0392b", "nginx": "#2471a3", "h2o": "#229954", "lighttpd": "#7d3c98"}
MARKERS = ("<!-- bench table: written by make bench -->", "<!-- end of the bench table -->")
CPU_MARKERS = ("<!-- cpu sweep: written by bench/report.py -->", "<!-- end of the cpu sweep -->")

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
    ("close{close}", "rps", "new connection per request (wrk, `Connection: close`, {close} connections), req/s", True, None),
    ("close{close}", "per_cpu_ms", "same, requests per server CPU-ms", True, None),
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
           ("newconn", "new connection per request (ab: whole ms)"),
           ("close{close}", "new connection per request (wrk, `Connection: close`; from the request's write)")]
QUANTILES = (("p50_ms", "p50"), ("p99_ms", "p99"), ("p999_ms", "p99.9"))
SCALE = {"rss_rise": 1 / MIB, "rss_peak": 1 / MIB, "rss": 1 / MIB}


def num(v):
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
    return s.removeprefix("server-")


def size_label(b):
    return f"{b >> 20} MiB" if b >= MIB else f"{b >> 10} KiB" if b >= 1024 else f"{b} B"


class Results:
    def __init__(self, d):
        self.data = collections.defaultdict(lambda: collections.defaultdict(dict))
        for line in open(os.path.join(d, "results.tsv")):
            f = line.rstrip("\n").split("\t")
            try:
                self.data[tuple(f[:3])][f[3]][int(f[4])] = float(f[5]) * SCALE.get(f[2], 1)
            except (IndexError, ValueError):
                pass
        self.notes = [n for n in (line.rstrip("\n").split("\t", 4) for line in open(os.path.join(d, "notes.tsv")))
                      if len(n) == 5]
        self.meta = m = dict(line.rstrip("\n").split("\t", 1) for line in open(os.path.join(d, "meta.tsv")))
        self.servers = [k.removeprefix("version.") for k in m if k.startswith("version.")]
        self.fill = {"large": m["large_mib"], "idle": f"{int(m['idle_conns']):,}", "close": m.get("close_conns", "50")}
        self.machine = self.machine_table(self.placement())

    def placement(self):
        """Where the servers and the load generators ran, for make bench's workloads."""
        m = self.meta
        if m.get("cpu_mode") == "pinned":
            return (f"{m['wrk']} (up to {m['threads']} threads) and ab on CPUs {m['load_cpu_set']} "
                    f"({m['load_cpu_count']} CPUs); each server in turn on CPUs {m['server_cpu_set']} ({m['workers']} CPUs, "
                    f"as many workers), through `taskset`; over loopback")
        if m.get("cpu_mode") == "shared":
            return (f"{m['wrk']} and ab on the same {m['cores']} CPUs as the servers (fewer than 4 CPUs: "
                    f"not kept apart), over loopback")
        return f"{m['wrk']} and ab, on the same cores as the servers, over loopback"

    def machine_table(self, placement):
        m = self.meta
        plural = "s" if m["rounds"] != "1" else ""
        return table(["Machine and run", ""], [
            ["CPU", f"{m['cpu']}, {m['cores']} logical cores (`nproc`), {m['memory']} of memory"],
            ["Virtualisation", m["virt"]], ["Kernel", m["kernel"]],
            ["Date", f"{m['started']}, {m['elapsed']} s of measuring"],
            ["Load average (1/5/15 min)", f"{m['load_start']} at the start, {m['load_end']} at the end"],
            ["Load generator", placement],
            ["Rounds", f"{m['rounds']} round{plural} per workload, {m['sweep_rounds']} per sweep point"],
            ["Servers", "; ".join(f"{label(s)}: {m['version.' + s]}" for s in self.servers)],
            ["Command", f"`{m['command']}`"]], ["---", "---"])

    def values(self, sw, pt, metric, server):
        return [v for _, v in sorted(self.data[(sw, str(pt), metric)][server].items())]

    def ratios(self, sw, pt, metric, more):
        """[(round, server ÷ the best peer of that round, which peer)]."""
        by, out = self.data[(sw, str(pt), metric)], []
        for r, mine in sorted(by["server"].items()):
            peers = [(by[p][r], p) for p in PEERS if r in by[p]]
            best, who = (max if more else min)(peers) if peers else (0, "")
            if best:
                out.append((r, mine / best, who))
        return out

    def peer_ratios(self, sw, pt, metric, peer):
        """[server ÷ that peer, round by round], over the rounds where both have a figure."""
        by = self.data[(sw, str(pt), metric)]
        return [mine / by[peer][r] for r, mine in sorted(by["server"].items()) if by[peer].get(r)]

    def noted(self, *sweeps):
        return [f"- {', '.join(x for x in (pt if pt != '-' else '', label(s), f'round {r}' if r != '-' else '') if x)}: {t}"
                for sw, pt, s, r, t in self.notes if sw in sweeps]


def bar_chart(path, bars):
    fig, ax = plt.subplots(figsize=(9.6, 4.2))
    xs, meds = range(len(bars)), [b[1] for b in bars]
    ax.bar(xs, meds, 0.5, color="#4a7ebb", label="server ÷ best peer")
    ax.errorbar(xs, meds, yerr=[[m - b[2] for m, b in zip(meds, bars)], [b[3] - m for m, b in zip(meds, bars)]],
                fmt="none", ecolor="#222222", capsize=4, label="min–max over rounds")
    ax.hlines([b[4] for b in bars], [x - 0.4 for x in xs], [x + 0.4 for x in xs], colors="#c0392b", lw=3, label="goal")
    for i, p in enumerate(PEERS):
        got = [(x, b[5][p]) for x, b in zip(xs, bars) if p in b[5]]
        if got:
            ax.plot([x + 0.31 + 0.06 * i for x, _ in got], [v for _, v in got], "D", ms=5, ls="none",
                    color=COLOURS[p], label=f"server ÷ {p} (median)")
    ax.axhline(1, color="#888888", lw=1)
    for x, m in zip(xs, meds):
        ax.annotate(f"{m:.2f}", (x, m), textcoords="offset points", xytext=(-4, 3), ha="right")
    ax.set_xticks(list(xs), [b[0] for b in bars])
    ax.set_ylabel("ratio")
    ax.set_title("server ÷ best of nginx, h2o, lighttpd in the same round (median, min–max), and ÷ each; more is better")
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.1), ncol=3, frameon=False)
    fig.tight_layout()
    fig.savefig(path, metadata={"Date": None})
    plt.close(fig)


def line_chart(res, path, title, sw, points, ticks, xlabel, base, panels):
    """One panel per (y label, metric, log y[, sweep]); one line per server, median and min–max.
    A panel that names a sweep of its own draws that one's figures instead of sw's."""
    fig, axes = plt.subplots(1, len(panels), figsize=(4.6 * len(panels) + 0.4, 4.6), squeeze=False)
    for ax, (ylabel, metric, logy, *own) in zip(axes[0], panels):
        for s in res.servers:
            got = [res.values(own[0] if own else sw, p, metric, s) or [float("nan")] for p in points]  # NaN: a gap
            med = [statistics.median(v) for v in got]
            err = [[m - min(v) for m, v in zip(med, got)], [max(v) - m for m, v in zip(med, got)]]
            ax.errorbar(points, med, yerr=err, marker="o", ms=3, lw=1.6, capsize=2, color=COLOURS.get(s), label=label(s))
        ax.set_xscale("log", base=base)
        ax.set_xticks(points, ticks)
        ax.minorticks_off()
        if logy:  # labelled at 1, 2 and 5 of each decade, as plain numbers
            ax.set_yscale("log")
            ax.yaxis.set_major_locator(ticker.LogLocator(subs=(1, 2, 5)))
            ax.yaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: f"{v:g}"))
        else:
            ax.set_ylim(bottom=0)
        ax.set(xlabel=xlabel, ylabel=ylabel)
        ax.grid(color="#dddddd")
    axes[0][0].legend(frameon=False)
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, metadata={"Date": None})
    plt.close(fig)


# ------------------------------------------------------------------------------- documents
def benchmark(res, out, readme):
    m, sw = res.meta, "bench"
    peers = [p for p in PEERS if p in res.servers]
    rows, per_round, bars, short = [], [], [], []
    for pt, metric, text, more, goal in WORKLOADS:
        pt = pt.format(**res.fill)
        if not res.data.get((sw, pt, metric)):
            continue
        text = text.format(**res.fill)
        rr = res.ratios(sw, pt, metric, more)
        ratios = [x for _, x, _ in rr]
        own = res.values(sw, pt, metric, "server")
        ratio = spread(ratios, lambda v: f"{v:.2f}", "×")
        goal_text = met = ""
        if goal:
            op, v, kind = goal
            x = (statistics.median(ratios) if ratios else None) if kind == "ratio" else (statistics.median(own) if own else None)
            goal_text = ("≥ " if op == ">=" else "≤ ") + (f"{v:.2f}" if kind == "ratio" else f"{v:,} B")
            met = "–" if x is None else "yes" if (x >= v if op == ">=" else x <= v) else "no"
            if kind == "ratio" and op == ">=" and ratios:
                where = {"newconn": "new conn.", "1mib": "1 MiB", "large": f"{m['large_mib']} MiB"}.get(pt, f"-c{pt[2:]}")
                what = {"rps": "req/s", "per_cpu_ms": "req/CPU-ms", "mbps": "MB/s"}[metric]
                bars.append((f"{where} {what}", statistics.median(ratios), min(ratios), max(ratios), v,
                             {p: statistics.median(e) for p, e in zip(peers, (res.peer_ratios(sw, pt, metric, p) for p in peers)) if e}))
        values = [res.values(sw, pt, metric, s) for s in res.servers]
        each = [res.peer_ratios(sw, pt, metric, p) for p in peers]
        rows.append([text] + [spread(v) for v in values] + [ratio] + [spread(e, lambda v: f"{v:.2f}", "×") for e in each]
                    + [goal_text, met])
        short.append([text] + [num(statistics.median(v)) if v else "–" for v in values] + [ratio]
                     + [f"{statistics.median(e):.2f}×" if e else "–" for e in each] + [f"{goal_text}: {met}" if goal else ""])
        per_round += [[text, r] + [num(res.data[(sw, pt, metric)][s][r]) if r in res.data[(sw, pt, metric)][s] else "–"
                                   for s in res.servers] + [f"{x:.2f}× ({who})"] for r, x, who in rr]
    main = table(["Workload"] + res.servers + ["server ÷ best peer"] + [f"÷ {p}" for p in peers] + ["Goal", "Met"], rows,
                 ["---"] + ["--:"] * (len(res.servers) + 1 + len(peers)) + ["---", ":-:"])
    latency = table(["Latency, ms"] + res.servers, [
        [f"{text}: {name}"] + [spread(res.values(sw, pt, q, s)) for s in res.servers]
        for pt, text in ((p.format(**res.fill), t) for p, t in LATENCY) for q, name in QUANTILES if res.data.get((sw, pt, q))])
    if bars:
        bar_chart(os.path.join(out, "benchmark.svg"), bars)
    prof, prof_short = profile(res)
    notes = "\n".join(res.noted(sw, "profile", "all")) or (
        "None: no socket errors, no non-2xx/3xx responses, no failed or refused connections, nothing in any server's error log.")
    write(os.path.join(out, "benchmark.md"), f"""# Benchmark: the server against nginx, h2o and lighttpd

The page server and three established servers side by side on one machine, over loopback,
every figure from the one run described here: `make bench` (`bench/bench.sh`, the servers set
up alike by `bench/peers.sh`, this page by `bench/report.py`). It measures and reports; the
goals are the team's targets, not pass/fail checks. The growth sweeps of the same run are in
[sweeps.md](sweeps.md).

{res.machine}

## Results

Each server's median over the rounds, min–max in brackets; in every round each server in
turn, the order rotated from round to round. "server ÷ best peer": in each round the server
against the best of nginx, h2o and lighttpd in that round (the highest where more is better,
the lowest for latency and memory), then the median of those ratios and their min–max. "÷
nginx", "÷ h2o", "÷ lighttpd": the same against that one peer in every round; the best of three
noisy peers is often one that had a lucky round, so these are the fairer comparison with each.
Every ratio is this server's figure over the peer's: above 1 is better for this server where
more is better (requests, MB/s), below 1 is better for latency, memory and RSS rise. "Met"
compares the median against the best peer (for bytes per connection, the server's own median)
with the goal.

{main}

{"![server ÷ best peer for the throughput workloads, with the goals and the ratio to each peer](benchmark.svg)" if bars else ""}

{latency}

### Errors and oddities seen

{notes}

### Round by round

{table(["Workload", "Round"] + res.servers + ["server ÷ best peer (which)"], per_round)}

{prof}
## How each workload is measured

All serve the same files, set up for the same job by `bench/peers.sh`: {m['workers']} workers or
threads, no access log, no compression, keep-alive as unlimited as each allows, the file opened
for every request where that can be chosen, file sending as each does by default (the details,
and what h2o and lighttpd keep open regardless, are in that file); each on a 127.0.0.1 port of
its own (the server on every interface). {placement_text(m)}

- **Keep-alive**: `wrk -tT -cC -d{m['duration']}s -s bench/done.lua`, C = 50, 256 and 1, T = C or
  {m.get('threads', '1')} whichever is less, after a 2 s warm-up that is not counted; wrk's `done()` hook writes the run's requests, bytes, errors
  and latency percentiles. Responses are counted by the bytes read ÷ one response's bytes, so
  those cut short when wrk stops count for the part received; req/s = responses ÷ run time.
- **Requests per server CPU-ms**: responses ÷ the CPU time (`utime + stime` in `/proc/PID/stat`,
  all the server's processes) spent across the same run.
- **New connection per request**: `ab -n {m['ab_requests']} -c 50 -g FILE` (no `-k`); latency from
  the per-request times in FILE, which ab gives in whole milliseconds. ab is one thread, so on
  many CPUs it measures itself as much as the server;
  `wrk -tT -c{res.fill['close']} -d{m['duration']}s -H "Connection: close"` (T = {min(int(m.get('threads', '1')), int(res.fill['close']))}) asks every
  server to close each connection after its response, and wrk opens a new one for the next
  request: its req/s are the requests wrk completed ÷ run time, and its latency runs from
  the request's write, after the connection is open.
- **1 MiB page**: as keep-alive, 10 connections, MB/s = responses × page bytes ÷ run time ÷ 10⁶;
  the servers restarted after the page is replaced.
- **{m['large_mib']} MiB page**: one `curl` download, MB/s = 10⁶ bytes per second; each server restarted just
  before (and checked to serve the page whole), so `VmHWM` (summed over the processes) is the
  peak of serving it; the rise is that peak minus `VmRSS` just before the download.
- **Idle keep-alive connections** (`bench/idle.py`): the server restarted and its `VmRSS` read
  (the start: it has answered only the `HEAD /` that tells it is up), given one request and
  read again (the base); then {res.fill['idle']} connections, at most 200 being opened at a time, each
  sending `GET / HTTP/1.1`, reading the whole response and staying open; `VmRSS` read half a
  second after the last. "RSS growth ÷ connections" is (that − the base) ÷ the connections
  held, as this project has always measured it; "since the start" is (that − the start) ÷
  {res.fill['idle']}. Either counts only when every connection is held and none was closed.
""")
    if readme:
        readme_table(res, readme, out, short + prof_short, bars)
    print(f"{main}\n\n{latency}\n\n{prof}\nNotes:\n{notes}")


def placement_text(m):
    """The paragraph on where the servers and the load generators ran."""
    if m.get("cpu_mode") == "pinned":
        return (f"The servers and the load generators on CPUs apart (`taskset`): every server, in its turn, "
                f"on CPUs {m['server_cpu_set']} with {m['workers']} workers or threads (this server sizes itself to "
                f"its CPU affinity), wrk, ab, curl and `bench/idle.py` on CPUs {m['load_cpu_set']}; the "
                f"callgrind runs put server and client on CPU {m['server_cpu_set'].split(',')[0].split('-')[0]} together.")
    if m.get("cpu_mode") == "shared":
        return (f"With {m['cores']} CPUs (fewer than 4) the servers and the load generators share them all; "
                f"nothing is pinned but the callgrind runs.")
    return ""


# The calls that put bytes on a connection: a page's bytes ÷ their count is what each carries.
SENDING = ("sendmsg", "sendmmsg", "sendto", "write", "writev", "pwritev", "sendfile", "sendfile64", "splice")


def profile(res):
    parts, short, m = [], [], res.meta
    conc, pad = m["profile_conc"], [""] * (2 + len([p for p in PEERS if p in res.servers]))

    def got(mode, metric):
        return [res.values("profile", mode, metric, s) for s in res.servers]

    def kinds(mode, per):  # a row per kind of call some server makes at least 0.05 times per request
        calls = collections.Counter({metric: max((v for r in by.values() for v in r.values()), default=0)
                                     for (sw, pt, metric), by in res.data.items()
                                     if sw == "profile" and pt == mode and metric.startswith("sys:")})
        return [(f"`{n[4:]}` {per}", n) for n, v in calls.most_common() if v >= 0.05]

    def rows_of(mode, lines):
        return [[name] + [spread(v) for v in got(mode, metric)] for name, metric in lines if any(got(mode, metric))]

    for mode, text, k, brief in (("keepalive", "keep-alive connections", "-k ", "keep-alive"),
                                 ("newconn", "a new connection per request", "", "new connection")):
        lines = [("Instructions per request, user space (callgrind)", "ir"), ("CPU per request, user (µs)", "cpu_user_us"),
                 ("CPU per request, kernel (µs)", "cpu_sys_us"), ("CPU per request, user + kernel (µs)", "cpu_us"),
                 ("System calls per request, all kinds", "sys_total")] + kinds(mode, "per request")
        rows = rows_of(mode, lines)
        if rows:
            parts.append(f"Over {text} (`ab {k}-c {conc}`; callgrind `ab {k}-c 1`):\n\n{table([''] + res.servers, rows)}\n")
        short += [[f"{what} per request, {brief}"] + [num(statistics.median(v)) if v else "–" for v in got(mode, metric)] + pad
                  for what, metric in (("user-space instructions (callgrind)", "ir"), ("system calls (strace)", "sys_total"))
                  if any(got(mode, metric))]
    rows = rows_of("1mib", [("System calls per MiB, all kinds", "sys_total"),
                            ("Kernel time in system calls under strace, µs per MiB", "sys_time_us")])
    if rows:
        sends = [sum(statistics.median(v) for n in SENDING if (v := res.values("profile", "1mib", "sys:" + n, s)))
                 for s in res.servers]
        rows.append(["KiB per sending call (1,024 ÷ the calls that send)"] + [num(1024 / n) if n else "–" for n in sends])
        rows += rows_of("1mib", kinds("1mib", "per MiB"))
        parts.append(f"""### The 1 MiB page: system calls per MiB

Each server restarted with the 1 MiB page and given 50 requests to warm up; then `strace -f -c`
as above across `ab -k -n {m.get('strace_mib_requests', '?')} -c {conc}`, each kind's count ÷ the responses: per MiB
of page (a response is the page and a head of about 250 bytes). The calls that send:
{", ".join(f"`{n}`" for n in SENDING)}. The kernel time is what
`strace -c` measures while it traces, which slows every call: it compares the servers, it does
not time them.

{table([''] + res.servers, rows)}
""")
        short.append(["system calls (strace) per MiB, 1 MiB page, keep-alive"]
                     + [num(statistics.median(v)) if v else "–" for v in got("1mib", "sys_total")] + pad)
    if not parts:
        return "", []
    return f"""## Per-request profile

What one small request costs each server, and what sending the 1 MiB page costs. System
calls: `strace -f -c` attached to all the server's processes and threads for {m['strace_requests']} requests,
each kind's count ÷ the requests (kinds under 0.05 per request for every server are left out
but counted in the total). CPU time: `utime + stime` of the processes across {m['profile_requests']} requests
without strace ÷ the requests.
Instructions: each server in one process and one thread (nginx `master_process off`, h2o
`num-threads: 1`, lighttpd without workers; the server as it is, which valgrind runs one thread
at a time) under `valgrind --tool=callgrind`, server and client pinned to one CPU; one run serves
{m['callgrind_requests']} requests, another only starts, waits as long and stops; the difference ÷ the
requests is user space only, without start-up and shutdown ({m['profile_repeat']} measurements each).
Call counts and instructions depend far less on the machine than the times do.

{chr(10).join(parts)}""", short


def readme_table(res, path, out, rows, bars):
    m = res.meta
    rel = os.path.relpath(out, os.path.dirname(os.path.abspath(path)))
    block = f"""{MARKERS[0]}
Last run: {m['started'][:10]}, build `{m['version.server'].split('/', 1)[-1]}`; {m['cpu']}, {m['cores']} cores
({m['virt']}); {m['kernel']}; loopback, {"the servers on CPUs " + m['server_cpu_set'] + ", the load generator (wrk, ab) on CPUs " + m['load_cpu_set'] if m.get('cpu_mode') == 'pinned' else "the load generator (wrk, ab) on the same cores"};
{m["rounds"]} round{"s" if m["rounds"] != "1" else ""}; medians. "÷ best peer" is the median of the per-round ratios of this
server to the best of the three peers in that round (min–max in brackets); "÷ nginx", "÷ h2o"
and "÷ lighttpd" are the medians of its per-round ratios to each peer (min–max in
[benchmark.md]({rel}/benchmark.md)). A ratio above 1 is better for this server in requests and MB/s,
one below 1 in latency and memory:

{table(["workload", "this server", "nginx", "h2o", "lighttpd", "÷ best peer", "÷ nginx", "÷ h2o", "÷ lighttpd", "goal"],
       rows)}
{f"{chr(10)}![this server ÷ the best peer and ÷ each peer, per workload, with the goals]({rel}/benchmark.svg){chr(10)}" if bars else ""}
{MARKERS[1]}"""
    text = open(path).read()
    start, end = text.find(MARKERS[0]), text.find(MARKERS[1])
    if start < 0 or end < 0:
        raise SystemExit(f"report: {path} has no bench markers; its table is left as it is")
    write(path, text[:start] + block + text[end + len(MARKERS[1]):])


# sweep, title, x label, log base of x, description, tables: (caption, metric, chart: log y, or None)
SWEEPS = [
    ("connections", "Cost against keep-alive connections", "keep-alive connections", 10,
     "4 KiB page; `wrk -t1 -cN -d{sweep_duration}s --timeout 10s`, N the connection count, opened at the start of the "
     "run and kept (opening them is part of the run), after a 2 s `wrk -c10` warm-up. A point where wrk could not open "
     "every connection, or got answers other than 2xx/3xx, is not counted.",
     [("Requests/s (more is better)", "rps", False), ("Server CPU per request, µs (less is better)", "cpu_us", False),
      ("p99 latency, ms", "p99_ms", None)]),
    ("size", "Cost against page size", "page size", 2,
     "Keep-alive, `wrk -t1 -c{size_conns} -d{sweep_duration}s --timeout 10s`; every server restarted after the page is "
     "replaced and checked to serve it whole. MB/s = responses × page bytes ÷ run time ÷ 10⁶.",
     [("Requests/s (more is better)", "rps", True), ("MB/s (more is better)", "mbps", False),
      ("Server CPU per request, µs (less is better)", "cpu_us", True)]),
    ("memory", "Memory against idle keep-alive connections", "idle keep-alive connections held", 10,
     "Each server restarted and given one request (point 0); then `bench/idle.py` opens connections, at most 200 at a "
     "time, each sending `GET / HTTP/1.1`, reading the whole response and staying open, until each point's count is "
     "held at once, and sums `VmRSS` over the server's processes half a second after. Bytes per connection = (RSS at "
     "the point − RSS at point 0) ÷ the connections held; a point counts only when every connection is held and none "
     "was closed. The resident set grows in whole 4 KiB pages, so at a few connections the figure is mostly that.",
     [("Total resident memory, MiB", "rss", True), ("RSS growth per connection, bytes", "bpc", False)]),
]


# sweep, what it measures (formatted with the run's settings), what the chart's panel and the
# busy table call it
CPU_SWEEPS = [
    ("cpus-ka", "keep-alive, 4 KiB page, `wrk -tT -c{cpu_conns} -d{sweep_duration}s`", "keep-alive, -c{cpu_conns}"),
    ("cpus-close", "a new connection per request, `wrk -tT -c{cpu_conns} -d{sweep_duration}s -H \"Connection: close\"`",
     "new connections, wrk -c{cpu_conns}"),
    ("cpus-ab", "a new connection per request, `ab -n {ab_requests} -c 50` (one thread)", "new connections, ab -c50"),
]


def ratio_table(res, sw, points, metric, first):
    """A row per point: each server's median and min–max, then this server ÷ each peer (the
    median of the per-round ratios and their min–max)."""
    peers = [p for p in PEERS if p in res.servers]
    rows = [[f"{p}"] + [spread(res.values(sw, p, metric, s)) for s in res.servers]
            + [spread(res.peer_ratios(sw, p, metric, q), lambda v: f"{v:.2f}", "×") for q in peers] for p in points]
    return table([first] + res.servers + [f"server ÷ {q}" for q in peers], [r for r in rows if set(r[1:]) != {"–"}])


def cpu_sweep(res, out):
    """The section on requests/s against the CPUs the server is given, with its chart."""
    m = res.meta
    points = sorted({int(p) for (s, p, _) in res.data if s.startswith("cpus-")})
    notes = "\n".join(res.noted("cpus", *(sw for sw, _, _ in CPU_SWEEPS))) or "None: every point finished in every round without errors."
    if not points:
        why = " ".join(t.strip() for sw, _, _, _, t in res.notes if sw == "cpus")
        return f"""## Requests against server CPUs

Not measured: {why or "no figures."}
"""
    fmt = dict(m, cpu_conns=m.get("cpu_conns", "256"))
    load, threads = m.get("cpu_sweep_load_cpus", "?"), m.get("cpu_sweep_threads", "?")
    nload = m.get("cpu_sweep_load_count", "?")
    placement = (f"{m['wrk']} (T = {threads} threads, fewer where there are fewer connections) and ab on CPUs {load} at "
                 f"every point; the server under test on the first N of the other CPUs, N the point, with N workers; "
                 f"over loopback")
    parts, busy = [], []
    for sw, text, short in CPU_SWEEPS:
        if not any(res.data.get((sw, str(p), "rps")) for p in points):
            continue
        parts.append(f"Requests/s, {text.format(**fmt)} (more is better):\n\n{ratio_table(res, sw, points, 'rps', 'server CPUs')}\n")
        parts.append(f"Requests per server CPU-ms, the same runs:\n\n{ratio_table(res, sw, points, 'per_cpu_ms', 'server CPUs')}\n")
        for p in points:
            cells = []
            for s in res.servers:
                a, b = res.values(sw, p, "server_busy", s), res.values(sw, p, "client_busy", s)
                cells.append(f"{num(statistics.median(a)) if a else '–'} / {num(statistics.median(b)) if b else '–'}")
            busy.append([short.format(**fmt), str(p)] + cells)
    line_chart(res, os.path.join(out, "sweep-cpus.svg"), "Requests/s against the server's CPUs (median, min–max)", "cpus-ka",
               points, [str(p) for p in points], "server CPUs", 2,
               [(f"Requests/s, {short.format(**fmt)}", "rps", False, sw) for sw, _, short in CPU_SWEEPS
                if any(res.data.get((sw, str(p), "rps")) for p in points)])
    return f"""## Requests against server CPUs

How far each server's requests/s grow with the CPUs it is given: at every point the servers
are set up for that many CPUs (nginx `worker_processes`, h2o `num-threads`, lighttpd
`server.max-worker`; this server sizes itself to its CPU affinity) and restarted under `taskset`
on those CPUs, one point after another in every round, the order of the points rotated from
round to round and that of the servers from workload to workload. The load generators keep the
same CPUs at every point, the {nload} that the largest point leaves, so only the server's share
changes along the sweep; a load generator with about as many CPUs as the
server it loads is what the largest point can have here, and the busy figures below tell where
it, not the server, was the limit. The machine is shared with other work, so the figures
are noisy: the load average is in the table.

{res.machine_table(placement)}

{chr(10).join(parts)}
![Requests/s against the server's CPUs](sweep-cpus.svg)

CPUs kept busy on average across each run, the server's (its processes' `utime + stime` ÷ run
time) / the load generator's (wrk's or ab's user + system time ÷ run time), medians: a server
near its N CPUs was the limit; where it is well short of them, the load generator (near its
{nload} CPUs, or 1 for ab) or the connections were.

{table(["workload", "server CPUs"] + res.servers, busy)}

Errors and points that did not finish:

{notes}
"""


def sweeps(res, out):
    m, sections, console, found = res.meta, [], [], {k[0] for k in res.data}
    for sw, title, xlabel, base, text, tables in SWEEPS:
        points = sorted({int(p) for (s, p, _) in res.data if s == sw})
        if not points:
            continue
        name = size_label if sw == "size" else lambda p: f"{p:,}" if p else "0 (one request served)"
        parts = []
        for caption, metric, _ in tables:
            rows = [[name(p)] + [spread(res.values(sw, p, metric, s)) for s in res.servers] for p in points]
            parts.append(f"{caption}:\n\n{table([xlabel] + res.servers, [r for r in rows if set(r[1:]) != {'–'}])}\n")
        shown = [p for p in points if p > 0]
        line_chart(res, os.path.join(out, f"sweep-{sw}.svg"), f"{title} (median, min–max)", sw, shown,
                   [name(p).replace(" ", "").replace("iB", "") for p in shown], xlabel, base,
                   [t for t in tables if t[2] is not None])
        sections.append(f"""## {title}

{text.format(**m)}

{chr(10).join(parts)}
![{title}](sweep-{sw}.svg)

Errors and points that did not finish:

{chr(10).join(res.noted(sw)) or "None: every point finished in every round without errors."}
""")
        console.append(parts[0])
    path = os.path.join(out, "sweeps.md")
    old = open(path).read() if os.path.exists(path) else ""
    start, end = old.find(CPU_MARKERS[0]), old.find(CPU_MARKERS[1])
    old_block = old[start:end + len(CPU_MARKERS[1])] if 0 <= start < end else ""
    if any(k[0].startswith("cpus-") for k in res.data) or any(n[0] == "cpus" for n in res.notes):
        block = f"{CPU_MARKERS[0]}\n{cpu_sweep(res, out)}\n{CPU_MARKERS[1]}"
        console.append(block)
    else:
        block = old_block  # from an earlier run, left as it was
    if not sections:  # the CPU sweep alone: the rest of an earlier report stays as it was
        if old_block:
            text = old.replace(old_block, block)
        elif old:
            text = old.rstrip("\n") + "\n\n" + block
        else:
            text = f"""# How the cost grows: {", ".join(map(label, res.servers))}

Only the CPU sweep has been run into this folder (`bench/bench.sh sweep` with `SWEEPS=cpus`).

{block}"""
        write(path, text)
        print("\n".join(console))
        return
    write(path, f"""# How the cost grows: {", ".join(map(label, res.servers))}

Each server swept along one axis at a time — keep-alive connections, page size, idle
connections, and last the CPUs it is given — by `bench/bench.sh sweep` ({"in the same run as [benchmark.md](benchmark.md)" if "bench" in found else "alone"}): every
server in turn at every point, the order rotated from round to round and point to point. Cells
are the median over the rounds, min–max in brackets; the charts leave a gap where a point has no
result. CPU per request is `utime + stime` of all the server's processes (`/proc/PID/stat`,
clock-tick resolution) across the run ÷ the responses, counted by the bytes wrk read ÷ one
response's bytes.

{res.machine}

{chr(10).join(sections)}

{block}""")
    print("\n".join(console))


def compare(res, out):
    rows, seen, sw = [], set(), "compare"
    wanted = [(pt.format(**res.fill), metric, text, more) for pt, metric, text, more, _ in WORKLOADS]
    wanted += [(pt.format(**res.fill), q, f"{text}: {name} latency, ms", False) for pt, text in LATENCY for q, name in QUANTILES]
    for pt, metric, text, more in wanted:
        by = res.data.get((sw, pt, metric))
        if not by or (pt, metric) in seen:
            continue
        seen.add((pt, metric))
        old, new = (res.values(sw, pt, metric, s) for s in ("server-old", "server-new"))
        ratios = [by["server-new"][r] / by["server-old"][r] for r in sorted(set(by["server-old"]) & set(by["server-new"]))
                  if by["server-old"][r]]
        rows.append([text.format(**res.fill), "more" if more else "less", spread(old), spread(new),
                     spread(ratios, lambda v: f"{v:.3f}"), ministat(old, new)])
    t = table(["workload", "better", "old", "new", "new ÷ old, per round", "ministat: new against old (95%)"], rows)
    m = res.meta
    write(os.path.join(out, "compare.md"), f"""# Two builds side by side

Old is {m['version.server-old']}, new is {m['version.server-new']}: the workloads of `make bench`
(described in docs/benchmark.md), {m['rounds']} rounds, the two in turn, the one going first swapped
every round; medians, min–max in brackets; "new ÷ old" taken round by round. The ministat
column is the difference of the means as a share of old's with its 95% confidence interval
(Student's t), or "no difference proven"; it needs 3 rounds or more.

{res.machine}

{t}

Notes:

{chr(10).join(res.noted(sw, "all")) or "None."}
""")
    print(t)


def ministat(a, b):
    if len(a) < 3 or len(b) < 3:
        return "–"
    with tempfile.TemporaryDirectory() as d:
        for name, vals in (("old", a), ("new", b)):
            with open(os.path.join(d, name), "w") as f:
                f.write("\n".join(map(repr, vals)) + "\n")
        text = subprocess.run(["ministat", "-A", "-c", "95", f"{d}/old", f"{d}/new"], capture_output=True, text=True)
    if "No difference proven" in text.stdout:
        return "no difference proven"
    d = re.search(r"^\s*([-+\d.e]+)%\s*\+/-\s*([\d.e]+)%", text.stdout, re.M)
    return f"{float(d.group(1)):+.1f}% ± {float(d.group(2)):.1f}%" if d else "ministat: " + " ".join(text.stderr.split())[:80]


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
    os.makedirs(out, exist_ok=True)
    found = {k[0] for k in res.data}
    if "bench" in found:
        benchmark(res, out, a.readme)
    elif "profile" in found:
        write(os.path.join(out, "profile.md"), text := profile(res)[0])
        print(text)
    if found & {"connections", "size", "memory"} or any(sw.startswith("cpus") for sw in found | {n[0] for n in res.notes}):
        sweeps(res, out)
    if "compare" in found:
        compare(res, out)
    print(f"\nWritten to {out}" + (f" and {a.readme}" if a.readme else ""))


if __name__ == "__main__":
    main()
