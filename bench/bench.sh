#!/usr/bin/env bash
# The benchmark driver: this server against nginx, h2o and lighttpd (set up alike by
# bench/peers.sh), on this machine over loopback only. It measures and reports; it asserts
# nothing.
#
#   bash bench/bench.sh VERB...            run, profile and sweep, any of them, in that order
#   bash bench/bench.sh compare OLD NEW    two builds of the server on run's workloads
#
#   run      the workloads of docs/benchmark.md, every server in turn, in rotated rounds
#   profile  what one request costs each server, over keep-alive connections and over a new
#            connection per request: system calls by kind, user and kernel CPU, instructions;
#            and the system calls by kind of sending the 1 MiB page over keep-alive
#   sweep    how the cost grows with keep-alive connections, page size, idle connections and
#            the CPUs the server is given
#   compare  run's workloads for the executables OLD and NEW, alternating, judged by ministat
#
# Every figure goes to RESULTS/results.tsv (sweep, point, metric, server, round, value),
# anything odd to RESULTS/notes.tsv, the machine and settings to RESULTS/meta.tsv, the tools'
# own output to RESULTS/raw/; then bench/report.py writes the report to REPORT_DIR (and the
# README's table, when README names the file).
#
# Environment: SERVER_BIN (build/server), RESULTS (build/bench), REPORT_DIR (RESULTS), README,
# and the settings below with their defaults; ROUNDS and DURATION default to 3 and 5 in sweep.
#
# CPUs: where the process may use 4 CPUs or more (its affinity mask, as nproc counts), the
# servers run on CPUs of their own and the load generators (wrk, ab, curl, idle.py) on the rest,
# both through taskset: the server under test gets the first SERVER_CPUS of them (default half,
# rounded down, so the load generator has at least as many), each server in turn on the same
# CPUs, set up with as many workers. With fewer CPUs everything shares them all, as it must.
# WRK_THREADS defaults to one per load-generator CPU, at most 32 (1 where the CPUs are shared).
# The cpus sweep gives the server 1, 2, 4, ... CPUs (CPU_POINTS; default the powers of two up to
# half the CPUs, rounded up) and the load generator the CPUs above the largest point at every
# point, so only the server's share changes along the sweep; its wrk workloads, keep-alive and a
# new connection per request, both hold CPU_CONNS connections (on 8 server CPUs, 50 connections
# opened anew got about a third fewer requests through than 128 or 256).
SETTINGS=(ROUNDS=5 DURATION=8 WRK_THREADS= AB_REQUESTS=20000 LARGE_MIB=512 IDLE_CONNS=10000
    "CONNS=1 10 100 1000 10000" "SIZES=1k 4k 16k 64k 256k 1m 4m 16m 64m" SIZE_CONNS=10
    "IDLE_STEPS=1 10 100 1000 10000" "SWEEPS=connections size memory cpus" PROFILE_REQUESTS=50000
    STRACE_REQUESTS=20000 STRACE_MIB_REQUESTS=1000 CALLGRIND_REQUESTS=20000 PROFILE_CONC=10
    PROFILE_REPEAT=2 SERVER_CPUS= CPU_POINTS= CPU_CONNS=256 CLOSE_CONNS=50)

set -euo pipefail
B=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$B/.." && pwd)
PY=/usr/bin/python3 # Debian's, which has matplotlib for the charts
die() { echo "bench: $*" >&2; exit 2; }
log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

VERBS=()
while [[ $# -gt 0 && $1 =~ ^(run|profile|sweep|compare)$ ]]; do VERBS+=("$1"); shift; done
if [[ ${VERBS[*]:-} == compare ]]; then
    [[ $# -eq 2 && -x $1 && -x $2 ]] || die "compare needs two server executables, OLD and NEW"
    OLD=$(realpath "$1") NEW=$(realpath "$2")
elif [[ ${#VERBS[@]} -eq 0 || $# -gt 0 || " ${VERBS[*]} " == *" compare "* ]]; then
    die "usage: bench.sh run|profile|sweep...  or  bench.sh compare OLD NEW"
fi
COMMAND="" SW=all
SWEEP_ROUNDS=${ROUNDS:-3} SWEEP_DURATION=${DURATION:-5}
for d in "${SETTINGS[@]}"; do
    v=${d%%=*}
    if [[ -z ${!v:-} ]]; then printf -v "$v" %s "${d#*=}"
    elif [[ ${!v} == *" "* ]]; then COMMAND+="$v=\"${!v}\" "
    else COMMAND+="$v=${!v} "; fi
    for x in ${!v}; do
        case $v in
            SIZES) [[ $x =~ ^[1-9][0-9]*[km]?$ ]] || die "SIZES look like 4k or 1m, not '$x'" ;;
            SWEEPS) [[ $x =~ ^(connections|size|memory|cpus)$ ]] || die "no sweep '$x'" ;;
            *) [[ $x =~ ^[1-9][0-9]*$ ]] || die "$v must be positive integers, not '$x'" ;;
        esac
    done
done
COMMAND+=${BENCH_COMMAND:-"bash bench/bench.sh ${VERBS[*]}${OLD:+ $1 $2}"}
SERVER_BIN=${SERVER_BIN:-$ROOT/build/server}
R=${RESULTS:-$ROOT/build/bench}
for tool in wrk ab curl strace valgrind ministat taskset nginx h2o lighttpd; do
    command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || die "$tool is missing (make bench-deps installs it)"
done
$PY -c 'import matplotlib' 2>/dev/null || die "$PY has no matplotlib (make bench-deps installs it)"
[[ -n ${OLD:-} || -x $SERVER_BIN ]] || die "$SERVER_BIN is missing; build it first (make bench does)"

# shellcheck source=bench/peers.sh
source "$B/peers.sh"
T=$(mktemp -d /tmp/pagebench.XXXXXX)
cleanup() {
    local status=$? left
    trap - EXIT INT TERM
    peer_stop_all
    left=$(jobs -p)
    [[ -z $left ]] || kill $left 2>/dev/null || true
    rm -rf "$T"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# 10,000 connections need as many descriptors on both ends.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
export PEER_NOFILE
PEER_NOFILE=$(ulimit -n)
CLK=$(getconf CLK_TCK)

# ---------------------------------------------------------------- CPUs
read -ra ALLOWED < <($PY -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
NCPU=${#ALLOWED[@]}
PINNED=$((NCPU >= 4))
cpu_set() { # from count: the allowed CPUs from index FROM on, COUNT of them, as taskset takes
    # them, runs of consecutive numbers written as ranges ("0-3,8")
    local i b out=""
    for ((i = $1; i < $1 + $2; i = b + 1)); do
        b=$i
        while ((b + 1 < $1 + $2 && ALLOWED[b + 1] == ALLOWED[b] + 1)); do b=$((b + 1)); done
        out+=${out:+,}${ALLOWED[$i]}
        if ((b > i)); then out+=-${ALLOWED[$b]}; fi
    done
    echo "$out"
}
allocate() { # server-count load-from: the server on the first SERVER-COUNT allowed CPUs, the
    # load generators on those from index LOAD-FROM on; shared by all where they cannot be apart
    if ((PINNED)); then
        NSRV=$1 NLOAD=$((NCPU - $2))
        SRV_PIN=$(cpu_set 0 "$1") LOAD_PIN=$(cpu_set "$2" "$NLOAD")
        CLIENT_PIN="taskset -c $LOAD_PIN"
        THREADS=${WRK_THREADS:-$((NLOAD < 32 ? NLOAD : 32))}
    else
        NSRV=$NCPU NLOAD=$NCPU SRV_PIN="" LOAD_PIN="" CLIENT_PIN="" THREADS=${WRK_THREADS:-1}
    fi
}
if ((PINNED)); then
    SERVER_CPUS=${SERVER_CPUS:-$((NCPU / 2))}
    ((SERVER_CPUS < NCPU)) || die "SERVER_CPUS=$SERVER_CPUS leaves none of the $NCPU CPUs to the load generator"
    if [[ -z $CPU_POINTS ]]; then
        for ((p = 1; p <= (NCPU + 1) / 2; p *= 2)); do CPU_POINTS+=${CPU_POINTS:+ }$p; done
    fi
    for p in $CPU_POINTS; do
        ((p < NCPU)) || die "CPU_POINTS: $p leaves none of the $NCPU CPUs to the load generator"
    done
    CPU_MAX=$(tr ' ' '\n' <<<"$CPU_POINTS" | sort -n | tail -n 1)
else
    SERVER_CPUS=$NCPU CPU_POINTS="" CPU_MAX=0
fi
allocate "$SERVER_CPUS" "$SERVER_CPUS"
mkdir -p "$R/raw" "$T/pages"
rm -f "$R"/raw/*
: >"$R/results.tsv"
: >"$R/notes.tsv"
: >"$R/meta.tsv"
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$R/results.tsv"; } # sweep point metric server round value
note() { printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$(tr -s '\t\n ' ' ' <<<"$5" | cut -c1-300)" >>"$R/notes.tsv"; }
meta() { printf '%s\t%s\n' "$1" "$2" >>"$R/meta.tsv"; }

# ---------------------------------------------------------------- pages and servers
use_page() { # bytes: every server's index.html is an HTML page of that size from now on
    local f=$T/pages/$1.html s fill head='<!doctype html>
<html><head><meta charset="utf-8"><title>bench</title></head><body>
<p>' tail='</p>
</body></html>
'
    fill=$(($1 - ${#head} - ${#tail}))
    if [[ -f $f ]]; then :
    elif ((fill < 0)); then head -c "$1" /dev/zero | tr '\0' x >"$f"
    else { printf %s "$head"; head -c "$fill" /dev/zero | tr '\0' x; printf %s "$tail"; } >"$f"; fi
    for s in "${TARGETS[@]}"; do ln -f "$f" "$T/www/$s/index.html"; done
    PAGE=$1
}

declare -A RESP=() BINS=()
setup() { # [1]: every target on a free port with folders of its own (1: one process, one thread)
    local s port ports=" " one=${1:-0}
    for s in "${TARGETS[@]}"; do
        port=$(peer_free_port)
        while [[ $ports == *" $port "* ]]; do port=$(peer_free_port); done
        ports+="$port "
        mkdir -p "$T/www/$s"
        SERVER_BIN=${BINS[$s]:-$SERVER_BIN} PEER_SINGLE=$one PEER_WORKERS=$((one ? 1 : NSRV)) \
            peer_setup "$s" "$port" "$T/run/$s" "$T/www/$s" || die "setting up $s failed"
    done
}
url() { echo "http://127.0.0.1:$(peer_port "$1")/"; }
launch() { # server [wrapper...]: peer_start, on the servers' CPUs unless a wrapper is given
    local s=$1
    shift
    if (($# == 0)) && [[ -n $SRV_PIN ]]; then set -- taskset -c "$SRV_PIN"; fi
    peer_start "$s" "$@"
}
start() { # server [wrapper...]: (re)started and serving the current page whole, else a note and 1
    local s=$1 got code size head
    shift
    peer_stop "$s"
    if launch "$s" "$@" >>"$T/run/$s.log" 2>&1; then
        # The request wrk sends (no User-Agent, no Accept), so the head is the one wrk gets.
        got=$(curl -s -o /dev/null --max-time 120 -H 'User-Agent:' -H 'Accept:' \
            -w '%{http_code} %{size_download} %{size_header}' "$(url "$s")" || true)
        read -r code size head <<<"$got"
        [[ ${code:-} == 200 && ${size:-} == "$PAGE" ]] && { RESP[$s]=$((size + head)); return 0; }
        echo "serves status ${code:-none} with ${size:-0} bytes, not 200 with $PAGE" >>"$T/run/$s.log"
    fi
    note "$SW" - "$s" - "did not start or did not serve the page: $(tail -n 2 "$T/run/$s.log")"
    peer_stop "$s"
    return 1
}
start_all() { local s; for s in "${TARGETS[@]}"; do start "$s" || true; done; }
alive() { # server: all its processes are there
    local p pids
    pids=$(peer_pids "$1")
    [[ -n $pids ]] || return 1
    for p in $pids; do kill -0 "$p" 2>/dev/null || return 1; done
}
ticks() { # server: "user system" clock ticks of its processes, summed
    local p u=0 k=0 f
    for p in $(peer_pids "$1"); do
        read -ra f < <(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null) && [[ ${#f[@]} -gt 12 ]] || return 1
        u=$((u + f[11])) k=$((k + f[12]))
    done
    echo "$u $k"
}
exited() { # sweep point server round: notes that a process of the server exited during the
    # run, with the main one's exit status (128 + N for signal N) where it is the one gone, and
    # the last lines the server logged. Not in a subshell: only this shell can wait for it.
    local pid=${PEER_PID[$3]:-} st=0 why=""
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid" 2>/dev/null || st=$?
        why="exit status $st; "
    fi
    why+="logged: $(tail -q -n 2 "$T/run/$3/stderr" "$T/run/$3/error.log" 2>/dev/null | tr -s '\n' ' ' || true)"
    note "$1" "$2" "$3" "$4" "not counted: a server process exited during the run: $why"
}
spent() { # "user system" before, after: the ticks between, nothing when either is missing
    local a b c d
    [[ -n $1 && -n $2 ]] || return 0
    read -r a b <<<"$1"
    read -r c d <<<"$2"
    echo $((c + d - a - b))
}
mem() { # VmRSS|VmHWM server: bytes, summed over its processes
    local p v sum=0
    for p in $(peer_pids "$2"); do
        v=$(awk -v f="$1:" '$1 == f {print $2}' "/proc/$p/status" 2>/dev/null) || true
        sum=$((sum + ${v:-0} * 1024))
    done
    echo "$sum"
}
in_turn() { # shift round what command...: command... SERVER ROUND for every target in turn,
    # the order rotated by round + shift, so none is always first or last
    local k=$1 r=$2 what=$3 i s n=${#TARGETS[@]}
    shift 3
    for ((i = 0; i < n; i++)); do
        s=${TARGETS[$(((i + r - 1 + k) % n))]}
        log "$what, round $r: $s"
        "$@" "$s" "$r"
    done
}
in_rounds() { # shift what command...: ROUNDS rounds of in_turn
    local k=$1 what=$2 r
    shift 2
    for r in $(seq "$ROUNDS"); do in_turn "$k" "$r" "$what" "$@"; done
}

# ---------------------------------------------------------------- one measurement each
client_cpu() { # file: the user + system seconds bash's time wrote there (TIMEFORMAT='%U %S')
    awk 'NF == 2 {print $1 + $2; exit}' "$1" 2>/dev/null
}

wrk_run() { # sweep point conns server round; with WRK_CLOSE=1 every request asks the server to
    # close the connection after the response, and wrk opens a new one for the next
    local sw=$1 pt=$2 c=$3 s=$4 r=$5 st=0 t0 t1 out=$R/raw/$1-$2-$4-$5.wrk close=${WRK_CLOSE:-0} TIMEFORMAT='%U %S'
    local -a head=()
    ((close)) && head=(-H "Connection: close")
    if ! alive "$s" && ! SW=$sw start "$s"; then note "$sw" "$pt" "$s" "$r" "not measured"; return 0; fi
    : >"$T/wrk.line"
    t0=$(ticks "$s") || t0=""
    # shellcheck disable=SC2086
    { time WRK_LINE=$T/wrk.line $CLIENT_PIN timeout $((DURATION + 90)) wrk -t$((c < THREADS ? c : THREADS)) -c"$c" \
        -d"${DURATION}s" --timeout 10s "${head[@]}" -s "$B/done.lua" "$(url "$s")" >"$out" 2>&1 || st=$?; } 2>"$T/wrk.time"
    t1=$(ticks "$s") || t1=""
    ((st == 0)) || note "$sw" "$pt" "$s" "$r" "wrk exit status $st: $(tail -n 2 "$out")"
    # Figures of a server that lost a process part-way are of no server as set up: not counted.
    if [[ -z $t0 || -z $t1 ]]; then exited "$sw" "$pt" "$s" "$r"; return 0; fi
    # Responses are counted by the bytes read: when wrk stops it drops those still arriving,
    # up to one per connection, much of a run of large pages; so they count for what arrived.
    # Not so over new connections: their heads are longer than the one measured, and a
    # connection wrk had to reopen is one request not made, not a connection fewer.
    awk -F'\t' -v OFS='\t' -v sw="$sw" -v pt="$pt" -v s="$s" -v r="$r" -v c="$c" -v resp="${RESP[$s]:-0}" \
        -v page="$PAGE" -v cpu="$(spent "$t0" "$t1")" -v clk="$CLK" -v res="$R/results.tsv" -v notes="$R/notes.tsv" \
        -v reopen="$close" -v gen="$(client_cpu "$T/wrk.time")" '
        function no(text) { print sw, pt, s, r, text >> notes }
        END { if (NR == 0) no("no result") }
        {
            n = $1; sec = $2 / 1e6
            if (n == 0) { no("no request completed"); exit }
            if ($4 > 0 && !reopen) { no("not counted: wrk could not open all " c " connections (" $4 " connect errors)"); exit }
            if ($7 > 0) { no("not counted: " $7 " of " n " responses were not 2xx or 3xx"); exit }
            if ($5 + $6 + $8 > 0 || $4 > 0) no("wrk errors: connect " $4 ", read " $5 ", write " $6 ", timeout " $8)
            if (reopen) {}
            else if (resp > 0 && $3 / resp >= n) n = $3 / resp
            else no("responses counted as wrk completed them: " $3 " bytes read, " n " responses of " resp)
            print sw, pt, "rps", s, r, n / sec >> res
            print sw, pt, "mbps", s, r, n * page / sec / 1e6 >> res
            print sw, pt, "p50_ms", s, r, $9 / 1000 >> res
            print sw, pt, "p99_ms", s, r, $10 / 1000 >> res
            print sw, pt, "p999_ms", s, r, $11 / 1000 >> res
            if (cpu > 0) print sw, pt, "cpu_us", s, r, cpu * 1e6 / clk / n >> res
            if (cpu > 0) print sw, pt, "per_cpu_ms", s, r, n / (cpu * 1000 / clk) >> res
            # How many CPUs each side kept busy on average: near its share, that side was the limit.
            if (cpu > 0) print sw, pt, "server_busy", s, r, cpu / clk / sec >> res
            if (gen != "") print sw, pt, "client_busy", s, r, gen / sec >> res
        }' "$T/wrk.line"
}

ab_go() { # out requests conns [-k]: ab against $URL; 0 when every request came back 200
    local out=$1 n=$2 c=$3 k=${4:-}
    # shellcheck disable=SC2086
    ${PIN_CLIENT:-$CLIENT_PIN} timeout 900 ab -q -n "$n" -c "$c" -s 30 $k ${AB_G:+-g "$AB_G"} "$URL" >"$out" 2>&1 || return 1
    grep -q "^Complete requests: *$n\$" "$out" && grep -q '^Failed requests: *0$' "$out" &&
        ! grep -q '^Non-2xx' "$out" && { [[ -z $k ]] || grep -q "^Keep-Alive requests: *$n\$" "$out"; }
}

newconn_run() { # sweep point server round: ab -c50, a new connection per request
    local sw=$1 pt=$2 s=$3 r=$4 t0 t1 out=$R/raw/$1-$2-$3-$4.ab TIMEFORMAT='%U %S'
    if ! alive "$s" && ! SW=$sw start "$s"; then note "$sw" "$pt" "$s" "$r" "not measured"; return 0; fi
    t0=$(ticks "$s") || t0=""
    { time AB_G=$T/ab.tsv URL=$(url "$s") ab_go "$out" "$AB_REQUESTS" 50 ||
        note "$sw" "$pt" "$s" "$r" "ab did not complete cleanly: $(grep -E '^(Complete|Failed|Non-2xx)' "$out")"; } 2>"$T/ab.time"
    t1=$(ticks "$s") || t1=""
    # Figures of a server that lost a process part-way are of no server as set up: not counted.
    if [[ -z $t0 || -z $t1 ]]; then exited "$sw" "$pt" "$s" "$r"; return 0; fi
    # ab -g: a line per request, its total time (whole ms) in the fifth column.
    { tail -n +2 "$T/ab.tsv" | cut -f5 | sort -n; echo "cpu $(spent "$t0" "$t1")"; echo "gen $(client_cpu "$T/ab.time")"; cat "$out"; } |
        awk -v OFS='\t' -v p="$sw	$pt" -v s="$s" -v r="$r" -v n="$AB_REQUESTS" -v clk="$CLK" '
        function at(q, name, i) { i = N * q; i = (i == int(i)) ? i : int(i) + 1; print p, name, s, r, t[i] }
        /^[0-9]+$/ { t[++N] = $1 }
        /^cpu [0-9]+$/ && $2 > 0 { print p, "per_cpu_ms", s, r, n / ($2 * 1000 / clk); cpu = $2 / clk }
        /^gen [0-9.]+$/ { gen = $2 }
        /^Time taken for tests:/ { sec = $5 }
        /^Requests per second:/ { print p, "rps", s, r, $4 }
        END {
            if (N) { at(0.5, "p50_ms"); at(0.99, "p99_ms"); at(0.999, "p999_ms") }
            if (sec > 0 && cpu > 0) print p, "server_busy", s, r, cpu / sec
            if (sec > 0 && gen != "") print p, "client_busy", s, r, gen / sec
        }' >>"$R/results.tsv"
}

large_run() { # sweep server round: the large page once with curl from fresh processes, so
    # VmHWM is this download's peak
    local sw=$1 s=$2 r=$3 base hwm got code speed size
    SW=$sw start "$s" || return 0
    base=$(mem VmRSS "$s")
    got=$($CLIENT_PIN timeout 300 curl -s -o /dev/null --max-time 240 -w '%{http_code} %{speed_download} %{size_download}' "$(url "$s")" || true)
    hwm=$(mem VmHWM "$s")
    read -r code speed size <<<"$got"
    [[ ${code:-} == 200 && ${size:-} == "$PAGE" ]] ||
        { note "$sw" large "$s" "$r" "curl: status ${code:-none}, ${size:-0} of $PAGE bytes"; return 0; }
    row "$sw" large mbps "$s" "$r" "$(awk -v b="$speed" 'BEGIN {print b / 1e6}')"
    row "$sw" large rss_peak "$s" "$r" "$hwm"
    row "$sw" large rss_rise "$s" "$r" "$((hwm - base))"
}

idle_run() { # sweep steps point server round: fresh processes, one request, then bench/idle.py
    local sw=$1 pt=${3:--} s=$4 r=$5 fresh st=0
    peer_stop "$s"
    # The start: it has answered only the HEAD that tells it is up.
    launch "$s" >>"$T/run/$s.log" 2>&1 || { note "$sw" "$pt" "$s" "$r" "not measured: did not start"; return 0; }
    fresh=$(mem VmRSS "$s")
    [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 60 "$(url "$s")") == 200 ]] ||
        note "$sw" "$pt" "$s" "$r" "the request before the idle connections was not answered 200"
    $CLIENT_PIN timeout 300 $PY "$B/idle.py" --port "$(peer_port "$s")" --pids "$(peer_pids "$s" | tr ' ' ,)" \
        --steps "$2" --out "$R" --tag "$sw,$s,$r" ${3:+--point "$3"} --fresh "$fresh" 2>>"$R/raw/idle.err" || st=$?
    ((st == 0)) || note "$sw" "$pt" "$s" "$r" "idle client exit status $st: $(tail -n 1 "$R/raw/idle.err")"
    alive "$s" || note "$sw" "$pt" "$s" "$r" "a server process was gone after the idle connections"
}

warm_up() { # seconds conns: wrk against every target, not counted
    local s
    # shellcheck disable=SC2086
    for s in "${TARGETS[@]}"; do
        $CLIENT_PIN timeout 60 wrk -t$(($2 < THREADS ? $2 : THREADS)) -c"$2" -d"$1s" "$(url "$s")" >/dev/null 2>&1 || true
    done
}

# ---------------------------------------------------------------- the verbs
workloads() { # sweep
    local sw=$1 s c
    SW=$sw
    use_page 4096
    start_all
    for s in "${TARGETS[@]}"; do peer_check "$s" 2>>"$T/check.log" || note "$sw" - "$s" - "$(tail -n 1 "$T/check.log")"; done
    log "warm-up: 2 s of wrk -c50 each"
    warm_up 2 50
    for c in 50 256 1; do in_rounds 0 "keep-alive -c$c" wrk_run "$sw" "ka$c" "$c"; done
    in_rounds 0 "new connection per request" newconn_run "$sw" newconn
    WRK_CLOSE=1 in_rounds 0 "new connection per request, wrk -c$CLOSE_CONNS" wrk_run "$sw" "close$CLOSE_CONNS" "$CLOSE_CONNS"
    use_page $((1 << 20))
    start_all # fresh processes, so none serves a copy of the last page
    in_rounds 0 "1 MiB page -c10" wrk_run "$sw" 1mib 10
    use_page $((LARGE_MIB << 20))
    in_rounds 0 "$LARGE_MIB MiB page" large_run "$sw"
    use_page 4096
    in_rounds 0 "$IDLE_CONNS idle connections" idle_run "$sw" "$IDLE_CONNS" idle
    peer_stop_all
}

profile_ab() { # mode server what requests conns: ab over keep-alive or new connections as mode says
    local k
    k=$([[ $1 == newconn ]] || echo -k)
    URL=$(url "$2") ab_go "$R/raw/profile-$1-$2-$3.ab" "$4" "$5" $k || note profile "$1" "$2" - "the $3 load did not complete cleanly"
}

profile_load() { # mode server: CPU time and system calls per request
    local mode=$1 s=$2 t0 t1 u0 u1 k0 k1
    start "$s" || return 0
    profile_ab "$mode" "$s" warm-up 2000 "$PROFILE_CONC"
    t0=$(ticks "$s") || t0=""
    profile_ab "$mode" "$s" CPU-time "$PROFILE_REQUESTS" "$PROFILE_CONC"
    t1=$(ticks "$s") || t1=""
    if [[ -n $t0 && -n $t1 ]]; then
        read -r u0 k0 <<<"$t0"
        read -r u1 k1 <<<"$t1"
        awk -v OFS='\t' -v p="profile	$mode" -v s="$s" -v u=$((u1 - u0)) -v k=$((k1 - k0)) \
            -v f="$((PROFILE_REQUESTS * CLK))e-6" 'BEGIN { print p, "cpu_user_us", s, 1, u / f
                print p, "cpu_sys_us", s, 1, k / f; print p, "cpu_us", s, 1, (u + k) / f }' >>"$R/results.tsv"
    fi
    # strace slows the server down, so it counts on a load of its own.
    profile_strace "$mode" "$s" "$STRACE_REQUESTS"
    peer_stop "$s"
}

profile_strace() { # mode server requests: strace -f -c attached to all the server's processes
    # and threads across an ab load of that many requests (over keep-alive unless mode is
    # newconn); each kind's calls ÷ the requests, and the kernel time they took (under strace)
    local mode=$1 s=$2 n=$3 st pids
    read -ra pids <<<"$(peer_pids "$s")"
    # shellcheck disable=SC2046
    strace -f -c -o "$R/raw/profile-$mode-$s.strace" $(printf -- '-p %s ' "${pids[@]}") 2>"$T/strace.err" &
    st=$!
    for _ in $(seq 100); do [[ $(grep -c attached "$T/strace.err") -ge ${#pids[@]} ]] && break; sleep 0.1; done
    sleep 0.5
    profile_ab "$mode" "$s" strace "$n" "$PROFILE_CONC"
    sleep 0.2
    kill -INT "$st" 2>/dev/null || true
    wait "$st" 2>/dev/null || true
    # % time, seconds, usecs/call, calls, [errors,] syscall
    awk -v OFS='\t' -v m="$mode" -v s="$s" -v n="$n" '$1 ~ /^[0-9.]+$/ && $4 ~ /^[0-9]+$/ && NF >= 5 {
        print "profile", m, ($NF == "total" ? "sys_total" : "sys:" $NF), s, 1, $4 / n
        if ($NF == "total") print "profile", m, "sys_time_us", s, 1, $2 * 1e6 / n }' \
        "$R/raw/profile-$mode-$s.strace" >>"$R/results.tsv"
}

profile_mib() { # server: the system calls of serving the 1 MiB page over keep-alive, by kind
    local s=$1
    start "$s" || return 0
    profile_ab 1mib "$s" warm-up 50 "$PROFILE_CONC"
    profile_strace 1mib "$s" "$STRACE_MIB_REQUESTS"
    peer_stop "$s"
}

callgrind() { # mode server round: instructions per request. One run serves CALLGRIND_REQUESTS,
    # over one connection or one each; another only starts, waits as long and stops: the
    # difference leaves start-up, shutdown and the timers of a waiting server out. The server
    # and its client share one CPU, so their turns interleave alike every time.
    local mode=$1 s=$2 r=$3 n t0 wait=0 total=()
    for n in "$CALLGRIND_REQUESTS" 0; do
        rm -f "$T/cg.out"
        start "$s" taskset -c "${ALLOWED[0]}" valgrind --tool=callgrind --collect-atstart=yes --trace-children=no \
            --callgrind-out-file="$T/cg.out" || return 0
        t0=$(date +%s.%N)
        if ((n > 0)); then
            PIN_CLIENT="taskset -c ${ALLOWED[0]}" profile_ab "$mode" "$s" callgrind "$n" 1
            wait=$(awk -v t="$t0" -v now="$(date +%s.%N)" 'BEGIN {print now - t}')
        else sleep "$wait"; fi
        peer_stop "$s"
        total+=("$(awk '/^totals:/ {print $2}' "$T/cg.out" 2>/dev/null)")
    done
    [[ -n ${total[0]} && -n ${total[1]} ]] || { note profile "$mode" "$s" "$r" "callgrind wrote no totals"; return 0; }
    row profile "$mode" ir "$s" "$r" \
        "$(awk -v a="${total[0]}" -v b="${total[1]}" -v n="$CALLGRIND_REQUESTS" 'BEGIN {print (a - b) / n}')"
}

profile() {
    local mode s r
    SW=profile
    use_page 4096
    for mode in keepalive newconn; do
        for s in "${TARGETS[@]}"; do log "profile, $mode: $s: CPU time and system calls"; profile_load "$mode" "$s"; done
    done
    # Fresh processes for the large page, so none serves a copy of the small one.
    use_page $((1 << 20))
    for s in "${TARGETS[@]}"; do log "profile, 1 MiB page: $s: system calls"; profile_mib "$s"; done
    use_page 4096
    setup 1
    for r in $(seq "$PROFILE_REPEAT"); do
        for mode in keepalive newconn; do
            for s in "${TARGETS[@]}"; do
                log "profile, $mode: $s: instructions, measurement $r of $PROFILE_REPEAT"
                PEER_START_TIMEOUT=180 callgrind "$mode" "$s" "$r"
            done
        done
    done
    setup
}

sweep() {
    local w j=0 p s
    for w in $SWEEPS; do
        SW=$w
        use_page 4096
        case $w in
            connections)
                start_all
                warm_up 2 10
                for p in $CONNS; do in_rounds $((j++)) "$p connections" wrk_run connections "$p" "$p"; done ;;
            size)
                for p in $SIZES; do
                    case $p in *k) use_page $((${p%k} << 10)) ;; *m) use_page $((${p%m} << 20)) ;; *) use_page "$p" ;; esac
                    start_all # fresh processes, so none serves a copy of the last page
                    in_rounds $((j++)) "page $p" wrk_run size "$PAGE" "$SIZE_CONNS"
                done ;;
            memory) in_rounds 0 "idle connections $IDLE_STEPS" idle_run memory "$IDLE_STEPS" "" ;;
            cpus) cpu_sweep ;;
        esac
        peer_stop_all
    done
}

cpu_sweep() { # requests/s against the CPUs the server is given: in every round each point in
    # turn (the order rotated), the servers set up for it and restarted; then at that point
    # keep-alive, new connections with wrk and with ab, every server in turn. Rounds outside,
    # points inside, so a spell of load from elsewhere on the machine falls on every point.
    local r k p n w pts
    read -ra pts <<<"$CPU_POINTS"
    n=${#pts[@]}
    if ((!PINNED)); then
        note cpus - - - "it needs 4 CPUs or more to keep the servers' and the load generator's apart, and this process may use $NCPU"
        return 0
    fi
    for r in $(seq "$ROUNDS"); do
        for ((k = 0; k < n; k++)); do
            p=${pts[$(((k + r - 1) % n))]}
            peer_stop_all
            allocate "$p" "$CPU_MAX"
            setup
            start_all
            log "server on $p CPU(s) ($SRV_PIN), load generator on $LOAD_PIN: warm-up, 1 s of wrk -c$CPU_CONNS each"
            warm_up 1 "$CPU_CONNS"
            w=$((k + r))
            in_turn "$w" "$r" "server CPUs $p, keep-alive -c$CPU_CONNS" wrk_run cpus-ka "$p" "$CPU_CONNS"
            WRK_CLOSE=1 in_turn $((w + 1)) "$r" "server CPUs $p, new connections, wrk -c$CPU_CONNS" wrk_run cpus-close "$p" "$CPU_CONNS"
            in_turn $((w + 2)) "$r" "server CPUs $p, new connections, ab -c50" newconn_run cpus-ab "$p"
        done
    done
    peer_stop_all
    allocate "$SERVER_CPUS" "$SERVER_CPUS"
    setup
}

# ---------------------------------------------------------------- the run
if [[ -n ${OLD:-} ]]; then
    TARGETS=(server-old server-new)
    BINS=([server-old]=$OLD [server-new]=$NEW)
    for s in "${TARGETS[@]}"; do meta "version.$s" "${BINS[$s]} (sha256 $(sha256sum "${BINS[$s]}" | cut -c1-12))"; done
else
    TARGETS=("${PEERS[@]}")
    for s in "${TARGETS[@]}"; do meta "version.$s" "$(peer_version "$s")"; done
fi
meta cpu "$(awk -F': *' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
meta cores "$(nproc)"
meta kernel "$(uname -sr)"
vm=$(systemd-detect-virt --vm 2>/dev/null) || vm=$(grep -q hypervisor /proc/cpuinfo && echo "a hypervisor" || echo none)
ct=$(systemd-detect-virt --container 2>/dev/null) || ct=""
meta virt "virtual machine: $vm${ct:+; container: $ct}"
meta memory "$(awk '/^MemTotal:/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
meta wrk "$(wrk -v 2>&1 | head -n 1 | cut -d' ' -f1-2)"
meta command "$COMMAND"
meta started "$(date -u '+%Y-%m-%d %H:%M UTC')"
meta load_start "$(cut -d' ' -f1-3 /proc/loadavg)"
for d in "${SETTINGS[@]}"; do v=${d%%=*}; meta "${v,,}" "${!v}"; done
meta sweep_rounds "$SWEEP_ROUNDS"
meta sweep_duration "$SWEEP_DURATION"
meta workers "$NSRV"
meta cpu_mode "$( ((PINNED)) && echo pinned || echo shared)"
meta server_cpu_set "$SRV_PIN"
meta load_cpu_set "$LOAD_PIN"
meta load_cpu_count "$NLOAD"
meta threads "$THREADS"
if ((PINNED)) && [[ " $SWEEPS " == *" cpus "* && " ${VERBS[*]} " == *" sweep "* ]]; then
    meta cpu_sweep_load_cpus "$(cpu_set "$CPU_MAX" $((NCPU - CPU_MAX)))"
    meta cpu_sweep_load_count $((NCPU - CPU_MAX))
    meta cpu_sweep_threads "${WRK_THREADS:-$(((NCPU - CPU_MAX) < 32 ? NCPU - CPU_MAX : 32))}"
fi
setup
log "servers ${TARGETS[*]}; results in $R; work folder $T"
SECONDS=0
for verb in "${VERBS[@]}"; do
    case $verb in
        run | compare) workloads "${verb/run/bench}" ;;
        profile) profile ;;
        sweep) ROUNDS=$SWEEP_ROUNDS DURATION=$SWEEP_DURATION sweep ;;
    esac
done
peer_stop_all
meta elapsed "$SECONDS"
meta load_end "$(cut -d' ' -f1-3 /proc/loadavg)"
# Anything a server logged beyond starting and stopping, as evidence of trouble.
for s in "${TARGETS[@]}"; do
    logged=$(cat "$T/run/$s/stderr" "$T/run/$s/error.log" 2>/dev/null |
        grep -viE '^\s*$|server (started|stopped)|ready to serve|raised RLIMIT_NOFILE|SIGTERM|shutting down|exiting|graceful|\[notice\]|\[INFO\]|^==[0-9]+==' |
        sed -E 's/^[0-9: /.-]+//' | sort | uniq -c | sort -rn | head -n 3 | tr -s ' \n' ' ' || true)
    [[ -z $logged ]] || note all - "$s" - "logged: $logged"
    # Kept whole, for a note's story told in two lines.
    for f in stderr error.log; do [[ ! -s $T/run/$s/$f ]] || cp "$T/run/$s/$f" "$R/raw/$s.$f"; done
done
log "measured in ${SECONDS}s; writing the report"
$PY "$B/report.py" "$R" --out "${REPORT_DIR:-$R}" ${README:+--readme "$README"}
