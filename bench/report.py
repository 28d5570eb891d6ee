#!/usr/bin/env python3
"""Parsing and reporting for bench/run.sh.

  report.py wrk  OUT WORKLOAD TARGET ROUND CPU_TICKS CLK_TCK RESULTS NOTES
  report.py ab   OUT WORKLOAD TARGET ROUND RESULTS NOTES
  report.py idle OUT WORKLOAD TARGET ROUND COUNT RESULTS NOTES
  report.py table RESULTS NOTES --out-md FILE [--out-svg FILE --chart-script FILE] ...
  report.py profile PROFILE_TSV

The first three read one tool's output and append records (workload, target, round, value)
and notes (anything odd) to the given TSV files. `table` turns the records into the Markdown
report, prints it and writes it (and the chart when gnuplot is there), with the per-request
profile from bench/profile.sh when --profile names its TSV; `profile` prints that part alone.
"""

import argparse
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

TARGETS = ("server", "nginx", "h2o", "lighttpd")


def append(path, *fields):
    with open(path, "a") as f:
        f.write("\t".join(str(x) for x in fields) + "\n")


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def to_ms(value, unit):
    return float(value) * {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}[unit]


# ----------------------------------------------------------------------------- parsers
def parse_wrk(argv):
    out, w, tgt, rnd, ticks, clk, results, notes = argv
    text = read_text(out)
    rps = re.search(r"^Requests/sec:\s+([\d.]+)", text, re.M)
    total = re.search(r"^\s*(\d+) requests in ([\d.]+)(\w+)", text, re.M)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s|m)\s*$", text, re.M)
    if not (rps and total and p99):
        append(notes, w, tgt, rnd, "wrk output not understood: " + " ".join(text.split())[:200])
        return
    append(results, f"{w}_rps", tgt, rnd, rps.group(1))
    append(results, f"{w}_p99_ms", tgt, rnd, to_ms(p99.group(1), p99.group(2)))
    cpu_ms = int(ticks) * 1000.0 / int(clk)
    if cpu_ms > 0:
        append(results, f"{w}_eff", tgt, rnd, int(total.group(1)) / cpu_ms)
    errs = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if errs and any(int(x) for x in errs.groups()):
        append(notes, w, tgt, rnd, "wrk " + errs.group(0))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if non2xx:
        append(notes, w, tgt, rnd, "wrk " + non2xx.group(0))


def parse_ab(argv):
    out, w, tgt, rnd, results, notes = argv
    text = read_text(out)
    rps = re.search(r"^Requests per second:\s+([\d.]+)", text, re.M)
    complete = re.search(r"^Complete requests:\s+(\d+)", text, re.M)
    failed = re.search(r"^Failed requests:\s+(\d+)(?:\s*\n\s*(\(.*\)))?", text, re.M)
    non2xx = re.search(r"^Non-2xx responses:\s+(\d+)", text, re.M)
    if not rps:
        append(notes, w, tgt, rnd, "ab output not understood: " + " ".join(text.split())[-200:])
        return
    append(results, f"{w}_rps", tgt, rnd, rps.group(1))
    if failed and int(failed.group(1)):
        append(notes, w, tgt, rnd, f"ab failed requests: {failed.group(1)} {failed.group(2) or ''}".strip())
    if non2xx:
        append(notes, w, tgt, rnd, f"ab non-2xx responses: {non2xx.group(1)}")
    if complete is None:
        append(notes, w, tgt, rnd, "ab reported no completed requests")


def parse_idle(argv):
    out, w, tgt, rnd, count, results, notes = argv
    text = read_text(out)
    m = re.search(r"before=(\d+) after=(\d+) open=(\d+) failed=(\d+) non200=(\d+) "
                  r"closed_by_peer=(\d+) bytes_per_conn=([-\d.naninf]+)", text)
    if not m:
        append(notes, w, tgt, rnd, "idle client: " + " ".join(text.split())[-200:])
        return
    before, after, opened, failed, non200, closed = (int(x) for x in m.groups()[:6])
    if opened:
        append(results, "idle_bpc", tgt, rnd, m.group(7))
    append(results, "idle_rss_before", tgt, rnd, before)
    if opened != int(count) or failed:
        append(notes, w, tgt, rnd, f"idle: {opened} of {count} connections held, {failed} failed")
    if non200:
        append(notes, w, tgt, rnd, f"idle: {non200} responses other than 200")
    if closed:
        append(notes, w, tgt, rnd, f"idle: {closed} connections closed by the server while idle")
    rest = re.sub(r"before=.*", "", text).strip()
    if rest:
        append(notes, w, tgt, rnd, "idle client said: " + " ".join(rest.split())[:200])


# ----------------------------------------------------------------------------- table
MIB = 1024 * 1024
PEER_TARGETS = TARGETS[1:]

# key, label, unit formatter, which way is better, goal kind, goal value
#   ratio_ge: server ÷ best peer (median of the per-round ratios) at least the value
#   abs_le:   the server's median at most the value
#   flat:     the server's largest rise at most 1% of the large page
ROWS = [
    ("ka50_rps", "Keep-alive 4 KiB page, -c50: requests/s", "rate", "more", "ratio_ge", 1.10),
    ("ka50_p99_ms", "Keep-alive 4 KiB page, -c50: p99 latency (ms)", "ms", "less", None, None),
    ("ka256_rps", "Keep-alive 4 KiB page, -c256: requests/s", "rate", "more", "ratio_ge", 1.10),
    ("ka256_p99_ms", "Keep-alive 4 KiB page, -c256: p99 latency (ms)", "ms", "less", None, None),
    ("ka1_rps", "Keep-alive 4 KiB page, -c1: requests/s", "rate", "more", None, None),
    ("ka1_p99_ms", "Keep-alive 4 KiB page, -c1: p99 latency (ms)", "ms", "less", None, None),
    ("ka50_eff", "Requests per server CPU-ms, keep-alive -c50", "rate2", "more", "ratio_ge", 1.15),
    ("ka256_eff", "Requests per server CPU-ms, keep-alive -c256", "rate2", "more", "ratio_ge", 1.15),
    ("ka1_eff", "Requests per server CPU-ms, keep-alive -c1", "rate2", "more", None, None),
    ("newconn_rps", "New connection per request (ab -c50): requests/s", "rate", "more", "ratio_ge", 1.05),
    ("large_mbps", "Large page: download MB/s", "rate1", "more", "ratio_ge", 1.00),
    ("large_rss_peak", "Large page: peak RSS during the download (MiB)", "mib", "less", None, None),
    ("large_rss_rise", "Large page: RSS rise during the download (MiB)", "mib2", "less", "flat", None),
    ("idle_bpc", "Idle keep-alive connections: RSS bytes per connection", "int", "less", "abs_le", 600),
]

CHART_LABELS = {
    "ka50_rps": "keep-alive -c50",
    "ka256_rps": "keep-alive -c256",
    "ka50_eff": "req/CPU-ms -c50",
    "ka256_eff": "req/CPU-ms -c256",
    "newconn_rps": "new connection",
    "large_mbps": "large page MB/s",
}


def fmt(kind, v):
    if v is None:
        return "–"
    if kind == "rate":
        return f"{v:,.0f}"
    if kind == "rate1":
        return f"{v:,.1f}"
    if kind == "rate2":
        return f"{v:,.2f}"
    if kind == "ms":
        return f"{v:.2f}" if v < 10 else f"{v:.1f}"
    if kind == "mib":
        return f"{v / MIB:.1f}"
    if kind == "mib2":
        return f"{v / MIB:.2f}"
    if kind == "int":
        return f"{v:,.0f}"
    return str(v)


def load(results):
    data = {}
    with open(results) as f:
        for line in f:
            key, tgt, rnd, value = line.rstrip("\n").split("\t")
            try:
                v = float(value)
            except ValueError:
                continue
            if v != v:  # nan
                continue
            data.setdefault(key, {}).setdefault(tgt, {})[int(rnd)] = v
    return data


def load_notes(notes):
    out = []
    if os.path.exists(notes):
        with open(notes) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t", 3)
                if len(parts) == 4:
                    out.append(parts)
    return out


def goal_text(kind, goal, large_bytes):
    if kind == "ratio_ge":
        return f"≥ {goal:.2f}× best peer"
    if kind == "abs_le":
        return f"≤ {goal:,} B"
    if kind == "flat":
        return f"flat (rise ≤ 1% of the {large_bytes / MIB:.0f} MiB page)"
    return ""


def round_ratios(by_target, better):
    """server ÷ best peer, round by round, for the rounds where the server and a peer have a figure.

    Returns [(round, ratio, best peer's name)]."""
    out = []
    for rnd, mine in sorted(by_target.get("server", {}).items()):
        peers = [(by_target[t][rnd], t) for t in PEER_TARGETS if rnd in by_target.get(t, {})]
        if not peers:
            continue
        best, who = (max if better == "more" else min)(peers)
        if best > 0:
            out.append((rnd, mine / best, who))
    return out


def med_spread(values):
    if not values:
        return None, None, None
    return statistics.median(values), min(values), max(values)


def cell(unit, values):
    m, lo, hi = med_spread(values)
    if m is None:
        return "–"
    if len(values) == 1:
        return fmt(unit, m)
    return f"{fmt(unit, m)} ({fmt(unit, lo)}–{fmt(unit, hi)})"


def ratio_cell(ratios):
    m, lo, hi = med_spread(ratios)
    if m is None:
        return "–"
    if len(ratios) == 1:
        return f"{m:.2f}×"
    return f"{m:.2f}× ({lo:.2f}–{hi:.2f})"


def met_text(gkind, goal, ratios, server_vals, large_bytes):
    if gkind is None:
        return ""
    m = med_spread(ratios)[0]
    if gkind == "ratio_ge":
        return "–" if m is None else ("yes" if m >= goal else "no")
    if gkind == "abs_le":
        s = med_spread(server_vals)[0]
        return "–" if s is None else ("yes" if s <= goal else "no")
    if gkind == "flat":
        return "–" if not server_vals else ("yes" if max(server_vals) <= 0.01 * large_bytes else "no")
    return ""


def load_profile(path):
    rows = []
    if path and os.path.exists(path):
        with open(path) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t", 3)
                if len(parts) == 4:
                    rows.append(parts)
    return rows


def profile_md(rows):
    """The per-request profile written by bench/profile.sh, as Markdown."""
    if not rows:
        return ""
    meta = {name: value for kind, _, name, value in rows if kind == "meta"}
    num = {}
    text = {}
    for kind, tgt, name, value in rows:
        try:
            num[(kind, tgt, name)] = float(value)
        except ValueError:
            text.setdefault((kind, tgt), []).append(value)

    def get(kind, tgt, name="-"):
        return num.get((kind, tgt, name))

    out = []
    load_desc = meta.get("load", "a fixed keep-alive load")
    out.append("| | " + " | ".join(TARGETS) + " |")
    out.append("|---|" + "--:|" * len(TARGETS))

    def line(label, kind, name="-", f=lambda v: f"{v:,.2f}"):
        vals = [get(kind, t, name) for t in TARGETS]
        if all(v is None for v in vals):
            return
        out.append(f"| {label} | " + " | ".join("–" if v is None else f(v) for v in vals) + " |")

    line("Instructions per request, user space (callgrind, run 1)", "ir", "1", lambda v: f"{v:,.0f}")
    line("Instructions per request, user space (callgrind, run 2)", "ir", "2", lambda v: f"{v:,.0f}")
    line("Run 2 ÷ run 1 (instructions)", "ir_agree", "-", lambda v: f"{v:.4f}")
    line("CPU per request, user (µs)", "cpu_user_us")
    line("CPU per request, kernel (µs)", "cpu_sys_us")
    line("CPU per request, user + kernel (µs)", "cpu_us")
    line("System calls per request, all kinds", "sys_total")
    # The kinds that matter: those at 0.05 or more per request for some server, most first.
    kinds = {}
    for (kind, tgt, name), v in num.items():
        if kind == "sys" and v >= 0.05:
            kinds[name] = max(kinds.get(name, 0), v)
    for name in sorted(kinds, key=lambda k: -kinds[k]):
        line(f"`{name}` per request", "sys", name, lambda v: f"{v:.2f}")
    table = "\n".join(out)

    notes = []
    for (kind, tgt), values in sorted(text.items()):
        if kind in ("note", "perf"):
            for v in values:
                notes.append(f"- {tgt if tgt not in ('-', 'all') else 'all'}: {v}")
    notes_md = "\n".join(notes) if notes else "None."
    return f"""## Per-request profile

What one small keep-alive request costs each server, measured by `bench/profile.sh` after the
rounds above, on the 4 KiB page. Instructions come from a run under valgrind's callgrind, so
they are user-space instructions only (the kernel's share is in the system calls and the
kernel CPU time) and do not vary with the machine's load.

{table}

How:

- **System calls and CPU time**: each server as configured for the rounds above (the same
  number of workers), {load_desc}: {meta.get("profile_requests", "?")} requests for the CPU
  time, {meta.get("strace_requests", "?")} for the system calls. System calls:
  `strace -f -c` attached to all of the server's processes and threads for that load, each
  kind's count ÷ the requests (strace slows the server down, so this run is separate from the
  CPU-time one). CPU time: `utime + stime` from `/proc/PID/stat` summed over the processes,
  before and after the same load without strace, ÷ the requests. Kinds below 0.05 per request
  for every server are left out of the table but counted in the total.
- **Instructions**: each server in one process and one thread (nginx `master_process off`,
  `worker_processes 1`; h2o `num-threads: 1`; lighttpd without worker processes; the server
  as it is, one thread per core, which valgrind runs one at a time) under
  `valgrind --tool=callgrind --collect-atstart=yes --trace-children=no`, stopped with SIGTERM
  so callgrind writes its totals. Server and client are pinned to one CPU (`taskset -c 0`),
  so their turns interleave the same way every run. One run serves {meta.get("callgrind_requests", "?")} requests
  ({meta.get("callgrind_load", "")}); another only starts, answers the one
  `HEAD /` that tells it is up (the first run answers it too), waits as long as the first
  run's load took and stops. The difference ÷ the requests is the instructions per request,
  with start-up, shutdown and the timers that tick while a server waits taken out. The whole measurement is
  made twice; "run 2 ÷ run 1" shows how well the two agree.
- **Hardware counters**: {meta.get("perf", "not tried")}

Notes from the profile:

{notes_md}
"""


def table(args):
    data = load(args.results)
    notes = load_notes(args.notes)
    versions = dict(v.split("=", 1) for v in args.version)
    chart = []
    md = []
    md.append("| Workload | " + " | ".join(TARGETS) + " | server ÷ best peer | Goal | Met |")
    md.append("|---|" + "--:|" * len(TARGETS) + "--:|---|:-:|")
    per_round = ["| Workload | Round | " + " | ".join(TARGETS) + " | server ÷ best peer (which) |",
                 "|---|--:|" + "--:|" * len(TARGETS) + "--:|"]
    for key, label, unit, better, gkind, goal in ROWS:
        by_target = data.get(key, {})
        vals = {t: [v for _, v in sorted(by_target.get(t, {}).items())] for t in TARGETS}
        rr = round_ratios(by_target, better)
        ratios = [x for _, x, _ in rr]
        met = met_text(gkind, goal, ratios, vals["server"], args.large_bytes)
        md.append(f"| {label} | " + " | ".join(cell(unit, vals[t]) for t in TARGETS)
                  + f" | {ratio_cell(ratios)} | {goal_text(gkind, goal, args.large_bytes)} | {met} |")
        if gkind == "ratio_ge" and ratios:
            m, lo, hi = med_spread(ratios)
            chart.append((CHART_LABELS.get(key, key), m, lo, hi, goal))
        rounds = sorted({r for t in TARGETS for r in by_target.get(t, {})})
        ratio_of = {r: (x, who) for r, x, who in rr}
        for r in rounds:
            figs = [fmt(unit, by_target.get(t, {}).get(r)) for t in TARGETS]
            x = ratio_of.get(r)
            per_round.append(f"| {label} | {r} | " + " | ".join(figs)
                             + f" | {f'{x[0]:.2f}× ({x[1]})' if x else '–'} |")
    table_md = "\n".join(md)
    per_round_md = "\n".join(per_round)

    # Anything odd, grouped by workload and server.
    odd = []
    for w, tgt, rnd, text in notes:
        where = f"{w}, {tgt}" + (f", round {rnd}" if rnd not in ("-", "") else "")
        odd.append(f"- {where}: {text}")
    odd_md = "\n".join(odd) if odd else (
        "None: no socket errors, no non-2xx/3xx responses, no failed or refused connections, "
        "nothing in any server's error log.")

    svg_written = False
    if args.out_svg and args.chart_script and chart and shutil.which("gnuplot"):
        svg_written = draw_chart(chart, args.out_svg, args.chart_script)
    elif args.out_svg and os.path.exists(args.out_svg):
        os.remove(args.out_svg)  # a chart from another run would not match this table

    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    kernel = platform.release()
    ncpu = os.cpu_count()
    large_mib = args.large_bytes / MIB
    order = ", ".join(TARGETS)
    prof = profile_md(load_profile(args.profile))
    version_rows = "\n".join(f"| {t} | {versions.get(t, 'unknown')} |" for t in TARGETS)

    doc = f"""# Benchmark: the server against nginx, h2o and lighttpd

The page server and three established servers side by side on one machine, over loopback.
Generated by `make bench` (`bench/run.sh`, servers set up by `bench/peers.sh`, the per-request
profile by `bench/profile.sh`); every figure below comes from the run described here. The
benchmark measures and reports; it asserts nothing, and the goals are the team's targets, not
pass/fail checks.

## Machine and run

| | |
|---|---|
| CPU | {cpu}, {ncpu} logical cores (`nproc`) |
| Kernel | Linux {kernel} |
| Date | {args.started}, {args.elapsed} s of measuring rounds |
| Load average (1/5/15 min) | {args.load_start} at the start, {args.load_end} at the end |
| Other processes over 20% CPU | at the start: {args.busy_start or "none"}; at the end: {args.busy_end or "none"} |
| Rounds | {args.rounds} per workload; in each round every server in turn, the order rotated each round (round 1: {order}) |

| Server | Version |
|---|---|
{version_rows}

The server's version is its git commit (Release build); "+uncommitted" when its sources
differed from that commit.

Command:

```sh
{args.command}
```

(`ROUNDS=1 DURATION=2 IDLE_CONNS=500 LARGE_MIB=16 make bench` gives a quick smoke run;
`AB_REQUESTS` can be changed the same way, `PROFILE=0` leaves out the profile.)

## Results

Each server's median over the rounds with the min–max spread in brackets. "server ÷ best peer"
compares the server, round by round, with the best of nginx, h2o and lighttpd in the same
round (the highest for requests/s, MB/s and requests per CPU-ms; the lowest for latency and
memory), then gives the median of those per-round ratios and their min–max. For requests/s,
MB/s and requests per CPU-ms more is better; for latency and memory less is better. "Met"
compares the median ratio (or the server's own median, for bytes per connection) with the
goal.

{table_md}
{chr(10) + "![server ÷ best peer for the throughput workloads, with the goals](benchmark.svg)" + chr(10) if svg_written else ""}
### Errors and oddities seen

{odd_md}

### Round by round

{per_round_md}

{prof}
## How each workload is measured

All four serve the same file from the same temporary folder: a 4 KiB `index.html` (and for the
large-page test a {large_mib:.0f} MiB one), with the server's executable copied beside it. Each is
set up for the same job (`bench/peers.sh`): {args.workers} workers or threads (`nproc`), no access
log, no compression, keep-alive as unlimited as each allows, the file opened for every request
where the server lets that be chosen, file sending as each does by default:

- **server**: `server -port N` (it listens on every interface, raises its own descriptor limit
  and runs one thread per core).
- **nginx**: `worker_processes {args.workers}`, `open_file_cache off`, `sendfile on`,
  `tcp_nopush on`, `access_log off`, `gzip off`, `keepalive_requests 1000000000`,
  `keepalive_timeout 3600s`, `worker_rlimit_nofile {args.nofile}`, `worker_connections
  {min(args.nofile, 32768)}`; "/" exactly (`location = /`, `try_files /index.html =404`), a 404
  for anything else.
- **h2o**: `num-threads: {args.workers}`, `max-connections: {args.nofile}`,
  `http1-request-timeout: 3600` (also its keep-alive idle limit; it has no limit on requests
  per connection), no access log, no `compress`; `file.dir` on a folder holding only a link to
  the page. h2o 2.2 has no open-file cache setting; it opens the file anew in each turn of its
  event loop, but requests served in the same turn share one open (at `ab -k -c10`, about one
  `openat` per five requests). It reads small files with `pread` and sends them with `writev`.
- **lighttpd**: `server.max-worker = {args.workers}` (a master and {args.workers} worker processes),
  `server.stat-cache-engine = "disable"`, no modules loaded (so no access log, no compression),
  `server.max-keep-alive-requests` and `server.max-keep-alive-idle` at 65535 (their largest),
  `server.max-fds = {args.nofile}`; its document root a folder holding only a link to the page.
  With the stat cache off it still keeps the file open between requests and checks it with
  `fstatat` on each (no setting turns that off). It reads small files with `pread` and sends
  them with `writev`.

All listen on 127.0.0.1 ports of their own (the server on every interface); the load generator
shares the machine's cores with the server under test.

- **Keep-alive, small page**: `wrk -t1 -cC -d{args.duration}s --latency http://127.0.0.1:PORT/` for
  C = 50, 256 and 1; requests/s from `Requests/sec`, p99 from the latency distribution. Before
  the first round each server gets a 2 s `wrk -c50` warm-up that is not counted.
- **Requests per server CPU-ms**: during each keep-alive run, the CPU time (`utime + stime` from
  `/proc/PID/stat`) used by the server's processes (nginx and lighttpd: master plus workers)
  across the run; wrk's request total ÷ that CPU time.
- **New connection per request**: `ab -q -n {args.ab_requests} -c 50 -s 30 http://127.0.0.1:PORT/`
  (no `-k`, so each request opens and closes a connection); `Requests per second`.
- **Large page**: `curl -s -o /dev/null -w '%{{speed_download}}'`; MB/s = 10⁶ bytes per second.
  All servers are restarted before each round, so the processes' `VmHWM` (peak resident set,
  summed over master and workers) is the peak of that download; the rise is that peak minus
  `VmRSS` just before the download. The memory is flat when the rise stays within 1% of the
  file's size, i.e. it does not grow with the file.
- **Idle keep-alive connections**: all servers restarted and given one request, then
  `bench/idle_client.py` opens {args.idle_conns:,} connections to 127.0.0.1 (at most 200 being
  opened at a time), sends `GET / HTTP/1.1` with `Host` on each, reads each full response and
  keeps all of them open. `VmRSS` (summed over master and workers) is read before the first
  connection and once all are open; the growth divided by the number of connections held is
  the bytes per connection. The client also checks that none was closed. Memory a server sets
  aside at start for connections it may get later (nginx's connection table, sized by
  `worker_connections`) is in its "before" figure, not in the growth.
"""
    with open(args.out_md, "w") as f:
        f.write(doc)

    print()
    print(table_md)
    print()
    print("Errors and oddities:")
    print(odd_md)
    if prof:
        print()
        print(prof)
    print()
    print(f"Written: {args.out_md}" + (f" and {args.out_svg}" if svg_written else ""))


def draw_chart(chart, out_svg, script):
    with tempfile.TemporaryDirectory() as tmp:
        dat = os.path.join(tmp, "ratios.dat")
        with open(dat, "w") as f:
            for i, (label, ratio, lo, hi, goal) in enumerate(chart):
                f.write(f'{i}\t"{label}"\t{ratio:.4f}\t{lo:.4f}\t{hi:.4f}\t{goal:.2f}\t"{ratio:.2f}"\n')
        res = subprocess.run(
            ["gnuplot", "-e", f"datafile='{dat}'; outfile='{out_svg}'", script],
            capture_output=True, text=True, timeout=60)
        if res.returncode != 0:
            print("chart not drawn: " + res.stderr.strip(), file=sys.stderr)
            return False
    return True


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cmd, rest = sys.argv[1], sys.argv[2:]
    if cmd == "wrk":
        parse_wrk(rest)
    elif cmd == "ab":
        parse_ab(rest)
    elif cmd == "idle":
        parse_idle(rest)
    elif cmd == "profile":
        print(profile_md(load_profile(rest[0])) if rest else __doc__)
    elif cmd == "table":
        ap = argparse.ArgumentParser(prog="report.py table")
        ap.add_argument("results")
        ap.add_argument("notes")
        ap.add_argument("--out-md", required=True)
        ap.add_argument("--out-svg")
        ap.add_argument("--chart-script")
        ap.add_argument("--command", default="make bench")
        ap.add_argument("--rounds", type=int, default=0)
        ap.add_argument("--duration", type=int, default=0)
        ap.add_argument("--ab-requests", type=int, default=0)
        ap.add_argument("--large-bytes", type=int, default=0)
        ap.add_argument("--idle-conns", type=int, default=0)
        ap.add_argument("--workers", type=int, default=0)
        ap.add_argument("--nofile", type=int, default=0)
        ap.add_argument("--started", default="")
        ap.add_argument("--elapsed", default="")
        ap.add_argument("--load-start", default="")
        ap.add_argument("--load-end", default="")
        ap.add_argument("--busy-start", default="")
        ap.add_argument("--busy-end", default="")
        ap.add_argument("--version", action="append", default=[],
                        help="NAME=VERSION, once per server")
        ap.add_argument("--profile", help="the TSV bench/profile.sh wrote")
        table(ap.parse_args(rest))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
