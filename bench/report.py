#!/usr/bin/env python3
"""Parsing and reporting for bench/run.sh.

  report.py wrk  OUT WORKLOAD TARGET ROUND CPU_TICKS CLK_TCK RESULTS NOTES
  report.py ab   OUT WORKLOAD TARGET ROUND RESULTS NOTES
  report.py idle OUT WORKLOAD TARGET ROUND COUNT RESULTS NOTES
  report.py table RESULTS NOTES --out-md FILE [--out-svg FILE --chart-script FILE] ...

The first three read one tool's output and append records (workload, target, round, value)
and notes (anything odd) to the given TSV files. `table` turns the records into the Markdown
report, prints it and writes it (and the chart when gnuplot is there).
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

TARGETS = ("server", "nginx")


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

# key, label, unit formatter, goal kind, goal value
#   ratio_ge: server/nginx median ratio at least the value
#   ratio_le: server/nginx median ratio at most the value
#   abs_le:   the server's median at most the value
#   flat:     the server's largest rise at most the value (bytes)
ROWS = [
    ("ka50_rps", "Keep-alive 4 KiB page, -c50: requests/s", "rate", "ratio_ge", 1.20),
    ("ka50_p99_ms", "Keep-alive 4 KiB page, -c50: p99 latency (ms)", "ms", "ratio_le", 1.00),
    ("ka256_rps", "Keep-alive 4 KiB page, -c256: requests/s", "rate", "ratio_ge", 1.20),
    ("ka1_rps", "Keep-alive 4 KiB page, -c1: requests/s", "rate", "ratio_ge", 1.20),
    ("newconn_rps", "New connection per request (ab -c50): requests/s", "rate", "ratio_ge", 1.05),
    ("large_mbps", "Large page: download MB/s", "rate1", "ratio_ge", 1.00),
    ("large_rss_peak", "Large page: peak RSS during the download (MiB)", "mib", None, None),
    ("large_rss_rise", "Large page: RSS rise during the download (MiB)", "mib2", "flat", None),
    ("idle_bpc", "Idle keep-alive connections: RSS bytes per connection", "int", "abs_le", 1024),
    ("ka50_eff", "Efficiency at -c50: requests per CPU-ms", "rate2", "ratio_ge", 1.25),
]

CHART_LABELS = {
    "ka50_rps": "keep-alive -c50",
    "ka256_rps": "keep-alive -c256",
    "ka1_rps": "keep-alive -c1",
    "newconn_rps": "new connection",
    "large_mbps": "large page MB/s",
    "ka50_eff": "req/CPU-ms -c50",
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
            data.setdefault(key, {}).setdefault(tgt, []).append((int(rnd), v))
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
        return f"≥ {goal:.2f}×"
    if kind == "ratio_le":
        return "≤ nginx"
    if kind == "abs_le":
        return f"≤ {goal:,} B"
    if kind == "flat":
        return f"flat (rise ≤ 1% of the {large_bytes / MIB:.0f} MiB file)"
    return ""


def table(args):
    data = load(args.results)
    notes = load_notes(args.notes)
    rows = []
    chart = []
    md = []
    md.append("| Workload | server (median) | server min–max | nginx (median) | nginx min–max "
              "| server ÷ nginx | Goal | Met |")
    md.append("|---|--:|--:|--:|--:|--:|---|:-:|")
    for key, label, unit, gkind, goal in ROWS:
        vals = {t: [v for _, v in sorted(data.get(key, {}).get(t, []))] for t in TARGETS}
        med = {t: statistics.median(vals[t]) if vals[t] else None for t in TARGETS}
        lo = {t: min(vals[t]) if vals[t] else None for t in TARGETS}
        hi = {t: max(vals[t]) if vals[t] else None for t in TARGETS}
        ratio = (med["server"] / med["nginx"]
                 if med["server"] is not None and med["nginx"] else None)
        met = "n/a"
        if gkind == "ratio_ge" and ratio is not None:
            met = "yes" if ratio >= goal else "no"
        elif gkind == "ratio_le" and ratio is not None:
            met = "yes" if ratio <= goal else "no"
        elif gkind == "abs_le" and med["server"] is not None:
            met = "yes" if med["server"] <= goal else "no"
        elif gkind == "flat" and vals["server"]:
            met = "yes" if max(vals["server"]) <= 0.01 * args.large_bytes else "no"
        elif gkind is None:
            met = ""

        def spread(t):
            return f"{fmt(unit, lo[t])}–{fmt(unit, hi[t])}" if vals[t] else "–"

        md.append(f"| {label} | {fmt(unit, med['server'])} | {spread('server')} "
                  f"| {fmt(unit, med['nginx'])} | {spread('nginx')} "
                  f"| {f'{ratio:.2f}×' if ratio is not None else '–'} "
                  f"| {goal_text(gkind, goal, args.large_bytes)} | {met} |")
        rows.append((key, label, unit, vals))
        if gkind == "ratio_ge" and ratio is not None:
            chart.append((CHART_LABELS.get(key, key), key, ratio, goal))
    table_md = "\n".join(md)

    # Anything odd, grouped by workload and server.
    odd = []
    for w, tgt, rnd, text in notes:
        where = f"{w}, {tgt}" + (f", round {rnd}" if rnd not in ("-", "") else "")
        odd.append(f"- {where}: {text}")
    odd_md = "\n".join(odd) if odd else (
        "None: no socket errors, no non-2xx/3xx responses, no failed or refused connections, "
        "nothing in either server's error log.")

    # Per-round values, for whoever wants more than the median.
    per_round = ["| Workload | server, round by round | nginx, round by round |", "|---|---|---|"]
    for key, label, unit, vals in rows:
        per_round.append(f"| {label} | {', '.join(fmt(unit, v) for v in vals['server']) or '–'} "
                         f"| {', '.join(fmt(unit, v) for v in vals['nginx']) or '–'} |")
    extra_keys = [("ka256_p99_ms", "Keep-alive -c256: p99 latency (ms)", "ms"),
                  ("ka1_p99_ms", "Keep-alive -c1: p99 latency (ms)", "ms"),
                  ("idle_rss_before", "Idle test: RSS before the connections (MiB)", "mib")]
    for key, label, unit in extra_keys:
        vals = {t: [v for _, v in sorted(data.get(key, {}).get(t, []))] for t in TARGETS}
        per_round.append(f"| {label} | {', '.join(fmt(unit, v) for v in vals['server']) or '–'} "
                         f"| {', '.join(fmt(unit, v) for v in vals['nginx']) or '–'} |")
    per_round_md = "\n".join(per_round)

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

    doc = f"""# Benchmark: the server against nginx

The page server and nginx side by side on one machine, over loopback. Generated by `make bench`
(`bench/run.sh`); every figure below comes from the run described here. The benchmark measures
and reports; it asserts nothing, and the goals are the team's targets, not pass/fail checks.

## Machine and run

| | |
|---|---|
| CPU | {cpu}, {ncpu} logical cores (`nproc`) |
| Kernel | Linux {kernel} |
| Date | {args.started}, {args.elapsed} s of measuring |
| Load average (1/5/15 min) | {args.load_start} at the start, {args.load_end} at the end |
| Other processes over 20% CPU | at the start: {args.busy_start or "none"}; at the end: {args.busy_end or "none"} |
| nginx | {args.nginx_version}, {args.workers} worker processes |
| Server | commit {args.server_commit}, Release build |
| Rounds | {args.rounds} per workload and server, alternating server, nginx, server, nginx, … |

Command:

```sh
{args.command}
```

(`ROUNDS=1 DURATION=2 make bench` gives a quick smoke run; `AB_REQUESTS`, `LARGE_MIB` and
`IDLE_CONNS` can be changed the same way.)

## Results

Medians over the rounds, the spread as min–max, and the ratio of the medians (server ÷ nginx).
For requests/s, MB/s and efficiency more is better; for latency, memory and bytes per
connection less is better.

{table_md}
{chr(10) + "![server ÷ nginx for the throughput workloads](benchmark.svg)" + chr(10) if svg_written else ""}
### Errors and oddities seen

{odd_md}

### Per-round values

{per_round_md}

## How each workload is measured

Both servers serve the same file from the same temporary folder: a 4 KiB `index.html` (and for
the large-page test a {large_mib:.0f} MiB one), with the server's executable copied beside it.
Each opens the file anew for every request (nginx with `open_file_cache off`). nginx runs with
{args.workers} worker processes (`nproc`), `sendfile on`, `tcp_nopush on`, `access_log off`,
`keepalive_requests 1000000000`, `keepalive_timeout 3600s`,
`worker_rlimit_nofile {args.nofile}` and `worker_connections {min(args.nofile, 32768)}` (from the
descriptor limit the script could set), and listens on 127.0.0.1; the server runs as
`server -port N` and raises its own descriptor limit. All load goes to 127.0.0.1, and the load generator shares the
machine's cores with the server under test.

- **Keep-alive, small page**: `wrk -t1 -cC -d{args.duration}s --latency http://127.0.0.1:PORT/` for
  C = 50, 256 and 1; requests/s from `Requests/sec`, p99 from the latency distribution. Before
  the first round each server gets a 2 s `wrk -c50` warm-up that is not counted.
- **New connection per request**: `ab -q -n {args.ab_requests} -c 50 -s 30 http://127.0.0.1:PORT/`
  (no `-k`, so each request opens and closes a connection); `Requests per second`.
- **Large page**: `curl -s -o /dev/null -w '%{{speed_download}}'`; MB/s = 10⁶ bytes per second.
  Both servers are restarted before each round, so the processes' `VmHWM` (peak resident set,
  summed over the nginx master and workers) is the peak of that download; the rise is that peak
  minus `VmRSS` just before the download. The memory is flat when the rise stays within 1% of
  the file's size, i.e. it does not grow with the file.
- **Idle keep-alive connections**: both servers restarted and given one request, then
  `bench/idle_client.py` opens {args.idle_conns:,} connections to 127.0.0.1 (at most 200 being
  opened at a time), sends `GET / HTTP/1.1` with `Host` on each, reads each full response and
  keeps all of them open. `VmRSS` (the server process; nginx master plus workers) is read
  before the first connection and once all are open; the growth divided by the number of
  connections held is the bytes per connection. The client also checks that none was closed.
  nginx sets up each worker's connection table (sized by `worker_connections`) at start, so
  that part is in its "before" figure, not in the growth.
- **Efficiency**: during each `-c50` run, the CPU time (`utime + stime` from `/proc/PID/stat`)
  used by the server process (nginx: master plus workers) across the run; requests per
  CPU-millisecond = wrk's request total ÷ that CPU time.
"""
    with open(args.out_md, "w") as f:
        f.write(doc)

    print()
    print(table_md)
    print()
    print("Errors and oddities:")
    print(odd_md)
    print()
    print(f"Written: {args.out_md}" + (f" and {args.out_svg}" if svg_written else ""))


def draw_chart(chart, out_svg, script):
    with tempfile.TemporaryDirectory() as tmp:
        dat = os.path.join(tmp, "ratios.dat")
        with open(dat, "w") as f:
            for i, (label, _, ratio, goal) in enumerate(chart):
                f.write(f'{i}\t"{label}"\t{ratio:.4f}\t{goal:.2f}\t"{ratio:.2f}"\n')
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
        ap.add_argument("--nginx-version", default="")
        ap.add_argument("--server-commit", default="")
        table(ap.parse_args(rest))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
