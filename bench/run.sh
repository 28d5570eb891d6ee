#!/usr/bin/env bash
# Side-by-side benchmark: the page server against nginx, h2o and lighttpd, on this machine,
# over loopback only.
#
# Every workload runs in rounds; in each round all four serve the same load one after the
# other, the order rotated from round to round. The report gives every server's median and
# min-max spread, and "server ÷ best peer": in each round the server against the best of
# nginx, h2o and lighttpd in that round, then the median (and spread) of those ratios. Then
# bench/profile.sh measures the cost of one request in each (system calls, CPU time,
# instructions). It measures and reports; it asserts nothing about speed. Results: the table
# on standard output and docs/benchmark.md (+ docs/benchmark.svg when gnuplot is there).
#
# How each server is configured: bench/peers.sh.
#
# Environment (all optional):
#   ROUNDS=5         rounds per workload
#   DURATION=8       seconds per wrk run
#   AB_REQUESTS=20000  requests per ab run (a new connection each)
#   LARGE_MIB=512    size of the large page
#   IDLE_CONNS=10000 idle keep-alive connections
#   PROFILE=1        0 leaves out the per-request profile (bench/profile.sh; its own settings
#                    PROFILE_REQUESTS and CALLGRIND_REQUESTS pass through)
#   SERVER_BIN=build/server   the server executable to measure
#   OUT_MD=docs/benchmark.md  OUT_SVG=docs/benchmark.svg
# A quick smoke run: ROUNDS=1 DURATION=2 IDLE_CONNS=500 LARGE_MIB=16 bash bench/run.sh

set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT_DIR=$(cd "$BENCH_DIR/.." && pwd)

ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-8}
AB_REQUESTS=${AB_REQUESTS:-20000}
LARGE_MIB=${LARGE_MIB:-512}
IDLE_CONNS=${IDLE_CONNS:-10000}
PROFILE=${PROFILE:-1}
SERVER_BIN=${SERVER_BIN:-$ROOT_DIR/build/server}
OUT_MD=${OUT_MD:-$ROOT_DIR/docs/benchmark.md}
OUT_SVG=${OUT_SVG:-$ROOT_DIR/docs/benchmark.svg}
export SERVER_BIN

for v in ROUNDS DURATION AB_REQUESTS LARGE_MIB IDLE_CONNS; do
    [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "bench: $v must be a positive integer" >&2; exit 2; }
done
[[ $PROFILE == 0 || $PROFILE == 1 ]] || { echo "bench: PROFILE must be 0 or 1" >&2; exit 2; }
for tool in wrk ab curl python3 pgrep nginx h2o lighttpd; do
    command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] ||
        { echo "bench: $tool is missing (make bench installs it)" >&2; exit 2; }
done
[[ -x $SERVER_BIN ]] || { echo "bench: $SERVER_BIN is missing; build it first (make bench does)" >&2; exit 2; }

# shellcheck source=bench/peers.sh
source "$BENCH_DIR/peers.sh"
TARGETS=("${PEERS[@]}")

# ---------------------------------------------------------------- clean-up of all we start
T=$(mktemp -d /tmp/pagebench.XXXXXX)

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    peer_stop_all
    # Anything else this script left in the background (samplers, clients).
    local left
    left=$(jobs -p)
    [[ -z $left ]] || kill $left 2>/dev/null || true
    rm -rf "$T"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Descriptors: 10,000 idle connections need as many on both ends.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
NOFILE=$(ulimit -n)

log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# ---------------------------------------------------------------- pages and servers
mkdir -p "$T/www" "$T/raw"
python3 - "$T" "$LARGE_MIB" <<'EOF'
import sys
t, mib = sys.argv[1], int(sys.argv[2])
head = b"<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>bench</title></head><body>\n<p>"
tail = b"</p>\n</body></html>\n"
small = head + b"x" * (4096 - len(head) - len(tail)) + tail
assert len(small) == 4096
open(f"{t}/small.html", "wb").write(small)
size = mib * 1024 * 1024
chunk = b"y" * (1 << 20)
with open(f"{t}/large.html", "wb") as f:
    f.write(head)
    left = size - len(head) - len(tail)
    while left > 0:
        n = min(left, len(chunk))
        f.write(chunk[:n])
        left -= n
    f.write(tail)
EOF
LARGE_BYTES=$(stat -c %s "$T/large.html")
ln -f "$T/small.html" "$T/www/index.html"

WORKERS=$(nproc)
export PEER_WORKERS=$WORKERS PEER_NOFILE=$NOFILE
declare -A used_ports=()
for tgt in "${TARGETS[@]}"; do
    port=$(peer_free_port)
    while [[ -n ${used_ports[$port]:-} ]]; do port=$(peer_free_port); done
    used_ports[$port]=1
    peer_setup "$tgt" "$port" "$T/$tgt" "$T/www"
done

start_all() {
    local tgt
    for tgt in "${TARGETS[@]}"; do peer_start "$tgt"; done
}
restart_all() {
    peer_stop_all
    start_all
}

port_of() { peer_port "$1"; }
pids_of() { peer_pids "$1"; }
cpu_ticks() { # pids...: user+system clock ticks, summed
    local p sum=0 t
    for p in "$@"; do
        t=$(sed 's/^.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')
        sum=$((sum + t))
    done
    echo "$sum"
}
mem_kib() { # field pids...: a /proc/PID/status field in KiB, summed
    local field=$1 p sum=0 v
    shift
    for p in "$@"; do
        v=$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$p/status")
        sum=$((sum + v))
    done
    echo "$sum"
}

# Round r serves the targets in this order: the list rotated by r - 1, so none is always first
# (just after another's load) or always last.
order_of_round() { # round
    local r=$1 n=${#TARGETS[@]} i
    for ((i = 0; i < n; i++)); do printf '%s ' "${TARGETS[$(((i + r - 1) % n))]}"; done
}

RESULTS="$T/results.tsv"
NOTES="$T/notes.tsv"
: >"$RESULTS"
: >"$NOTES"
record() { printf '%s\t%s\t%s\t%s\n' "$@" >>"$RESULTS"; }  # workload target round value
note() { printf '%s\t%s\t%s\t%s\n' "$@" >>"$NOTES"; }      # workload target round text

CLK_TCK=$(getconf CLK_TCK)

# ---------------------------------------------------------------- workloads
run_wrk() { # workload target round conns
    local w=$1 tgt=$2 r=$3 c=$4 out pids before after
    out="$T/raw/$w-$tgt-$r.txt"
    read -ra pids <<<"$(pids_of "$tgt")"
    before=$(cpu_ticks "${pids[@]}")
    timeout $((DURATION + 60)) wrk -t1 -c"$c" -d"${DURATION}s" --latency \
        "http://127.0.0.1:$(port_of "$tgt")/" >"$out" 2>&1 || note "$w" "$tgt" "$r" "wrk exit status $?"
    after=$(cpu_ticks "${pids[@]}")
    python3 "$BENCH_DIR/report.py" wrk "$out" "$w" "$tgt" "$r" "$((after - before))" "$CLK_TCK" \
        "$RESULTS" "$NOTES"
}

run_ab() { # target round
    local tgt=$1 r=$2 out
    out="$T/raw/ab-$tgt-$r.txt"
    timeout 300 ab -q -n "$AB_REQUESTS" -c 50 -s 30 "http://127.0.0.1:$(port_of "$tgt")/" \
        >"$out" 2>&1 || note newconn "$tgt" "$r" "ab exit status $?: $(tail -n 1 "$out")"
    python3 "$BENCH_DIR/report.py" ab "$out" newconn "$tgt" "$r" "$RESULTS" "$NOTES"
}

run_large() { # target round; the processes are fresh, so the high-water mark is this download's
    local tgt=$1 r=$2 pids base_kib hwm_kib res code speed size
    read -ra pids <<<"$(pids_of "$tgt")"
    base_kib=$(mem_kib VmRSS "${pids[@]}")
    res=$(timeout 300 curl -s -o /dev/null --max-time 240 -w '%{http_code} %{speed_download} %{size_download}' \
        "http://127.0.0.1:$(port_of "$tgt")/" || true)
    hwm_kib=$(mem_kib VmHWM "${pids[@]}")
    read -r code speed size <<<"$res"
    if [[ ${code:-} != 200 || ${size:-} != "$LARGE_BYTES" ]]; then
        note large "$tgt" "$r" "curl: status ${code:-none}, ${size:-0} of $LARGE_BYTES bytes"
        return 0
    fi
    record large_mbps "$tgt" "$r" "$(python3 -c "print($speed / 1e6)")"
    record large_rss_peak "$tgt" "$r" "$((hwm_kib * 1024))"
    record large_rss_rise "$tgt" "$r" "$(((hwm_kib - base_kib) * 1024))"
}

run_idle() { # target round
    local tgt=$1 r=$2 out pids
    out="$T/raw/idle-$tgt-$r.txt"
    pids=$(pids_of "$tgt" | tr ' ' ',')
    timeout 300 python3 "$BENCH_DIR/idle_client.py" --port "$(port_of "$tgt")" --count "$IDLE_CONNS" \
        --pids "$pids" --deadline 240 >"$out" 2>&1 || note idle "$tgt" "$r" "client exit status $?"
    python3 "$BENCH_DIR/report.py" idle "$out" idle "$tgt" "$r" "$IDLE_CONNS" "$RESULTS" "$NOTES"
}

# Other processes using the CPU (a second, 1 s top sample), as context for the figures.
busy_now() {
    top -bn2 -d1 -o %CPU -w 256 2>/dev/null | awk '
        /^top -/ { n++ }
        n == 2 && /^ *[0-9]+ / && $9 + 0 >= 20 { printf "%s%s (%.0f%%)", sep, $12, $9; sep = ", " }' || true
}

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
BUSY_START=$(busy_now)
STARTED_AT=$(date -u '+%Y-%m-%d %H:%M UTC')
SECONDS=0
ports=""
for tgt in "${TARGETS[@]}"; do ports="$ports $tgt:$(port_of "$tgt")"; done
log "temp folder $T; ports$ports; $ROUNDS rounds, ${DURATION}s per wrk run"

start_all
for tgt in "${TARGETS[@]}"; do
    peer_check "$tgt" || note all "$tgt" - "did not pass the start check (200 with Last-Modified for /, 404 for /x)"
done

log "warm-up"
for tgt in "${TARGETS[@]}"; do
    timeout 60 wrk -t1 -c50 -d2s "http://127.0.0.1:$(port_of "$tgt")/" >/dev/null 2>&1 || true
done

for workload in "ka50 50" "ka256 256" "ka1 1"; do
    read -r w c <<<"$workload"
    for r in $(seq "$ROUNDS"); do
        for tgt in $(order_of_round "$r"); do
            log "keep-alive -c$c round $r: $tgt"
            run_wrk "$w" "$tgt" "$r" "$c"
        done
    done
done

for r in $(seq "$ROUNDS"); do
    for tgt in $(order_of_round "$r"); do
        log "new connection per request round $r: $tgt"
        run_ab "$tgt" "$r"
    done
done

log "large page: $LARGE_BYTES bytes"
ln -f "$T/large.html" "$T/www/index.html"
for r in $(seq "$ROUNDS"); do
    restart_all
    for tgt in $(order_of_round "$r"); do
        log "large page round $r: $tgt"
        run_large "$tgt" "$r"
    done
done
ln -f "$T/small.html" "$T/www/index.html"

for r in $(seq "$ROUNDS"); do
    restart_all
    for tgt in $(order_of_round "$r"); do
        # One request first, so what is measured is the cost of a connection, not of start-up.
        curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$(port_of "$tgt")/" || true
        log "idle connections round $r: $tgt"
        run_idle "$tgt" "$r"
    done
done
peer_stop_all

# Anything a server logged, as evidence of trouble (start-up notices left out).
for tgt in "${TARGETS[@]}"; do
    logs=""
    for f in "$T/$tgt/stderr" "$T/$tgt/error.log"; do
        [[ -s $f ]] || continue
        logs="$logs$({ grep -viE '\[notice\]|server started|server stopped|raised RLIMIT_NOFILE|is ready to serve|received SIGTERM|exiting|graceful' "$f" || true; } |
            sort | uniq -c | sort -rn | head -n 3 | tr -s ' \n' ' ')"
    done
    [[ -z ${logs// /} ]] || note all "$tgt" - "log: $logs"
done

LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)
BUSY_END=$(busy_now)
log "measured in ${SECONDS}s"
ELAPSED=$SECONDS

PROFILE_TSV=""
if [[ $PROFILE == 1 ]]; then
    log "per-request profile (bench/profile.sh)"
    PROFILE_TSV="$T/profile.tsv"
    bash "$BENCH_DIR/profile.sh" --tsv "$PROFILE_TSV" >&2 || note profile all - "bench/profile.sh exit status $?"
fi
log "writing the report"

command_line=""
for v in ROUNDS DURATION AB_REQUESTS LARGE_MIB IDLE_CONNS PROFILE; do
    case $v in
        ROUNDS) d=5 ;; DURATION) d=8 ;; AB_REQUESTS) d=20000 ;; LARGE_MIB) d=512 ;; IDLE_CONNS) d=10000 ;; PROFILE) d=1 ;;
    esac
    [[ ${!v} == "$d" ]] || command_line="$command_line$v=${!v} "
done
command_line="${command_line}make bench"

versions=()
for tgt in "${TARGETS[@]}"; do versions+=(--version "$tgt=$(peer_version "$tgt")"); done

mkdir -p "$(dirname "$OUT_MD")"
python3 "$BENCH_DIR/report.py" table "$RESULTS" "$NOTES" \
    --out-md "$OUT_MD" --out-svg "$OUT_SVG" --chart-script "$BENCH_DIR/chart.gp" \
    --command "$command_line" --rounds "$ROUNDS" --duration "$DURATION" --ab-requests "$AB_REQUESTS" \
    --large-bytes "$LARGE_BYTES" --idle-conns "$IDLE_CONNS" --workers "$WORKERS" --nofile "$NOFILE" \
    --started "$STARTED_AT" --elapsed "$ELAPSED" --load-start "$LOAD_START" --load-end "$LOAD_END" \
    --busy-start "$BUSY_START" --busy-end "$BUSY_END" "${versions[@]}" \
    ${PROFILE_TSV:+--profile "$PROFILE_TSV"}
