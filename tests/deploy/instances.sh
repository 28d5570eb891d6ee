#!/usr/bin/env bash
# Two instances of the server behind haproxy, configured by the recipe, on the loopback of a
# network namespace of its own (run.sh provides it), under a bounded load of four clients
# making one request per connection. One instance is ended four seconds in. Requests are
# sorted by when they started: before the end, between the end and haproxy marking the
# instance down, and after; every one after must be answered, by the other instance.
# Environment: SERVER_BIN.

source "$(dirname "$0")/lib.sh"

# Each instance serves a page that names it.
mkdir -p "$scratch/a" "$scratch/b"
printf A >"$scratch/a/index.html"
printf B >"$scratch/b/index.html"
start_server "$scratch/a" 8888 || { fail "instance A did not start"; finish; }
pid_a=$server_pid
start_server "$scratch/b" 8889 || { fail "instance B did not start"; finish; }
pid_b=$server_pid

echo "haproxy, configured by its recipe in deploy/, before instances A (s1) and B (s2)"
prepare_haproxy
"${haproxy_command[@]}" >"$scratch/haproxy.log" 2>&1 &
started+=($!)
wait_listening 127.0.0.1 80 || { fail "haproxy did not start: $(tail -n 5 "$scratch/haproxy.log")"; finish; }
both_checked() {
    [[ $(server_stat s1 check_status) == L7OK && $(server_stat s2 check_status) == L7OK ]]
}
for ((i = 0; i < 100; i++)); do both_checked && break; sleep 0.1; done
check "both instances pass their first health check within 10 s" both_checked

# load DEADLINE_US FILE: one request at a time, on a new connection each, until the deadline
# or 2,000 requests; a line per request: start time, status, first byte of the body.
load() {
    local i start out
    for ((i = 0; i < 2000; i++)); do
        start=$(now_us)
        ((start < $1)) || break
        out=$(curl -s --max-time 5 -w ' %{http_code}' http://127.0.0.1/ 2>/dev/null)
        echo "$start ${out: -3} ${out:0:1}" >>"$2"
    done
}
load_start=$(now_us)
load_pids=()
for w in 1 2 3 4; do
    load $((load_start + 14000000)) "$scratch/load-$w" &
    started+=($!)
    load_pids+=($!)
done

sleep 4
ended_us=$(now_us)
kill -TERM "$pid_a"
wait "$pid_a" 2>/dev/null
down_us=""
for ((i = 0; i < 100; i++)); do
    if [[ $(server_stat s1 status) == DOWN* ]]; then
        down_us=$(now_us)
        break
    fi
    sleep 0.1
done
wait "${load_pids[@]}"

if [[ -z $down_us ]]; then
    fail "haproxy marks instance A down within 10 s of its end"
    finish
fi
ok "haproxy marks instance A down $(((down_us - ended_us) / 1000)) ms after its end"

# Per phase: requests, failures, answers from A, answers from B.
cat "$scratch"/load-* | awk -v ended="$ended_us" -v down="$down_us" '
    { phase = ($1 < ended) ? "before" : ($1 < down) ? "between" : "after"
      total[phase]++
      if ($2 != "200") failed[phase]++
      else if ($3 == "A" || $3 == "B") by[phase, $3]++ }
    END { for (p in total) print p, total[p], failed[p] + 0, by[p, "A"] + 0, by[p, "B"] + 0 }
' >"$scratch/phases"
declare -A total failed by_a by_b
for phase in before between after; do
    total[$phase]=0 failed[$phase]=0 by_a[$phase]=0 by_b[$phase]=0
done
while read -r phase t f a b; do
    total[$phase]=$t failed[$phase]=$f by_a[$phase]=$a by_b[$phase]=$b
done <"$scratch/phases"
for phase in before between after; do
    printf '    %-8s %5d requests, %d failed, %d answered by A, %d by B\n' "$phase" \
        "${total[$phase]}" "${failed[$phase]}" "${by_a[$phase]}" "${by_b[$phase]}"
done

check "before the end, no request failed" test "${failed[before]}" = 0
check "before the end, both instances answered" test "${by_a[before]}" -gt 0 -a "${by_b[before]}" -gt 0
check "after haproxy marked A down, at least 50 requests were made" test "${total[after]}" -ge 50
check "and none of them failed" test "${failed[after]}" = 0
check "and every one was answered by B" test "${by_b[after]}" = "${total[after]}"
check "instance B still runs" kill -0 "$pid_b"

finish
