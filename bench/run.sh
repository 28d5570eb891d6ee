#!/usr/bin/env bash
# Side-by-side benchmark: the page server against nginx, on this machine, over loopback only.
#
# Every workload runs in rounds, alternating the two (server, nginx, server, nginx, ...), and
# the report gives medians, min-max spreads and the server/nginx ratio. It measures and
# reports; it asserts nothing about speed. Results: the table on standard output and
# docs/benchmark.md (+ docs/benchmark.svg when gnuplot is there).
#
# Environment (all optional):
#   ROUNDS=5         rounds per workload and server
#   DURATION=8       seconds per wrk run
#   AB_REQUESTS=20000  requests per ab run (a new connection each)
#   LARGE_MIB=512    size of the large page
#   IDLE_CONNS=10000 idle keep-alive connections
#   SERVER_BIN=build/server   the server executable to measure
#   OUT_MD=docs/benchmark.md  OUT_SVG=docs/benchmark.svg
# A quick smoke run: ROUNDS=1 DURATION=2 bash bench/run.sh

set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT_DIR=$(cd "$BENCH_DIR/.." && pwd)

ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-8}
AB_REQUESTS=${AB_REQUESTS:-20000}
LARGE_MIB=${LARGE_MIB:-512}
IDLE_CONNS=${IDLE_CONNS:-10000}
SERVER_BIN=${SERVER_BIN:-$ROOT_DIR/build/server}
OUT_MD=${OUT_MD:-$ROOT_DIR/docs/benchmark.md}
OUT_SVG=${OUT_SVG:-$ROOT_DIR/docs/benchmark.svg}

for v in ROUNDS DURATION AB_REQUESTS LARGE_MIB IDLE_CONNS; do
    [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "bench: $v must be a positive integer" >&2; exit 2; }
done
for tool in wrk ab curl python3 pgrep; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (make bench installs it)" >&2; exit 2; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $NGINX ]] || { echo "bench: nginx is missing (make bench installs it)" >&2; exit 2; }
[[ -x $SERVER_BIN ]] || { echo "bench: $SERVER_BIN is missing; build it first (make bench does)" >&2; exit 2; }

# ---------------------------------------------------------------- clean-up of all we start
T=$(mktemp -d /tmp/pagebench.XXXXXX)
SPID=""   # the server
NPID=""   # the nginx master

stop_pid() { # pid: TERM, then KILL after 5 s
    local pid=$1
    [[ -n $pid ]] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    stop_pid "$SPID"
    stop_pid "$NPID"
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

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# ---------------------------------------------------------------- pages, binaries, config
mkdir -p "$T/www" "$T/raw" "$T/nginx"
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
cp "$SERVER_BIN" "$T/www/server"

SPORT=$(free_port)
NPORT=$(free_port)
while [[ $NPORT == "$SPORT" ]]; do NPORT=$(free_port); done
WORKERS=$(nproc)

cat >"$T/nginx.conf" <<EOF
# nginx as the baseline: one worker per core, keep-alive without limits, no access log,
# no open-file cache, so every request opens the file like the server does.
user root;
worker_processes $WORKERS;
worker_rlimit_nofile $NOFILE;
daemon off;
master_process on;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log warn;
events {
    worker_connections $((NOFILE < 32768 ? NOFILE : 32768));
}
http {
    types { text/html html; }
    default_type text/plain;
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    open_file_cache off;
    keepalive_requests 1000000000;
    keepalive_timeout 3600s;
    client_body_temp_path $T/nginx/client_body;
    proxy_temp_path $T/nginx/proxy;
    fastcgi_temp_path $T/nginx/fastcgi;
    uwsgi_temp_path $T/nginx/uwsgi;
    scgi_temp_path $T/nginx/scgi;
    server {
        listen 127.0.0.1:$NPORT;
        location = / {
            root $T/www;
            try_files /index.html =404;
        }
        location / {
            return 404 "404 page not found\n";
        }
    }
}
EOF
"$NGINX" -t -q -e "$T/nginx/error.log" -p "$T/nginx" -c "$T/nginx.conf"

# ---------------------------------------------------------------- starting and stopping
wait_ready() { # port pid name
    local port=$1 pid=$2 name=$3
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || { echo "bench: $name exited at start" >&2; return 1; }
        # HEAD: the page may be the large one.
        if curl -s -I -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; then return 0; fi
        sleep 0.1
    done
    echo "bench: $name did not answer on port $port" >&2
    return 1
}

start_server() {
    "$T/www/server" -port "$SPORT" >>"$T/server.out" 2>>"$T/server.err" &
    SPID=$!
    wait_ready "$SPORT" "$SPID" server
}
start_nginx() {
    "$NGINX" -e "$T/nginx/error.log" -p "$T/nginx" -c "$T/nginx.conf" >>"$T/nginx/stdout" 2>&1 &
    NPID=$!
    wait_ready "$NPORT" "$NPID" nginx
    # The workers must all be up before their memory and CPU are read.
    for _ in $(seq 50); do
        [[ $(pgrep -P "$NPID" | wc -l) -ge $WORKERS ]] && return 0
        sleep 0.1
    done
}
restart_both() {
    stop_pid "$SPID"; SPID=""
    stop_pid "$NPID"; NPID=""
    start_server
    start_nginx
}

port_of() { [[ $1 == server ]] && echo "$SPORT" || echo "$NPORT"; }
# The processes whose memory and CPU time count: the server; the nginx master and workers.
pids_of() {
    if [[ $1 == server ]]; then echo "$SPID"; else echo "$NPID" $(pgrep -P "$NPID"); fi
}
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

RESULTS="$T/results.tsv"
NOTES="$T/notes.tsv"
: >"$RESULTS"
: >"$NOTES"
record() { printf '%s\t%s\t%s\t%s\n' "$@" >>"$RESULTS"; }  # workload target round value
note() { printf '%s\t%s\t%s\t%s\n' "$@" >>"$NOTES"; }      # workload target round text

TARGETS=(server nginx)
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
log "temp folder $T; server on port $SPORT, nginx on port $NPORT; $ROUNDS rounds, ${DURATION}s per wrk run"

start_server
start_nginx

log "warm-up"
for tgt in "${TARGETS[@]}"; do
    timeout 60 wrk -t1 -c50 -d2s "http://127.0.0.1:$(port_of "$tgt")/" >/dev/null 2>&1 || true
done

for workload in "ka50 50" "ka256 256" "ka1 1"; do
    read -r w c <<<"$workload"
    for r in $(seq "$ROUNDS"); do
        for tgt in "${TARGETS[@]}"; do
            log "keep-alive -c$c round $r: $tgt"
            run_wrk "$w" "$tgt" "$r" "$c"
        done
    done
done

for r in $(seq "$ROUNDS"); do
    for tgt in "${TARGETS[@]}"; do
        log "new connection per request round $r: $tgt"
        run_ab "$tgt" "$r"
    done
done

log "large page: $LARGE_BYTES bytes"
ln -f "$T/large.html" "$T/www/index.html"
for r in $(seq "$ROUNDS"); do
    restart_both
    for tgt in "${TARGETS[@]}"; do
        log "large page round $r: $tgt"
        run_large "$tgt" "$r"
    done
done
ln -f "$T/small.html" "$T/www/index.html"

for r in $(seq "$ROUNDS"); do
    restart_both
    for tgt in "${TARGETS[@]}"; do
        # One request first, so what is measured is the cost of a connection, not of start-up.
        curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$(port_of "$tgt")/" || true
        log "idle connections round $r: $tgt"
        run_idle "$tgt" "$r"
    done
done

# Anything either server logged, as evidence of trouble.
if [[ -s $T/server.err ]]; then
    note all server - "server log: $(sort "$T/server.err" | uniq -c | sort -rn | head -n 3 | tr -s ' \n' ' ')"
fi
if [[ -s $T/nginx/error.log ]]; then
    note all nginx - "nginx error log: $(grep -v '\[notice\]' "$T/nginx/error.log" | head -n 3 | tr -s ' \n' ' ')"
fi

LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)
BUSY_END=$(busy_now)
log "measured in ${SECONDS}s; writing the report"

cmd=""
for v in ROUNDS DURATION AB_REQUESTS LARGE_MIB IDLE_CONNS; do
    case $v in
        ROUNDS) d=5 ;; DURATION) d=8 ;; AB_REQUESTS) d=20000 ;; LARGE_MIB) d=512 ;; IDLE_CONNS) d=10000 ;;
    esac
    [[ ${!v} == "$d" ]] || cmd="$cmd$v=${!v} "
done
cmd="${cmd}make bench"

mkdir -p "$(dirname "$OUT_MD")"
python3 "$BENCH_DIR/report.py" table "$RESULTS" "$NOTES" \
    --out-md "$OUT_MD" --out-svg "$OUT_SVG" --chart-script "$BENCH_DIR/chart.gp" \
    --command "$cmd" --rounds "$ROUNDS" --duration "$DURATION" --ab-requests "$AB_REQUESTS" \
    --large-bytes "$LARGE_BYTES" --idle-conns "$IDLE_CONNS" --workers "$WORKERS" --nofile "$NOFILE" \
    --started "$STARTED_AT" --elapsed "$SECONDS" --load-start "$LOAD_START" --load-end "$LOAD_END" \
    --busy-start "$BUSY_START" --busy-end "$BUSY_END" \
    --nginx-version "$("$NGINX" -v 2>&1 | sed 's/^nginx version: //')" \
    --server-commit "$(git -C "$ROOT_DIR" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$ROOT_DIR" diff --quiet HEAD -- src server.cpp CMakeLists.txt 2>/dev/null || echo ' + uncommitted changes')"
