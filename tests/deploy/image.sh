#!/usr/bin/env bash
# The container image run with podman as a user would run it, in network and mount namespaces
# of this script's own (run.sh provides them) and with a podman storage of its own, so that
# neither the machine's network (podman's bridge, its firewall rules) nor its images change:
# the page on a published loopback port, an edit through a volume served at once, a service
# name for the port with /etc/services lent to it, and a stop at once, as the first process of
# the container answers SIGTERM. Every container runs locked down: as the image's user, which is
# not root, on a read-only root without even the usual writable /tmp and /run, with no
# capability and no way to gain privileges. The server's threads, counted from here, follow the
# CPUs the container may use: its CPU quota (--cpus) and its CPU set (--cpuset-cpus).
# Environment: IMAGE_ARCHIVE.

source "$(dirname "$0")/lib.sh"

# podman keeps its network's state in /run and /var/lib/cni: both fresh, and gone with the
# namespace.
mount -t tmpfs podman-run /run
cni_state=/var/lib/cni
made_cni_state=""
[[ -d $cni_state ]] || { mkdir -p "$cni_state" && made_cni_state=1; }
mount -t tmpfs podman-cni "$cni_state"
cleanup() {
    [[ -z ${podman:-} ]] || "${podman[@]}" rm --force --all >/dev/null 2>&1
    stop_started
    umount "$cni_state"
    [[ -z $made_cni_state ]] || rmdir "$cni_state"
    rm -rf "$scratch"
}

# The runtime and limits that work on a machine without CAP_SYS_RESOURCE and with cgroups v1.
podman=(podman --root "$scratch/storage" --runroot "$scratch/run" --storage-driver vfs
    --runtime runc)
locked_down=(--read-only --read-only-tmpfs=false --cap-drop ALL --security-opt no-new-privileges)
run_flags=(--ulimit nofile=16384:16384 --ulimit nproc=4096:4096 "${locked_down[@]}")
export TMPDIR=$scratch
# podman 5 adds a warning to the output of every call where the control groups are cgroups v1;
# what the server printed is read through podman logs, so that warning is left out.
export PODMAN_IGNORE_CGROUPSV1_WARNING=1

name=$("${podman[@]}" load -q -i "$IMAGE_ARCHIVE" 2>"$scratch/load.log" |
    sed -n 's/^Loaded image[^:]*: //p')
check "podman loads the image ($name)" test -n "$name"
[[ -n $name ]] || { cat "$scratch/load.log"; finish; }
echo "    $("${podman[@]}" image inspect --format '{{.Size}} bytes, {{len .RootFS.Layers}} layer(s)' \
    "$name")"
"${podman[@]}" create -q --name listing "$name" >/dev/null &&
    "${podman[@]}" export listing | tar -tvf - | awk '$1 !~ /^d/ {
        line = $1 " " $2 " " $6; for (i = 7; i <= NF; i++) line = line " " $i; print line }' |
    sed 's| \./| |; s|^\([^ ]* [^ ]*\) /*|\1 /|' | sort >"$scratch/listing"
"${podman[@]}" rm -f listing >/dev/null 2>&1
expected=$(sort <<'EOF'
-rw-r--r-- 0/0 /pageserver/LICENSE
-rwxr-xr-x 0/0 /pageserver/server
lrwxrwxrwx 0/0 /pageserver/index.html -> /www/index.html
-rw-r--r-- 0/0 /www/index.html
EOF
)
check "it holds the server, the page and the license, and nothing else" \
    diff <(echo "$expected") "$scratch/listing"
user=$("${podman[@]}" image inspect --format '{{.Config.User}}' "$name")
echo "    its user: ${user:-none given, so root}"
check "its configured user is not root (65532:65532)" test "$user" = 65532:65532

# serve NAME HOST_PORT [PODMAN RUN ARGS...] -- [SERVER ARGS...]: a container in the background,
# its port 8888 published on 127.0.0.1:HOST_PORT.
serve() {
    local container=$1 port=$2 args=()
    shift 2
    while (($# > 0)) && [[ $1 != -- ]]; do
        args+=("$1")
        shift
    done
    shift
    "${podman[@]}" run -d --name "$container" "${run_flags[@]}" "${args[@]}" "$name" "$@" \
        >/dev/null 2>"$scratch/run.log" || { cat "$scratch/run.log"; return 1; }
    wait_listening 127.0.0.1 "$port"
}

# pid_of NAME: the process id of the container's first process, the server, seen from here.
pid_of() { "${podman[@]}" inspect --format '{{.State.Pid}}' "$1"; }

if serve page 8080 -p 127.0.0.1:8080:8888 --; then
    fetch http://127.0.0.1:8080/
    check "podman run -p 127.0.0.1:8080:8888 ${locked_down[*]} IMAGE: GET / gives 200 and the sample page" \
        eval 'status_is 200 && body_is "$SAMPLE_PAGE"'
    pid=$(pid_of page)
    cp "/proc/$pid/status" "$scratch/status" 2>/dev/null
    echo "    the server (process $pid here): $(grep -E '^(Uid|Gid|Groups|CapEff|CapPrm|NoNewPrivs):' \
        "$scratch/status" | tr -s '\t ' ' ' | paste -sd ';' | sed 's/;/; /g')"
    check "it runs as uid 65532 and gid 65532, in no other group" \
        eval 'grep -Eq "^Uid:\s+65532\s+65532\s+65532\s+65532$" "$scratch/status" &&
            grep -Eq "^Gid:\s+65532\s+65532\s+65532\s+65532$" "$scratch/status" &&
            grep -Eq "^Groups:\s*(65532\s*)?$" "$scratch/status"'
    check "holding no capability, and unable to gain any (no new privileges)" \
        eval 'grep -Eq "^CapEff:\s+0+$" "$scratch/status" &&
            grep -Eq "^CapPrm:\s+0+$" "$scratch/status" &&
            grep -Eq "^NoNewPrivs:\s+1$" "$scratch/status"'
    check "its root file system is read-only, and nothing writable is mounted in it but /dev" \
        eval 'awk "\$5 == \"/\" && \$6 !~ /(^|,)ro(,|$)/ { bad = 1 }
            \$5 !~ \"^/(dev|proc|sys)(/|$)\" && \$6 !~ /(^|,)ro(,|$)/ { bad = 1 }
            END { exit bad }" "/proc/$pid/mountinfo"'
    fetch http://127.0.0.1:8080/elsewhere
    check "another path gives 404" status_is 404
    before=$EPOCHREALTIME
    "${podman[@]}" stop --time 10 page >/dev/null 2>&1
    took=$(awk -v a="$before" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
    code=$("${podman[@]}" inspect --format '{{.State.ExitCode}}' page)
    echo "    podman stop took $took s; exit status $code"
    check "podman stop ends it with SIGTERM (status 143), not by a kill after 10 s" \
        eval '[[ $code == 143 ]] && awk -v t="$took" "BEGIN { exit !(t < 5) }"'
    check "it printed the start line and nothing else" \
        eval '[[ $("${podman[@]}" logs page 2>&1) == "Сервер запущен на порту 8888. Ожидание подключений..." ]]'
else
    fail "the image did not start"
fi

mkdir -p "$scratch/site"
cp "$SAMPLE_PAGE" "$scratch/site/index.html"
if serve site 8081 -p 127.0.0.1:8081:8888 -v "$scratch/site:/www:ro" --; then
    fetch http://127.0.0.1:8081/
    check "with -v SITE:/www:ro it serves SITE/index.html" \
        eval 'status_is 200 && body_is "$scratch/site/index.html"'
    # Replaced as an editor does it: a new file renamed over the old one.
    echo '<!DOCTYPE html><title>edited</title>' >"$scratch/edited.html"
    cp "$scratch/edited.html" "$scratch/site/index.html.new"
    mv "$scratch/site/index.html.new" "$scratch/site/index.html"
    fetch http://127.0.0.1:8081/
    check "an edit in SITE is served at once" eval 'status_is 200 && body_is "$scratch/edited.html"'
else
    fail "the image did not start with a volume"
fi

# Ports below 1024 are privileged; the container's own network lets its users have them.
if serve named 8082 -p 127.0.0.1:8082:80 -v /etc/services:/etc/services:ro \
    --sysctl net.ipv4.ip_unprivileged_port_start=80 -- -port http; then
    fetch http://127.0.0.1:8082/
    check "with /etc/services lent to it, -port http serves on port 80" status_is 200
else
    fail "-port http with /etc/services did not start"
fi

# threads NAME EXPECTED: how many threads the container's server has, once it has EXPECTED or
# after 2 s: they start right after the listening socket opens, and never end.
threads() {
    local pid count i
    pid=$(pid_of "$1")
    for ((i = 0; i < 20; i++)); do
        count=$(find "/proc/$pid/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
        ((count == $2)) && break
        sleep 0.1
    done
    echo "$count"
}
# The CPUs this script may use, which a container without limits inherits; nproc would obey
# OMP_NUM_THREADS.
cpus=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
echo "the server's threads, one event loop each, by the CPUs the container may use ($cpus here):"
((cpus > 1)) || echo "    (with one CPU here, no limit can lower the count)"
port=8083
while IFS='|' read -r limit expected; do
    read -ra limit_args <<<"$limit"
    if serve "cpus-$port" "$port" -p "127.0.0.1:$port:8888" "${limit_args[@]}" --; then
        got=$(threads "cpus-$port" "$expected")
        check "podman run ${limit:-with no CPU limit}: $expected thread(s) (it has $got)" \
            test "$got" = "$expected"
        "${podman[@]}" rm --force --time 0 "cpus-$port" >/dev/null 2>&1
    else
        fail "the image did not start with ${limit:-no CPU limit}"
    fi
    port=$((port + 1))
done <<EOF
|$cpus
--cpus 1|1
--cpuset-cpus 0|1
--cpus 0.5|1
--cpus 1.5|$((cpus < 2 ? cpus : 2))
EOF

finish
