#!/usr/bin/env bash
# How the cost grows: the page server, nginx, h2o and lighttpd on this machine, over loopback,
# each swept along one axis at a time:
#
#   connections  keep-alive requests/s and server CPU per request against the number of
#                keep-alive connections (4 KiB page)
#   size         requests/s, MB/s and server CPU per request against the size of the page
#                (keep-alive, SIZE_CONNS connections)
#   memory       resident memory of the server's processes with 1, 10, ... idle keep-alive
#                connections held open, and the bytes each connection adds
#
# Every point runs in rounds; within a round each server gets its turn, the order rotated from
# one round (and point) to the next. The report gives per server the median over the rounds and
# the min-max spread. It measures and reports; it asserts nothing. A point that cannot finish
# here (errors, time-outs, descriptors) is reported as such, with a gap in the chart.
#
# Results: docs/sweeps.md and docs/sweep-connections.svg, docs/sweep-size.svg,
# docs/sweep-memory.svg (the charts need gnuplot).
#
# Environment (all optional):
#   ROUNDS=3            rounds per point and server
#   DURATION=5          seconds per wrk run
#   CONNS="1 10 100 1000 10000"                     connection counts (connections sweep)
#   SIZES="1k 4k 16k 64k 256k 1m 4m 16m 64m"        page sizes (size sweep; k = KiB, m = MiB)
#   IDLE_CONNS="1 10 100 1000 10000"                idle connection counts (memory sweep)
#   SIZE_CONNS=10       keep-alive connections in the size sweep
#   WRK_THREADS=1       wrk threads (the load generator shares the cores with the server)
#   SWEEPS="connections size memory"                which sweeps to run
#   SWEEP_PEERS="server nginx h2o lighttpd"         which servers (default: all of bench/peers.sh)
#   SERVER_BIN=build/server   the server executable to measure
#   OUT_MD=docs/sweeps.md  OUT_SVG_DIR=docs (where the sweep-*.svg go)
# A quick smoke run:
#   ROUNDS=1 DURATION=2 CONNS="1 100" SIZES="1k 64k" IDLE_CONNS="1 100" \
#     OUT_MD=/tmp/sweeps.md OUT_SVG_DIR=/tmp bash bench/sweep.sh

set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT_DIR=$(cd "$BENCH_DIR/.." && pwd)

ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
CONNS=${CONNS:-"1 10 100 1000 10000"}
SIZES=${SIZES:-"1k 4k 16k 64k 256k 1m 4m 16m 64m"}
IDLE_CONNS=${IDLE_CONNS:-"1 10 100 1000 10000"}
SIZE_CONNS=${SIZE_CONNS:-10}
WRK_THREADS=${WRK_THREADS:-1}
SWEEPS=${SWEEPS:-"connections size memory"}
SERVER_BIN=${SERVER_BIN:-$ROOT_DIR/build/server}
export SERVER_BIN
OUT_MD=${OUT_MD:-$ROOT_DIR/docs/sweeps.md}
OUT_SVG_DIR=${OUT_SVG_DIR:-$(dirname "$OUT_MD")}

die() { echo "sweep: $*" >&2; exit 2; }

for v in ROUNDS DURATION SIZE_CONNS WRK_THREADS; do
    [[ ${!v} =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive integer"
done
for c in $CONNS $IDLE_CONNS; do
    [[ $c =~ ^[1-9][0-9]*$ ]] || die "connection counts must be positive integers, not '$c'"
done
for s in $SIZES; do
    [[ $s =~ ^[1-9][0-9]*[kKmM]?$ ]] || die "page sizes look like 4k or 1m, not '$s'"
done
for s in $SWEEPS; do
    [[ $s == connections || $s == size || $s == memory ]] || die "unknown sweep '$s'"
done
for tool in wrk curl python3; do
    command -v "$tool" >/dev/null || die "$tool is missing (make bench-deps installs it)"
done
[[ -x $SERVER_BIN ]] || die "$SERVER_BIN is missing; build it first (make bench-sweep does)"
[[ -f $BENCH_DIR/peers.sh ]] || die "bench/peers.sh is missing"

# shellcheck source=peers.sh
source "$BENCH_DIR/peers.sh"
if [[ -n ${SWEEP_PEERS:-} ]]; then
    read -ra TARGETS <<<"$SWEEP_PEERS"
    for tgt in "${TARGETS[@]}"; do
        [[ " ${PEERS[*]} " == *" $tgt "* ]] || die "unknown server '$tgt' (known: ${PEERS[*]})"
    done
else
    TARGETS=("${PEERS[@]}")
fi
NT=${#TARGETS[@]}

# ---------------------------------------------------------------- clean-up of all we start
T=$(mktemp -d /tmp/pagesweep.XXXXXX)
declare -A RUNNING=()

stop_target() {
    local tgt=$1
    [[ -n ${RUNNING[$tgt]:-} ]] || return 0
    peer_stop "$tgt" >/dev/null 2>&1 || true
    unset "RUNNING[$tgt]"
}

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    local tgt left
    for tgt in "${!RUNNING[@]}"; do
        stop_target "$tgt"
    done
    peer_stop_all >/dev/null 2>&1 || true
    # Anything else this script left in the background.
    left=$(jobs -p)
    [[ -z $left ]] || kill $left 2>/dev/null || true
    rm -rf "$T"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Descriptors: 10,000 connections need as many on both ends.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
NOFILE=$(ulimit -n)

log() { printf '[sweep %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

bytes_of() { # 4k -> 4096, 1m -> 1048576, 100 -> 100
    local s=${1,,}
    case $s in
        *k) echo $((${s%k} * 1024)) ;;
        *m) echo $((${s%m} * 1024 * 1024)) ;;
        *) echo "$s" ;;
    esac
}

RESULTS="$T/results.tsv"
NOTES="$T/notes.tsv"
: >"$RESULTS"
: >"$NOTES"
note() { printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$NOTES"; }  # sweep point target round text
CLK_TCK=$(getconf CLK_TCK)

# ---------------------------------------------------------------- pages and servers
mkdir -p "$T/www" "$T/pages" "$T/raw"
PAGE_SIZES=$(for s in 4k $SIZES; do bytes_of "$s"; done | sort -nu | tr '\n' ' ')
python3 - "$T/pages" $PAGE_SIZES <<'EOF'
import sys
out, sizes = sys.argv[1], [int(s) for s in sys.argv[2:]]
head = b"<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>bench</title></head><body>\n<p>"
tail = b"</p>\n</body></html>\n"
chunk = b"x" * (1 << 20)
for size in sizes:
    with open(f"{out}/{size}.html", "wb") as f:
        if size < len(head) + len(tail):
            f.write(b"x" * size)
            continue
        f.write(head)
        left = size - len(head) - len(tail)
        while left > 0:
            n = min(left, len(chunk))
            f.write(chunk[:n])
            left -= n
        f.write(tail)
EOF
PAGE_BYTES=0
use_page() { # bytes: the page every server serves from now on (they are restarted to be sure)
    PAGE_BYTES=$1
    ln -f "$T/pages/$1.html" "$T/www/index.html"
}
use_page 4096

declare -A PORT=()
declare -A RESPONSE_BYTES=()  # head + page of one response, as each server answers wrk
for tgt in "${TARGETS[@]}"; do
    p=$(peer_free_port)
    while [[ " ${PORT[*]} " == *" $p "* ]]; do p=$(peer_free_port); done
    PORT[$tgt]=$p
    mkdir -p "$T/run/$tgt"
    peer_setup "$tgt" "$p" "$T/run/$tgt" "$T/www" || die "setting up $tgt failed"
done

start_target() { # target; 0 when it runs and serves the current page in full
    local tgt=$1 got code size head
    if ! peer_start "$tgt" >>"$T/run/$tgt.start.log" 2>&1; then
        peer_stop "$tgt" >/dev/null 2>&1 || true
        return 1
    fi
    RUNNING[$tgt]=1
    # The same request as wrk's (no User-Agent, no Accept), so the head is the one wrk gets.
    got=$(curl -s -o /dev/null --max-time 60 -H 'User-Agent:' -H 'Accept:' \
        -w '%{http_code} %{size_download} %{size_header}' "http://127.0.0.1:${PORT[$tgt]}/" || true)
    read -r code size head <<<"$got"
    if [[ ${code:-} != 200 || ${size:-} != "$PAGE_BYTES" ]]; then
        echo "serves status ${code:-none} with ${size:-0} bytes, not 200 with $PAGE_BYTES" >>"$T/run/$tgt.start.log"
        return 1
    fi
    RESPONSE_BYTES[$tgt]=$((size + head))
}
restart_target() { # sweep point target round
    local sw=$1 pt=$2 tgt=$3 r=$4
    stop_target "$tgt"
    if ! start_target "$tgt"; then
        note "$sw" "$pt" "$tgt" "$r" "did not start or did not serve the page: $(tail -n 2 "$T/run/$tgt.start.log" | tr -s ' \n' ' ')"
        stop_target "$tgt"
        return 1
    fi
}
alive() { # target: all its processes are still there
    local p pids
    [[ -n ${RUNNING[$1]:-} ]] || return 1
    pids=$(peer_pids "$1" 2>/dev/null) || return 1
    [[ -n $pids ]] || return 1
    for p in $pids; do kill -0 "$p" 2>/dev/null || return 1; done
}

cpu_ticks() { # pids...: user+system clock ticks, summed; fails when a process is gone
    local p sum=0 t
    for p in "$@"; do
        t=$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13}') || return 1
        [[ -n $t ]] || return 1
        sum=$((sum + t))
    done
    echo "$sum"
}

# Server order for round r at point j: the list rotated by r + j.
order() { # round point-index
    local i k=$((($1 - 1 + $2) % NT))
    for ((i = 0; i < NT; i++)); do echo "${TARGETS[$(((i + k) % NT))]}"; done
}

# ---------------------------------------------------------------- one wrk run
run_wrk() { # sweep point target round conns
    local sw=$1 pt=$2 tgt=$3 r=$4 c=$5 out pids before after started status=0 threads=$WRK_THREADS
    out="$T/raw/$sw-$pt-$tgt-$r.txt"
    ((threads <= c)) || threads=$c
    if ! alive "$tgt" && ! restart_target "$sw" "$pt" "$tgt" "$r"; then
        note "$sw" "$pt" "$tgt" "$r" "not measured: the server is not running"
        return 0
    fi
    read -ra pids <<<"$(peer_pids "$tgt")"
    started=$SECONDS
    before=$(cpu_ticks "${pids[@]}") || before=""
    timeout $((DURATION + 90)) wrk -t"$threads" -c"$c" -d"${DURATION}s" --timeout 10s \
        "http://127.0.0.1:${PORT[$tgt]}/" >"$out" 2>&1 || status=$?
    after=$(cpu_ticks "${pids[@]}") || after=""
    ((SECONDS - started <= DURATION + 15)) ||
        note "$sw" "$pt" "$tgt" "$r" "wrk took $((SECONDS - started)) s for a ${DURATION} s run"
    if [[ -z $before || -z $after ]]; then
        note "$sw" "$pt" "$tgt" "$r" "a server process exited during the run"
        before=""; after=""
    fi
    ((status == 0)) || note "$sw" "$pt" "$tgt" "$r" \
        "wrk exit status $status$( ((status == 124)) && echo ' (timed out)')"
    python3 "$BENCH_DIR/sweep_report.py" wrk "$out" "$sw" "$pt" "$tgt" "$r" \
        "$((${after:-0} - ${before:-0}))" "$([[ -n $before ]] && echo 1 || echo 0)" "$CLK_TCK" \
        "$PAGE_BYTES" "${RESPONSE_BYTES[$tgt]:-0}" "$c" "$RESULTS" "$NOTES"
}

# ---------------------------------------------------------------- the sweeps
sweep_connections() {
    local r j c tgt
    use_page 4096
    for tgt in "${TARGETS[@]}"; do restart_target connections - "$tgt" - || true; done
    log "warm-up: 2 s of wrk -c10 each"
    for tgt in "${TARGETS[@]}"; do
        alive "$tgt" || continue
        timeout 60 wrk -t1 -c10 -d2s "http://127.0.0.1:${PORT[$tgt]}/" >/dev/null 2>&1 || true
    done
    for r in $(seq "$ROUNDS"); do
        j=0
        for c in $CONNS; do
            for tgt in $(order "$r" "$j"); do
                log "connections $c, round $r: $tgt"
                run_wrk connections "$c" "$tgt" "$r" "$c"
            done
            j=$((j + 1))
        done
    done
}

sweep_size() {
    local r j s b tgt
    for r in $(seq "$ROUNDS"); do
        j=0
        for s in $SIZES; do
            b=$(bytes_of "$s")
            use_page "$b"
            # Fresh processes for every page, so nothing serves a cached copy of the last one.
            for tgt in "${TARGETS[@]}"; do restart_target size "$b" "$tgt" "$r" || true; done
            for tgt in $(order "$r" "$j"); do
                log "page $s ($b bytes), $SIZE_CONNS connections, round $r: $tgt"
                run_wrk size "$b" "$tgt" "$r" "$SIZE_CONNS"
            done
            j=$((j + 1))
        done
    done
}

sweep_memory() {
    local r tgt out pids status
    use_page 4096
    for r in $(seq "$ROUNDS"); do
        for tgt in $(order "$r" 0); do
            # Fresh processes with one request served: what grows is what the connections cost.
            restart_target memory - "$tgt" "$r" || { note memory - "$tgt" "$r" "not measured"; continue; }
            log "idle connections $IDLE_CONNS, round $r: $tgt"
            out="$T/raw/memory-$tgt-$r.txt"
            pids=$(peer_pids "$tgt" | tr -s ' \n' ',')
            status=0
            timeout 300 python3 "$BENCH_DIR/idle_steps.py" --port "${PORT[$tgt]}" \
                --steps "$IDLE_CONNS" --pids "${pids%,}" --deadline 240 >"$out" 2>&1 || status=$?
            ((status == 0)) || note memory - "$tgt" "$r" "idle client exit status $status"
            python3 "$BENCH_DIR/sweep_report.py" idle "$out" "$tgt" "$r" "$IDLE_CONNS" "$RESULTS" "$NOTES"
            alive "$tgt" || note memory - "$tgt" "$r" "a server process was gone after the idle connections"
        done
    done
}

# ---------------------------------------------------------------- expected duration
count() { echo $#; }
est=0
for s in $SWEEPS; do
    case $s in
        # A wrk run takes about 1 s beyond DURATION (start, the last responses, the parsing);
        # a server restart takes 1-2 s (lighttpd's stop about 1.5 s).
        connections) est=$((est + ROUNDS * NT * $(count $CONNS) * (DURATION + 1) + NT * 4)) ;;
        size) est=$((est + ROUNDS * NT * $(count $SIZES) * (DURATION + 3))) ;;
        memory) est=$((est + ROUNDS * NT * (4 + $(count $IDLE_CONNS)))) ;;
    esac
done
# 10,000 connections take a few seconds to open and to close.
for c in $CONNS; do ((c < 5000)) || est=$((est + ROUNDS * NT * 3)); done

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
STARTED_AT=$(date -u '+%Y-%m-%d %H:%M UTC')
SECONDS=0
log "temp folder $T; servers: ${TARGETS[*]}; sweeps: $SWEEPS"
log "$ROUNDS rounds, ${DURATION}s per wrk run, descriptor limit $NOFILE; expected duration about $(((est + 59) / 60)) min"

for s in $SWEEPS; do
    log "== $s sweep"
    "sweep_$s"
done
for tgt in "${TARGETS[@]}"; do stop_target "$tgt"; done

LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)

# Anything a server logged beyond starting and stopping, as evidence of trouble.
for tgt in "${TARGETS[@]}"; do
    logged=$(cat "$T/run/$tgt/stderr" "$T/run/$tgt/error.log" 2>/dev/null |
        grep -viE '^\s*$|server started|server stopped|ready to serve|received SIGTERM|shutting down|\[notice\]|\[INFO\]' |
        sed -E 's/^[0-9: /.-]+//' | sort | uniq -c | sort -rn | head -n 3 |
        awk '{ n = $1; sub(/^ *[0-9]+ /, ""); printf "%s%s× %s", sep, n, $0; sep = "; " }' || true)
    [[ -z $logged ]] || note all - "$tgt" - "logged: $logged"
done
log "measured in ${SECONDS}s; writing the report"

cmd=""
[[ $ROUNDS == 3 ]] || cmd+="ROUNDS=$ROUNDS "
[[ $DURATION == 5 ]] || cmd+="DURATION=$DURATION "
[[ $CONNS == "1 10 100 1000 10000" ]] || cmd+="CONNS=\"$CONNS\" "
[[ $SIZES == "1k 4k 16k 64k 256k 1m 4m 16m 64m" ]] || cmd+="SIZES=\"$SIZES\" "
[[ $IDLE_CONNS == "1 10 100 1000 10000" ]] || cmd+="IDLE_CONNS=\"$IDLE_CONNS\" "
[[ $SIZE_CONNS == 10 ]] || cmd+="SIZE_CONNS=$SIZE_CONNS "
[[ $WRK_THREADS == 1 ]] || cmd+="WRK_THREADS=$WRK_THREADS "
[[ $SWEEPS == "connections size memory" ]] || cmd+="SWEEPS=\"$SWEEPS\" "
[[ -z ${SWEEP_PEERS:-} ]] || cmd+="SWEEP_PEERS=\"$SWEEP_PEERS\" "
cmd+="make bench-sweep"

versions=()
for tgt in "${TARGETS[@]}"; do
    versions+=("$tgt=$(peer_version "$tgt" 2>/dev/null | head -n 1 || echo unknown)")
done

mkdir -p "$(dirname "$OUT_MD")" "$OUT_SVG_DIR"
python3 "$BENCH_DIR/sweep_report.py" table "$RESULTS" "$NOTES" \
    --out-md "$OUT_MD" --out-svg-dir "$OUT_SVG_DIR" --chart-script "$BENCH_DIR/sweep_chart.gp" \
    --targets "${TARGETS[*]}" --sweeps "$SWEEPS" --conns "$CONNS" --idle-conns "$IDLE_CONNS" \
    --sizes "$(for s in $SIZES; do bytes_of "$s"; done | tr '\n' ' ')" --size-conns "$SIZE_CONNS" \
    --command "$cmd" --rounds "$ROUNDS" --duration "$DURATION" --wrk-threads "$WRK_THREADS" \
    --nofile "$NOFILE" --started "$STARTED_AT" --elapsed "$SECONDS" \
    --load-start "$LOAD_START" --load-end "$LOAD_END" \
    --versions "$(printf '%s\n' "${versions[@]}")" --server-bin "${SERVER_BIN#"$ROOT_DIR"/}"
