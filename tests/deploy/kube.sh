#!/usr/bin/env bash
# The Kubernetes manifest (deploy/kubernetes/pageserver.yaml) run with podman kube play, podman's
# own way to run a pod's manifest, with no cluster; in network and mount namespaces of this script's
# own (run.sh provides them) and a podman storage of its own, like image.sh. Two parts:
#   1. the manifest: both replicas come up under its securityContext and limits and serve the
#      ConfigMap's page; they end at once on SIGTERM (podman 5, Debian 13's, runs only one
#      replica of a Deployment and says so: there the one pod is checked);
#   2. a page update made the way the kubelet makes one, served at the next request without a
#      restart.
# Environment: IMAGE_ARCHIVE.

source "$(dirname "$0")/lib.sh"

manifest="$DEPLOY_DIR/kubernetes/pageserver.yaml"

cat <<'EOF'
    podman is no cluster, so these are not checked here:
    - the Service, and its balancing over the pods;
    - the readiness and liveness probes: the kubelet runs them; podman makes an httpGet probe a
      curl command run inside the container (this image has no curl) and runs it only from
      systemd timers;
    - the pre-stop sleep and terminationGracePeriodSeconds: podman 4.3 accepts them and ignores
      them (it stops a container after 10 s);
    - the resource requests, which only the scheduler reads;
    - on podman 5, a second replica: it runs one pod of a Deployment whatever the replicas;
    - the kubelet's own ConfigMap sync: part 2 makes its folder swap by hand.
EOF

# podman keeps its network's state in /run and /var/lib/cni: both fresh, and gone with the
# namespace; the network that kube play makes is written to a folder of the test's own.
mount -t tmpfs podman-run /run
cni_state=/var/lib/cni
made_cni_state=""
[[ -d $cni_state ]] || { mkdir -p "$cni_state" && made_cni_state=1; }
mount -t tmpfs podman-cni "$cni_state"
cleanup() {
    [[ -z ${podman:-} ]] || {
        "${podman[@]}" pod rm --force --all >/dev/null 2>&1
        "${podman[@]}" rm --force --all >/dev/null 2>&1
    }
    stop_started
    umount "$cni_state"
    [[ -z $made_cni_state ]] || rmdir "$cni_state"
    rm -rf "$scratch"
}

# kube play has no --ulimit: the limits that work on a machine without CAP_SYS_RESOURCE and
# with cgroups v1 (see image.sh) come from a containers.conf.
mkdir -p "$scratch/cni"
cat >"$scratch/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=16384:16384", "nproc=4096:4096"]

[network]
network_config_dir = "$scratch/cni"
EOF
export CONTAINERS_CONF=$scratch/containers.conf
podman=(podman --root "$scratch/storage" --runroot "$scratch/run" --storage-driver vfs
    --runtime runc)
export TMPDIR=$scratch

name=$("${podman[@]}" load -q -i "$IMAGE_ARCHIVE" 2>"$scratch/load.log" |
    sed -n 's/^Loaded image[^:]*: //p')
check "podman loads the image ($name)" test -n "$name"
[[ -n $name ]] || { cat "$scratch/load.log"; finish; }
check "the manifest runs that image" grep -qx " *image: $name" "$manifest"

# The ConfigMap's index.html: the block under "index.html: |", four spaces of indent removed.
awk '/^  index\.html: \|$/ { inside = 1; next }
    inside && /^    / { print substr($0, 5); next }
    inside && /^$/ { print ""; next }
    inside { exit }' "$manifest" >"$scratch/configmap.html"
check "the manifest's ConfigMap holds a page ($(wc -c <"$scratch/configmap.html") bytes)" \
    grep -q '</html>' "$scratch/configmap.html"

# podman 4.3 publishes every containerPort on the same port of the host (later versions do so
# only with --publish-all), so the second replica's port would clash with the first's. In
# Kubernetes the list only names the port, so the test's copy leaves it out and reaches each
# pod at its own address.
sed -e '/^          ports:$/,/^ *containerPort: 8888$/d' "$manifest" >"$scratch/pageserver.yaml"
check "the test's copy of the manifest leaves out only the ports list" \
    diff <(diff "$manifest" "$scratch/pageserver.yaml" | grep '^[<>]') - <<'EOF'
<           ports:
<             - name: http
<               containerPort: 8888
EOF

# The pods that kube play makes of the Deployment: one a replica, pageserver-pod-0 and -1, or
# pageserver-pod alone where podman runs one replica only (set by play, below).
pods=(pageserver-pod-0 pageserver-pod-1)
container_of() { echo "$1-pageserver"; }
inspect() { "${podman[@]}" inspect --format "$2" "$(container_of "$1")" 2>/dev/null; }
pid_of() { inspect "$1" '{{.State.Pid}}'; }
# each_pod FORMAT: that of every pod's server container, separated by spaces.
each_pod() {
    local pod values=()
    for pod in "${pods[@]}"; do values+=("$(inspect "$pod" "$1")"); done
    echo "${values[*]}"
}
# for_each_pod VALUE: VALUE once a pod, separated by spaces, as each_pod gives them.
for_each_pod() {
    local pod values=()
    for pod in "${pods[@]}"; do values+=("$1"); done
    echo "${values[*]}"
}
address_of() { inspect "$1" '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}'; }

# play YAML: podman kube play, its output (the health checks' complaints about systemd aside) in
# the log; then every pod running, or a note of what runs. podman 4.3 runs every replica;
# podman 5 runs one, named without a number, and says that it limits the replica count to 1.
play() {
    "${podman[@]}" kube play "$1" >"$scratch/play.log" 2>&1 ||
        { grep -v healthcheck "$scratch/play.log" | tail -n 5; return 1; }
    if grep -q 'Limiting replica count to 1' "$scratch/play.log"; then
        pods=(pageserver-pod)
    else
        pods=(pageserver-pod-0 pageserver-pod-1)
    fi
    local running
    running=$("${podman[@]}" pod ps --format '{{.Name}} {{.Status}}' | sort)
    [[ $running == "$(printf '%s Running\n' "${pods[@]}")" ]] ||
        { echo "    pods: ${running:-none}"; return 1; }
    local pod
    for pod in "${pods[@]}"; do wait_listening "$(address_of "$pod")" 8888 || return 1; done
}

# status_field PID NAME: that line of the process's status, without its name.
status_field() { awk -v name="$2:" '$1 == name { $1 = ""; print substr($0, 2) }' "/proc/$1/status"; }
# mount_options PID PATH: the options of the mount on PATH inside the process's root.
mount_options() { awk -v path="$2" '$5 == path { print $6 }' "/proc/$1/mountinfo" | tail -n 1; }
# cgroup_limits PID: the CPU quota and period, and the memory limit, of the process's control
# group (cgroup v1 where the cpu controller is mounted so, as on hybrid machines, else v2).
cgroup_limits() {
    local line path
    if line=$(grep -E '^[0-9]+:([^:]*,)?cpu(,[^:]*)?:' "/proc/$1/cgroup"); then
        path=${line#*:*:}
        echo "$(cat "/sys/fs/cgroup/cpu$path/cpu.cfs_quota_us") $(cat \
            "/sys/fs/cgroup/cpu$path/cpu.cfs_period_us")"
        line=$(grep -E '^[0-9]+:([^:]*,)?memory(,[^:]*)?:' "/proc/$1/cgroup")
        cat "/sys/fs/cgroup/memory${line#*:*:}/memory.limit_in_bytes"
    else
        line=$(grep '^0::' "/proc/$1/cgroup")
        cat "/sys/fs/cgroup${line#0::}/cpu.max" "/sys/fs/cgroup${line#0::}/memory.max"
    fi
}
is_read_only() { [[ ,$1, == *,ro,* ]]; }

# ---- 1. the manifest
# replicas: what the pods show of the manifest's two replicas.
replicas() {
    if ((${#pods[@]} == 2)); then
        echo "replicas: 2 gives two pods, both running"
    else
        echo "replicas: 2 gives one pod, running (this podman runs one replica only)"
    fi
}
if play "$scratch/pageserver.yaml"; then
    ok "podman kube play runs it: $(replicas)"
    for pod in "${pods[@]}"; do
        pid=$(pid_of "$pod")
        address=$(address_of "$pod")
        echo "    $pod: address $address, server process $pid," \
            "$(status_field "$pid" Threads) thread(s)"
        check "$pod: the server runs as user and group 65532 (real, effective, saved, file system)" \
            eval '[[ $(status_field "$pid" Uid) == "65532 65532 65532 65532" &&
                $(status_field "$pid" Gid) == "65532 65532 65532 65532" ]]'
        caps="$(status_field "$pid" CapEff)/$(status_field "$pid" CapPrm)/$(status_field "$pid" CapBnd)"
        check "$pod: no capabilities (effective, permitted, bounding: $caps), no new privileges, a seccomp filter" \
            eval '[[ $caps == 0000000000000000/0000000000000000/0000000000000000 &&
                $(status_field "$pid" NoNewPrivs) == 1 && $(status_field "$pid" Seccomp) == 2 ]]'
        root=$(mount_options "$pid" /) www=$(mount_options "$pid" /www)
        check "$pod: its root file system ($root) and /www ($www) are read-only" \
            eval 'is_read_only "$root" && is_read_only "$www"'
        { read -r quota; read -r memory; } < <(cgroup_limits "$pid")
        check "$pod: its control group has the limits: 1 CPU (quota $quota), 128 MiB ($memory bytes)" \
            eval '[[ $quota == "100000 100000" && $memory == 134217728 ]]'
        fetch "http://$address:8888/"
        check "$pod: GET / at its address gives 200 and the ConfigMap's page" \
            eval 'status_is 200 && body_is "$scratch/configmap.html"'
    done
    before=$EPOCHREALTIME
    "${podman[@]}" pod stop --time 15 "${pods[@]}" >/dev/null 2>&1
    took=$(awk -v a="$before" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
    codes=$(each_pod '{{.State.ExitCode}}')
    echo "    podman pod stop took $took s; exit statuses $codes"
    check "every server ends at once on SIGTERM (status 143), well inside the grace period" \
        eval '[[ $codes == "$(for_each_pod 143)" ]] && awk -v t="$took" "BEGIN { exit !(t < 5) }"'
else
    fail "podman kube play runs it: $(replicas)"
fi
"${podman[@]}" kube down "$scratch/pageserver.yaml" >/dev/null 2>&1

# ---- 2. a page update the way the kubelet makes one
# The kubelet writes a ConfigMap volume as a timestamped folder, a ..data link to it and a link
# per key into ..data; an update writes a new timestamped folder and renames a new link over
# ..data, so the pod sees the old page or the new one, never a mix. podman's ConfigMap volume is
# a plain folder, so here the page volume is a host folder laid out that way (a hostPath in a
# second copy of the manifest, all else as above) and the swap is done by hand.
volume="$scratch/page-volume"
mkdir -p "$volume"
# kubelet_folder PAGE: a new timestamped folder holding PAGE as index.html; prints its name.
kubelet_folder() {
    local folder
    folder=$(mktemp -d "$volume/..$(date -u +%Y_%m_%d_%H_%M_%S).XXXXXXXXX")
    chmod 0755 "$folder"
    cp "$1" "$folder/index.html"
    chmod 0644 "$folder/index.html"
    basename "$folder"
}
first=$(kubelet_folder "$scratch/configmap.html")
ln -s "$first" "$volume/..data"
ln -s ..data/index.html "$volume/index.html"

sed -e '/^          configMap:$/{N;s|.*|          hostPath:\n            path: '"$volume"'\n            type: Directory|}' \
    "$scratch/pageserver.yaml" >"$scratch/kubelet-volume.yaml"
check "the second copy has the page volume as a host folder instead, and nothing else changed" \
    diff <(diff "$scratch/pageserver.yaml" "$scratch/kubelet-volume.yaml" | grep '^[<>]') - <<EOF
<           configMap:
<             name: pageserver-page
>           hostPath:
>             path: $volume
>             type: Directory
EOF

if play "$scratch/kubelet-volume.yaml"; then
    ok "podman kube play runs the copy with the kubelet-style page folder"
    before=$(each_pod '{{.State.Pid}}')
    for pod in "${pods[@]}"; do
        fetch "http://$(address_of "$pod"):8888/"
        check "$pod: GET / gives the page that ..data points to" \
            eval 'status_is 200 && body_is "$scratch/configmap.html"'
    done

    printf '<!DOCTYPE html>\n<title>rolled out</title>\n<p>The new page.</p>\n' \
        >"$scratch/new.html"
    second=$(kubelet_folder "$scratch/new.html")
    ln -s "$second" "$volume/..data_tmp"
    mv -T "$volume/..data_tmp" "$volume/..data"
    rm -rf "${volume:?}/$first"
    echo "    ..data: $first -> $second; the old folder removed"
    for pod in "${pods[@]}"; do
        fetch "http://$(address_of "$pod"):8888/"
        check "$pod: the next request gets the new page" \
            eval 'status_is 200 && body_is "$scratch/new.html"'
    done
    after=$(each_pod '{{.State.Pid}}') restarts=$(each_pod '{{.RestartCount}}')
    check "with no restart: the same server processes ($after), restart counts $restarts" \
        eval '[[ $after == "$before" && $restarts == "$(for_each_pod 0)" ]]'
else
    fail "podman kube play runs the copy with the kubelet-style page folder"
fi
"${podman[@]}" kube down "$scratch/kubelet-volume.yaml" >/dev/null 2>&1

finish
