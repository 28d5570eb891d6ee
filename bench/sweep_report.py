#!/usr/bin/env python3
"""Parsing and reporting for bench/sweep.sh.

  sweep_report.py wrk  OUT SWEEP POINT TARGET ROUND CPU_TICKS CPU_OK CLK_TCK PAGE_BYTES RESPONSE_BYTES
                       CONNS RESULTS NOTES
  sweep_report.py idle OUT TARGET ROUND STEPS RESULTS NOTES
  sweep_report.py table RESULTS NOTES --out-md FILE --out-svg-dir DIR --chart-script FILE ...

The first two read one tool's output and append records (sweep, point, metric, target, round,
value) and notes (sweep, point, target, round, text) to the given TSV files. `table` turns the
records into the Markdown report (medians and spreads per point and server) and the charts.
"""

import argparse
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

from report import append

MIB = 1024 * 1024
COLOURS = {"server": "#c0392b", "nginx": "#2471a3", "h2o": "#229954", "lighttpd": "#7d3c98"}
OTHER_COLOURS = ["#d68910", "#5d6d7e", "#17a589", "#a04000"]


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def gq(text):
    """A gnuplot string literal."""
    return "'" + str(text).replace("'", "''") + "'"


def one_line(text, limit=240):
    text = " ".join(text.split())
    return text if len(text) <= limit else text[:limit] + "…"


# ----------------------------------------------------------------------------- parsers
BINARY = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30, "TB": 1 << 40}
SECONDS_OF = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0, "h": 3600.0}


def parse_wrk(argv):
    out, sw, pt, tgt, rnd, ticks, cpu_ok, clk, page_bytes, response_bytes, conns, results, notes = argv
    text = read_text(out)
    total = re.search(r"^\s*(\d+) requests in ([\d.]+)(us|ms|s|m|h), ([\d.]+)([KMGT]?B) read", text, re.M)
    if not total:
        append(notes, sw, pt, tgt, rnd, "no result; wrk said: " + (one_line(text) or "nothing"))
        return
    requests = int(total.group(1))
    if requests == 0:
        append(notes, sw, pt, tgt, rnd, "no request completed; wrk said: " + one_line(text))
        return
    seconds = float(total.group(2)) * SECONDS_OF[total.group(3)]
    bytes_read = float(total.group(4)) * BINARY[total.group(5)]
    # Responses served, counted by the bytes wrk read: when wrk stops it drops the responses
    # still arriving, up to one per connection, which for pages of some MiB is a good part of
    # a run. By bytes, those count for the part of them received.
    responses = requests
    if int(response_bytes) > 0:
        by_bytes = bytes_read / int(response_bytes)
        # wrk prints the byte count to two decimals of its unit: a little below the completed
        # requests is rounding; far below, the head is not what was measured.
        if by_bytes >= requests * 0.995:
            responses = max(by_bytes, requests)
        else:
            append(notes, sw, pt, tgt, rnd, f"responses counted as completed by wrk: its {bytes_read:,.0f} bytes "
                   f"read are fewer than {requests:,} responses of {int(response_bytes):,} bytes")
    # Refused connections mean the point was not the one asked for (fewer connections held),
    # and answers other than the page mean the page was not what was served: neither counts.
    # Read, write and time-out errors are noted, and the figures kept.
    errs = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    counted = True
    if errs and int(errs.group(1)):
        append(notes, sw, pt, tgt, rnd, f"not counted: wrk could not open all {int(conns):,} "
               f"connections (wrk {errs.group(0)}; {requests:,} requests done)")
        counted = False
    elif errs and any(int(x) for x in errs.groups()):
        append(notes, sw, pt, tgt, rnd, f"wrk {errs.group(0)} ({requests:,} requests done)")
    if non2xx:
        append(notes, sw, pt, tgt, rnd, f"not counted: {int(non2xx.group(1)):,} of {requests:,} "
               "responses were not 2xx or 3xx")
        counted = False
    if not counted:
        return
    append(results, sw, pt, "rps", tgt, rnd, responses / seconds)
    append(results, sw, pt, "mbps", tgt, rnd, responses * int(page_bytes) / seconds / 1e6)
    if cpu_ok == "1":
        append(results, sw, pt, "cpu_us", tgt, rnd, int(ticks) * 1e6 / int(clk) / responses)


def parse_idle(argv):
    out, tgt, rnd, steps, results, notes = argv
    text = read_text(out)
    wanted = sorted({int(s) for s in steps.split()})
    base = re.search(r"^base rss=(\d+)", text, re.M)
    if not base:
        append(notes, "memory", "-", tgt, rnd, "idle client: " + (one_line(text) or "no output"))
        return
    base = int(base.group(1))
    append(results, "memory", 0, "rss", tgt, rnd, base)
    seen = {}
    non200_before = 0
    for m in re.finditer(r"^step=(\d+) rss=(\d+) open=(\d+) failed=(\d+) non200=(\d+) "
                         r"closed_by_peer=(\d+) seconds=([\d.]+) reached=([01])", text, re.M):
        seen[int(m.group(1))] = [int(x) for x in m.groups()[1:6]] + [int(m.group(8))]
    for n in wanted:
        if n not in seen:
            append(notes, "memory", n, tgt, rnd, "not tried: a smaller count could not be held")
            continue
        rss, opened, failed, non200, closed, reached = seen[n]
        if reached:
            append(results, "memory", n, "rss", tgt, rnd, rss)
            append(results, "memory", n, "bpc", tgt, rnd, (rss - base) / n)
        else:
            append(notes, "memory", n, tgt, rnd,
                   f"could not hold {n:,} idle connections: {opened - closed:,} held, "
                   f"{failed:,} attempts failed, {closed:,} closed by the server")
        if non200 > non200_before:
            append(notes, "memory", n, tgt, rnd,
                   f"{non200 - non200_before:,} responses other than 200 (the connections are held all the same)")
            non200_before = non200
    rest = "\n".join(line for line in text.splitlines()
                     if not line.startswith(("base ", "step=")))
    if rest.strip():
        append(notes, "memory", "-", tgt, rnd, "idle client said: " + one_line(rest))


# ----------------------------------------------------------------------------- table
def load(path):
    data = {}
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 6:
                continue
            sw, pt, metric, tgt, rnd, value = parts
            try:
                v = float(value)
            except ValueError:
                continue
            if math.isnan(v):
                continue
            data.setdefault((sw, int(pt), metric), {}).setdefault(tgt, []).append(v)
    return data


def load_notes(path):
    out = []
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t", 4)
                if len(parts) == 5:
                    out.append(parts)
    return out


def fmt(kind, v):
    if kind == "rate":
        return f"{v:,.0f}"
    if kind == "mbps":
        return f"{v:,.0f}" if v >= 100 else f"{v:,.1f}"
    if kind == "us":
        return f"{v:,.0f}" if v >= 100 else f"{v:.1f}"
    if kind == "mib":
        return f"{v / MIB:.1f}" if v >= 10 * MIB else f"{v / MIB:.2f}"
    if kind == "int":
        return f"{v:,.0f}"
    return str(v)


def size_label(b):
    if b >= MIB and b % MIB == 0:
        return f"{b // MIB} MiB"
    if b >= 1024 and b % 1024 == 0:
        return f"{b // 1024} KiB"
    return f"{b} B"


def conn_label(n):
    return f"{n:,}"


class Report:
    def __init__(self, args):
        self.args = args
        self.data = load(args.results)
        self.notes = load_notes(args.notes)
        self.targets = args.targets.split()
        self.noted = {(sw, pt, tgt) for sw, pt, tgt, _, _ in self.notes}

    def stats(self, sw, pt, metric, tgt):
        vals = self.data.get((sw, pt, metric), {}).get(tgt, [])
        if not vals:
            return None
        return statistics.median(vals), min(vals), max(vals), len(vals)

    def cell(self, sw, pt, metric, tgt, kind):
        s = self.stats(sw, pt, metric, tgt)
        mark = " *" if (sw, str(pt), tgt) in self.noted else ""
        if s is None:
            return "no result" + mark
        med, lo, hi, n = s
        text = fmt(kind, med)
        if n > 1:
            text += f" ({fmt(kind, lo)}–{fmt(kind, hi)})"
        if n < self.args.rounds:
            text += f" [{n} of {self.args.rounds} rounds counted]"
        return text + mark

    def table(self, sw, points, label_of, first, metric, kind):
        md = [f"| {first} | " + " | ".join(self.targets) + " |",
              "|--:|" + "--:|" * len(self.targets)]
        for pt in points:
            md.append(f"| {label_of(pt)} | "
                      + " | ".join(self.cell(sw, pt, metric, t, kind) for t in self.targets) + " |")
        return "\n".join(md)

    def notes_for(self, sw):
        lines = []
        for nsw, pt, tgt, rnd, text in self.notes:
            if nsw != sw:
                continue
            where = []
            if pt not in ("-", ""):
                where.append({"connections": lambda p: f"{int(p):,} connections",
                              "size": lambda p: size_label(int(p)),
                              "memory": lambda p: f"{int(p):,} idle connections"}[sw](pt))
            where.append(tgt)
            if rnd not in ("-", ""):
                where.append(f"round {rnd}")
            lines.append(f"- {', '.join(where)}: {text}")
        return "\n".join(lines) if lines else "None: every point finished in every round without errors."

    # ------------------------------------------------------------------ charts
    def chart(self, name, title, xlabel, xtics, panels, points, log_x_base):
        """panels: (metric, scale, y label, panel title, y axis: 0 linear from zero, 1 log,
        2 linear fitted). Writes sweep-NAME.svg."""
        out_svg = os.path.join(self.args.out_svg_dir, f"sweep-{name}.svg")
        if not (self.args.chart_script and shutil.which("gnuplot")):
            if os.path.exists(out_svg):
                os.remove(out_svg)  # a chart from another run would not match the tables
            return None
        sw = {"connections": "connections", "size": "size", "memory": "memory"}[name]
        with tempfile.TemporaryDirectory() as tmp:
            gvars = [f"outfile = {gq(out_svg)}", f"maintitle = {gq(title)}",
                     f"xlabel = {gq(xlabel)}", f"xticsdef = {gq(f'set xtics ({xtics})')}",
                     f"logxbase = {log_x_base}", f"npanels = {len(panels)}",
                     f"peers = {gq(' '.join(self.targets))}",
                     f"colours = {gq(' '.join(self.colour(t) for t in self.targets))}",
                     f"width = {460 * len(panels) + 40}", "height = 520"]
            for i, (metric, scale, ylabel, ptitle, logy) in enumerate(panels, 1):
                dat = os.path.join(tmp, f"{metric}.dat")
                with open(dat, "w") as f:
                    for pt in points:
                        row = [str(pt)]
                        for t in self.targets:
                            s = self.stats(sw, pt, metric, t)
                            row += ([f"{x * scale:.6g}" for x in s[:3]] if s else ["NaN"] * 3)
                        f.write(" ".join(row) + "\n")
                gvars += [f"file{i} = {gq(dat)}", f"ylabel{i} = {gq(ylabel)}",
                          f"ptitle{i} = {gq(ptitle)}", f"logy{i} = {int(logy)}"]
            vars_gp = os.path.join(tmp, "vars.gp")
            with open(vars_gp, "w") as f:
                f.write("\n".join(gvars) + "\n")
            res = subprocess.run(["gnuplot", vars_gp, self.args.chart_script],
                                 capture_output=True, text=True, timeout=60)
            if res.returncode != 0:
                print(f"chart {out_svg} not drawn: " + res.stderr.strip(), file=sys.stderr)
                return None
        return out_svg

    def colour(self, t):
        if t in COLOURS:
            return COLOURS[t]
        return OTHER_COLOURS[self.targets.index(t) % len(OTHER_COLOURS)]

    def image(self, svg, alt):
        if not svg:
            return ""
        rel = os.path.relpath(svg, os.path.dirname(os.path.abspath(self.args.out_md)))
        return f"\n![{alt}]({rel})\n"

    # ------------------------------------------------------------------ the document
    def write(self):
        a = self.args
        sweeps = a.sweeps.split()
        conns = [int(c) for c in a.conns.split()]
        sizes = [int(s) for s in a.sizes.split()]
        idle = sorted({int(c) for c in a.idle_conns.split()})
        sections = []
        console = []
        rounds_text = f"{a.rounds} round" + ("s" if a.rounds != 1 else "")

        if "connections" in sweeps:
            t_rps = self.table("connections", conns, conn_label, "Connections", "rps", "rate")
            t_cpu = self.table("connections", conns, conn_label, "Connections", "cpu_us", "us")
            svg = self.chart(
                "connections", f"Keep-alive, 4 KiB page: cost against connections ({rounds_text}, median and min-max)",
                "keep-alive connections", ", ".join(f'"{conn_label(c)}" {c}' for c in conns),
                [("rps", 1, "requests/s", "requests/s (more is better)", 0),
                 ("cpu_us", 1, "µs of server CPU per request", "server CPU per request (less is better)", 0)],
                conns, 10)
            sections.append(f"""## Cost against keep-alive connections

4 KiB page; `wrk -t{a.wrk_threads} -cN -d{a.duration}s --timeout 10s`, N = the connection count
(wrk's threads are never more than its connections). wrk opens all N connections at the start
and keeps them; the time it takes to open them is part of the run. Before the first round each
server gets a 2 s `wrk -c10` warm-up that is not counted. A point where wrk could not open all its
connections, or got answers other than 2xx/3xx, is not counted.

Requests/s:

{t_rps}

Server CPU per request, µs (user + system CPU time of all the server's processes ÷ responses):

{t_cpu}
{self.image(svg, "requests/s and CPU per request against keep-alive connections")}
Errors and points that did not finish:

{self.notes_for("connections")}
""")
            console += ["Requests/s against connections:", t_rps, "",
                        "Server CPU µs per request against connections:", t_cpu, ""]

        if "size" in sweeps:
            t_rps = self.table("size", sizes, size_label, "Page", "rps", "rate")
            t_mb = self.table("size", sizes, size_label, "Page", "mbps", "mbps")
            t_cpu = self.table("size", sizes, size_label, "Page", "cpu_us", "us")
            svg = self.chart(
                "size", f"Keep-alive, {a.size_conns} connections: cost against page size ({rounds_text}, median and min-max)",
                "page size (K = KiB, M = MiB)", ", ".join(f'"{size_label(s).replace(" ", "").replace("iB", "")}" {s}' for s in sizes),
                [("rps", 1, "requests/s", "requests/s (more is better)", 1),
                 ("mbps", 1, "MB/s", "MB/s of page (more is better)", 0),
                 ("cpu_us", 1, "µs of server CPU per request", "server CPU per request (less is better)", 1)],
                sizes, 2)
            sections.append(f"""## Cost against page size

Keep-alive, {a.size_conns} connections; `wrk -t{min(a.wrk_threads, a.size_conns)} -c{a.size_conns} -d{a.duration}s --timeout 10s`.
Every server is restarted after the page is replaced, and each is checked to serve it in full
(status 200, the page's length) before it is measured. MB/s = responses served per second ×
page size ÷ 10⁶ (page bytes only, without the response head).

Requests/s:

{t_rps}

MB/s:

{t_mb}

Server CPU per request, µs:

{t_cpu}
{self.image(svg, "requests/s, MB/s and CPU per request against page size")}
Errors and points that did not finish:

{self.notes_for("size")}
""")
            console += ["Requests/s against page size:", t_rps, "", "MB/s against page size:", t_mb, "",
                        "Server CPU µs per request against page size:", t_cpu, ""]

        if "memory" in sweeps:
            points = [0] + idle
            t_rss = self.table("memory", points,
                               lambda n: "0 (one request served)" if n == 0 else conn_label(n),
                               "Idle connections", "rss", "mib")
            t_bpc = self.table("memory", idle, conn_label, "Idle connections", "bpc", "int")
            svg = self.chart(
                "memory", f"Idle keep-alive connections: resident memory ({rounds_text}, median and min-max)",
                "idle keep-alive connections held open", ", ".join(f'"{conn_label(c)}" {c}' for c in idle),
                [("rss", 1 / MIB, "MiB (RSS of all the server's processes)", "total resident memory", 1),
                 ("bpc", 1, "bytes per connection", "RSS growth per connection", 2)],
                idle, 10)
            sections.append(f"""## Memory against idle keep-alive connections

Each server is started afresh and serves one request; then `bench/idle_steps.py` opens
connections to it, at most 200 being opened at a time, sends `GET / HTTP/1.1` on each, reads the
whole response and keeps the connection open, until {" → ".join(conn_label(c) for c in idle)}
connections are held at once. Half a second after each step it sums `VmRSS` over all the server's
processes. Bytes per connection = (RSS at the step − RSS before the first connection) ÷ the
connections held. A step counts only when every connection was opened and none was closed by the
server. Memory the server reserves at start (a connection table sized for the limit, for
instance) is in the first row, not in the growth. The resident set grows in whole 4 KiB pages,
so at a few connections the bytes per connection show mostly that rounding.

Total resident memory, MiB:

{t_rss}

Bytes per connection:

{t_bpc}
{self.image(svg, "resident memory against idle keep-alive connections")}
Errors and points that did not finish:

{self.notes_for("memory")}
""")
            console += ["RSS (MiB) against idle connections:", t_rss, "",
                        "Bytes per idle connection:", t_bpc, ""]

        other = [n for n in self.notes if n[0] not in ("connections", "size", "memory")]
        if other:
            sections.append("## Other notes\n\n" + "\n".join(
                f"- {tgt} {text}" for _, _, tgt, _, text in other) + "\n")

        cpu = "unknown"
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
        mem = "unknown"
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    mem = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
                    break
        versions = "\n".join(f"| {v.split('=', 1)[0]} | {v.split('=', 1)[1] or 'unknown'} |"
                             for v in a.versions.splitlines() if "=" in v)
        wrk_version = "unknown"
        try:
            res = subprocess.run(["wrk", "--version"], capture_output=True, text=True, timeout=10)
            wrk_version = (res.stdout + res.stderr).splitlines()[0].split(" Copyright")[0]
        except (OSError, IndexError, subprocess.SubprocessError):
            pass

        names = ", ".join(self.targets[:-1]) + " and " + self.targets[-1] if len(self.targets) > 1 else self.targets[0]
        doc = f"""# How the cost grows: {names}

Generated by `make bench-sweep` (`bench/sweep.sh`); every figure below comes from the run
described here. Each server is swept along one axis at a time — keep-alive connections, page
size, idle connections — to show how its throughput, CPU time and memory grow. The sweep
measures and reports; it asserts nothing.

Cells are the median over the rounds with the min–max spread in brackets. "no result" marks a
point that did not finish; "*" marks a point with errors or notes, listed under its table; the
charts leave a gap where there is no result.

## Machine and run

| | |
|---|---|
| CPU | {cpu}, {os.cpu_count()} logical cores (`nproc`) |
| Memory | {mem} |
| Kernel | Linux {platform.release()} |
| Date | {a.started}, {a.elapsed} s of measuring |
| Load average (1/5/15 min) | {a.load_start} at the start, {a.load_end} at the end |
| Rounds | {a.rounds} per point and server; within a round every server in turn, the order rotated from round to round and point to point |
| Load generator | {wrk_version}, on the same machine and cores as the servers, over loopback |
| Descriptor limit | {a.nofile} (`ulimit -n`, for the load generator and the servers) |

| Server | Version |
|---|---|
{versions}

The server is `{a.server_bin or "build/server"}` (`make bench-sweep` builds `build/server` as a Release
build).
The servers are set up by `bench/peers.sh`: each serves the same `index.html` from the same
folder at `/` on 127.0.0.1, with keep-alive and its other limits set so that it keeps its
connections open for the length of a run.

Command:

```sh
{a.command}
```

(`ROUNDS`, `DURATION`, `CONNS`, `SIZES`, `IDLE_CONNS`, `SIZE_CONNS`, `WRK_THREADS`, `SWEEPS` and
`SWEEP_PEERS` can be set the same way; see the top of `bench/sweep.sh`.)

CPU per request is the user + system CPU time (`utime + stime` in `/proc/PID/stat`, clock-tick
resolution) that all the server's processes (the process list from `bench/peers.sh`: master
and workers where there are several) used from just before to just after the wrk run, divided
by the responses served. The load generator's own CPU is not counted, but it runs on the
same cores, so it takes CPU time the servers could otherwise use.

Responses served are counted by the bytes wrk read: its byte count ÷ the bytes of one response
(head and page, measured with the same request wrk sends, once per server start). When wrk
stops it drops the responses still arriving, up to one per connection; counted by bytes they
count for the part received, which matters for pages of some MiB, where a run holds few
responses. Requests/s = responses served ÷ wrk's run time (connecting included).

{chr(10).join(sections)}"""
        os.makedirs(os.path.dirname(os.path.abspath(a.out_md)), exist_ok=True)
        with open(a.out_md, "w") as f:
            f.write(doc)
        print()
        print("\n".join(console))
        for sw in ("connections", "size", "memory"):
            if sw in sweeps:
                print(f"Notes, {sw} sweep:")
                print(self.notes_for(sw))
        print(f"\nWritten: {a.out_md}")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cmd, rest = sys.argv[1], sys.argv[2:]
    if cmd == "wrk":
        parse_wrk(rest)
    elif cmd == "idle":
        parse_idle(rest)
    elif cmd == "table":
        ap = argparse.ArgumentParser(prog="sweep_report.py table")
        ap.add_argument("results")
        ap.add_argument("notes")
        ap.add_argument("--out-md", required=True)
        ap.add_argument("--out-svg-dir", required=True)
        ap.add_argument("--chart-script")
        ap.add_argument("--targets", required=True)
        ap.add_argument("--sweeps", required=True)
        ap.add_argument("--conns", default="")
        ap.add_argument("--idle-conns", default="")
        ap.add_argument("--sizes", default="")
        ap.add_argument("--size-conns", type=int, default=10)
        ap.add_argument("--command", default="make bench-sweep")
        ap.add_argument("--rounds", type=int, default=0)
        ap.add_argument("--duration", type=int, default=0)
        ap.add_argument("--wrk-threads", type=int, default=1)
        ap.add_argument("--nofile", default="")
        ap.add_argument("--started", default="")
        ap.add_argument("--elapsed", default="")
        ap.add_argument("--load-start", default="")
        ap.add_argument("--load-end", default="")
        ap.add_argument("--versions", default="")
        ap.add_argument("--server-bin", default="")
        Report(ap.parse_args(rest)).write()
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
