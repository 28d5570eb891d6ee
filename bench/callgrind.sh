#!/usr/bin/env bash
# bench/callgrind.sh SERVER [REQUESTS]: user-space instructions per request of one build of the
# server, with a 4 KiB page, keep-alive and a new connection per request. The server runs under
# callgrind and ab with ten connections beside it, both pinned to CPU 0 so that their turns
# interleave alike every time; a run of 2,000 requests is taken from one of REQUESTS + 2,000
# (default 10,000), which leaves start-up, shutdown and warming up out. The counts are the same
# on any machine for the same binary, so two builds compare across machines.
set -euo pipefail
server=$(realpath "$1")
requests=${2:-10000}
work=$(mktemp -d /tmp/pageserver-callgrind.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$server" "$work/server"
head -c 4096 /dev/zero | tr '\0' x >"$work/index.html"
port=$((20000 + RANDOM % 20000))

# instructions MODE COUNT: the total of a run that serves COUNT requests.
instructions() {
    local keep=() out="$work/cg.$1.$2"
    [[ $1 == keepalive ]] && keep=(-k)
    taskset -c 0 valgrind --tool=callgrind --callgrind-out-file="$out" "$work/server" \
        -port "$port" >/dev/null 2>&1 &
    pid=$!
    # This runs in a command substitution's subshell: a run that fails stops its own server.
    trap 'kill "$pid" 2>/dev/null || true' EXIT
    for _ in $(seq 300); do
        curl -s -o /dev/null "http://127.0.0.1:$port/" && break
        sleep 0.1
    done
    taskset -c 0 ab -q "${keep[@]}" -c 10 -n "$2" "http://127.0.0.1:$port/" >"$work/ab.log" 2>&1 ||
        { cat "$work/ab.log" >&2; exit 1; }
    grep -q '^Failed requests: *0$' "$work/ab.log" || { cat "$work/ab.log" >&2; exit 1; }
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    awk '/^totals:/ {print $2}' "$out"
}

for mode in keepalive newconn; do
    long=$(instructions "$mode" $((requests + 2000)))
    short=$(instructions "$mode" 2000)
    echo "$mode: $(((long - short) / requests)) instructions per request"
done
