#!/usr/bin/env bash
# What one small keep-alive request costs each of the four servers (bench/peers.sh): system
# calls per request by kind, user and kernel CPU time per request, and user-space
# instructions per request (callgrind; hardware counters too where the machine has them).
# It measures and reports; it asserts nothing.
#
#   bash bench/profile.sh [--tsv FILE]
#
# Prints the profile as Markdown; with --tsv also writes the figures as kind, server, name,
# value lines for report.py (bench/run.sh calls it this way at the end of `make bench`;
# `make bench-profile` runs it alone).
#
# Environment (all optional):
#   SERVER_BIN=build/server    the server executable
#   PROFILE_REQUESTS=50000     keep-alive requests for the CPU-time measurement
#   STRACE_REQUESTS=20000      keep-alive requests while strace counts the system calls
#   PROFILE_CONC=10            connections for both (ab -k -c)
#   CALLGRIND_REQUESTS=20000   requests for the instruction count, over one connection
#   PROFILE_REPEAT=2           times the instruction count is measured
#   PROFILE_SERVERS="server nginx h2o lighttpd"

set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT_DIR=$(cd "$BENCH_DIR/.." && pwd)

TSV=""
while [[ $# -gt 0 ]]; do
    case $1 in
        --tsv) TSV=$2; shift 2 ;;
        *) echo "usage: bash bench/profile.sh [--tsv FILE]" >&2; exit 2 ;;
    esac
done

SERVER_BIN=${SERVER_BIN:-$ROOT_DIR/build/server}
PROFILE_REQUESTS=${PROFILE_REQUESTS:-50000}
STRACE_REQUESTS=${STRACE_REQUESTS:-20000}
PROFILE_CONC=${PROFILE_CONC:-10}
CALLGRIND_REQUESTS=${CALLGRIND_REQUESTS:-20000}
PROFILE_REPEAT=${PROFILE_REPEAT:-2}
export SERVER_BIN

for v in PROFILE_REQUESTS STRACE_REQUESTS PROFILE_CONC CALLGRIND_REQUESTS PROFILE_REPEAT; do
    [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "profile: $v must be a positive integer" >&2; exit 2; }
done
for tool in ab curl python3 pgrep strace valgrind; do
    command -v "$tool" >/dev/null || { echo "profile: $tool is missing (make bench-deps installs it)" >&2; exit 2; }
done
[[ -x $SERVER_BIN ]] || { echo "profile: $SERVER_BIN is missing; build it first" >&2; exit 2; }

# shellcheck source=bench/peers.sh
source "$BENCH_DIR/peers.sh"
read -ra SERVERS <<<"${PROFILE_SERVERS:-${PEERS[*]}}"
for s in "${SERVERS[@]}"; do _peer_known "$s" || exit 2; done

T=$(mktemp -d /tmp/pageprofile.XXXXXX)
STRACE_PID=""
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    [[ -z $STRACE_PID ]] || { kill -INT "$STRACE_PID" 2>/dev/null; wait "$STRACE_PID" 2>/dev/null || true; }
    peer_stop_all
    rm -rf "$T"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
PEER_NOFILE=$(ulimit -n)
PEER_WORKERS=$(nproc)
export PEER_NOFILE PEER_WORKERS

log() { printf '[profile %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
OUT="$T/profile.tsv"
: >"$OUT"
put() { printf '%s\t%s\t%s\t%s\n' "$@" >>"$OUT"; }  # kind server name value
mkdir -p "$T/www"
python3 - "$T/www/index.html" <<'EOF'
import sys
head = b"<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>bench</title></head><body>\n<p>"
tail = b"</p>\n</body></html>\n"
open(sys.argv[1], "wb").write(head + b"x" * (4096 - len(head) - len(tail)) + tail)
EOF

ab_load() { # port requests concurrency out: keep-alive GET /, checks all came back 200
    local port=$1 n=$2 c=$3 out=$4
    # shellcheck disable=SC2086
    ${AB_PIN:-} timeout 600 ab -q -k -n "$n" -c "$c" -s 30 "http://127.0.0.1:$port/" >"$out" 2>&1 || return 1
    python3 - "$out" "$n" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
done = re.search(r"^Complete requests:\s+(\d+)", text, re.M)
failed = re.search(r"^Failed requests:\s+(\d+)", text, re.M)
non2xx = re.search(r"^Non-2xx responses:\s+(\d+)", text, re.M)
keep = re.search(r"^Keep-Alive requests:\s+(\d+)", text, re.M)
ok = (done and int(done.group(1)) == int(sys.argv[2]) and failed and int(failed.group(1)) == 0
      and not non2xx and keep and int(keep.group(1)) == int(sys.argv[2]))
sys.exit(0 if ok else 1)
EOF
}

ticks() { # user|system pids...: clock ticks summed over the processes (all their threads)
    local field=$1 p sum=0
    shift
    for p in "$@"; do
        sum=$((sum + $(sed 's/^.*) //' "/proc/$p/stat" | awk -v f="$field" '{print (f == "user") ? $12 : $13}')))
    done
    echo "$sum"
}

# ---------------------------------------------------------------- hardware counters
PERF_OK=0
if ! command -v perf >/dev/null; then
    put meta - perf "not measured: perf is not installed."
elif perf_err=$(perf stat -x, -e instructions true 2>&1 >/dev/null) && ! grep -qiE 'not supported|not counted' <<<"$perf_err"; then
    PERF_OK=1
    put meta - perf "\`perf stat -e instructions,cycles\` attached to the server's processes during the CPU-time load; the counts ÷ the requests are in the table (they include the kernel's share)."
else
    why=$(grep -oiE '<not supported>|<not counted>|[^,]*(error|denied|not found)[^,]*' <<<"$perf_err" | head -n 1 | cut -c1-120)
    put meta - perf "not available on this machine: \`perf stat -e instructions true\` reports ${why:-an error} for the instructions event, so user-space instructions come from callgrind only."
fi

put meta - load "keep-alive \`ab -k -c $PROFILE_CONC\`"
put meta - profile_requests "$PROFILE_REQUESTS"
put meta - strace_requests "$STRACE_REQUESTS"
put meta - callgrind_requests "$CALLGRIND_REQUESTS"
put meta - callgrind_load "\`ab -k -c 1\`: one keep-alive connection, so the count does not depend on how requests from several connections fall into the servers' event-loop turns"

# ---------------------------------------------------------------- system calls and CPU time
for name in "${SERVERS[@]}"; do
    log "$name: system calls and CPU time per request"
    PEER_SINGLE=0 peer_setup "$name" "$(peer_free_port)" "$T/$name" "$T/www"
    peer_start "$name"
    port=$(peer_port "$name")
    read -ra pids <<<"$(peer_pids "$name")"
    ab_load "$port" 2000 "$PROFILE_CONC" "$T/$name-warm.txt" || put note "$name" - "warm-up load did not complete cleanly"

    # CPU time, without strace.
    u0=$(ticks user "${pids[@]}")
    s0=$(ticks system "${pids[@]}")
    perf_pid=""
    if [[ $PERF_OK == 1 ]]; then
        perf stat -x, -e instructions,cycles -o "$T/$name-perf.txt" -p "$(IFS=,; echo "${pids[*]}")" &
        perf_pid=$!
        sleep 0.5
    fi
    if ! ab_load "$port" "$PROFILE_REQUESTS" "$PROFILE_CONC" "$T/$name-cpu.txt"; then
        put note "$name" - "CPU-time load did not complete cleanly: $(tail -n 1 "$T/$name-cpu.txt")"
    fi
    if [[ -n $perf_pid ]]; then
        kill -INT "$perf_pid" 2>/dev/null || true
        wait "$perf_pid" 2>/dev/null || true
        python3 - "$T/$name-perf.txt" "$PROFILE_REQUESTS" "$name" >>"$OUT" <<'EOF'
import sys
path, n, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for line in open(path):
    f = line.strip().split(",")
    if len(f) > 2 and f[2] in ("instructions", "cycles") and f[0].replace(".", "").isdigit():
        print(f"perf_{f[2]}\t{name}\t-\t{float(f[0]) / n:.1f}")
EOF
    fi
    u1=$(ticks user "${pids[@]}")
    s1=$(ticks system "${pids[@]}")
    clk=$(getconf CLK_TCK)
    python3 - "$name" "$PROFILE_REQUESTS" "$clk" "$u0" "$u1" "$s0" "$s1" >>"$OUT" <<'EOF'
import sys
name, n, clk, u0, u1, s0, s1 = sys.argv[1], *map(int, sys.argv[2:])
us = lambda t: t * 1e6 / clk / n
print(f"cpu_user_us\t{name}\t-\t{us(u1 - u0):.3f}")
print(f"cpu_sys_us\t{name}\t-\t{us(s1 - s0):.3f}")
print(f"cpu_us\t{name}\t-\t{us(u1 - u0 + s1 - s0):.3f}")
EOF

    # System calls: strace attached to every process and all their threads.
    args=()
    for p in "${pids[@]}"; do args+=(-p "$p"); done
    strace -f -c -o "$T/$name-strace.txt" "${args[@]}" 2>"$T/$name-strace.err" &
    STRACE_PID=$!
    for _ in $(seq 100); do
        [[ $(grep -o 'attached' "$T/$name-strace.err" 2>/dev/null | wc -l) -ge ${#pids[@]} ]] && break
        sleep 0.1
    done
    sleep 0.5
    if ! ab_load "$port" "$STRACE_REQUESTS" "$PROFILE_CONC" "$T/$name-strace-ab.txt"; then
        put note "$name" - "load under strace did not complete cleanly: $(tail -n 1 "$T/$name-strace-ab.txt")"
    fi
    sleep 0.2
    kill -INT "$STRACE_PID" 2>/dev/null || true
    wait "$STRACE_PID" 2>/dev/null || true
    STRACE_PID=""
    python3 - "$T/$name-strace.txt" "$STRACE_REQUESTS" "$name" >>"$OUT" <<'EOF'
import sys
path, n, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
total = None
for line in open(path):
    f = line.split()
    # % time, seconds, usecs/call, calls, [errors,] syscall
    if len(f) >= 5 and f[0].replace(".", "").isdigit() and f[3].isdigit():
        if f[-1] == "total":
            total = int(f[3])
        else:
            print(f"sys\t{name}\t{f[-1]}\t{int(f[3]) / n:.3f}")
if total is not None:
    print(f"sys_total\t{name}\t-\t{total / n:.3f}")
EOF
    peer_stop "$name"
done

# ---------------------------------------------------------------- instructions (callgrind)
# One process, one thread each. A run that serves N requests, and one that only starts,
# answers the HEAD of peer_start's readiness check (also in the first) and waits as long as
# the first run's load took, then stops: the difference is N requests' worth, with start-up,
# shutdown and the timers that tick while a server waits taken out.
callgrind_run() { # name requests out-file; prints the total instructions
    local name=$1 n=$2 cg=$3 t0 t1 waited
    PEER_SINGLE=1 PEER_WORKERS=1 peer_setup "$name" "$(peer_free_port)" "$T/cg-$name" "$T/www"
    PEER_START_TIMEOUT=180 peer_start "$name" "${PIN[@]}" valgrind --tool=callgrind --collect-atstart=yes \
        --trace-children=no --callgrind-out-file="$cg"
    if [[ $n -gt 0 ]]; then
        t0=$(date +%s.%N)
        AB_PIN="${PIN[*]}" ab_load "$(peer_port "$name")" "$n" 1 "$T/cg-$name/ab.txt" ||
            put note "$name" - "callgrind load did not complete cleanly: $(tail -n 1 "$T/cg-$name/ab.txt")"
        t1=$(date +%s.%N)
        waited=$(python3 -c "print(max(0.0, $t1 - $t0))")
        echo "$waited" >"$cg.waited"
    else
        sleep "$(cat "$cg.pair.waited" 2>/dev/null || echo 1)"
    fi
    peer_stop "$name"
    [[ -s $cg ]] || { put note "$name" - "callgrind wrote no output"; echo 0; return; }
    awk '/^totals:/ {print $2; found = 1} END {if (!found) print 0}' "$cg"
}

# The server under callgrind and its client share one CPU, so one waits while the other runs
# and how their turns interleave does not change from run to run.
PIN=()
if command -v taskset >/dev/null; then PIN=(taskset -c "${CALLGRIND_CPU:-0}"); fi

for rep in $(seq "$PROFILE_REPEAT"); do
    for name in "${SERVERS[@]}"; do
        log "$name: instructions per request under callgrind, measurement $rep of $PROFILE_REPEAT"
        cg="$T/cg-$name-$rep"
        big=$(callgrind_run "$name" "$CALLGRIND_REQUESTS" "$cg.n")
        cp "$cg.n.waited" "$cg.0.pair.waited" 2>/dev/null || true
        small=$(callgrind_run "$name" 0 "$cg.0")
        put ir_total "$name" "$rep" "$big"
        put ir_base "$name" "$rep" "$small"
        if [[ $big -gt 0 && $small -gt 0 ]]; then
            put ir "$name" "$rep" "$(python3 -c "print(f'{($big - $small) / $CALLGRIND_REQUESTS:.1f}')")"
        fi
    done
done
python3 - "$OUT" <<'EOF' >>"$OUT"
import sys
ir = {}
for line in open(sys.argv[1]):
    kind, name, rep, value = line.rstrip("\n").split("\t")
    if kind == "ir":
        ir.setdefault(name, {})[rep] = float(value)
for name, reps in ir.items():
    if "1" in reps and "2" in reps and reps["1"]:
        print(f"ir_agree\t{name}\t-\t{reps['2'] / reps['1']:.4f}")
        if abs(reps["2"] / reps["1"] - 1) > 0.01:
            print(f"note\t{name}\t-\tthe two callgrind measurements differ by more than 1%")
EOF

[[ -z $TSV ]] || cp "$OUT" "$TSV"
python3 "$BENCH_DIR/report.py" profile "$OUT"
