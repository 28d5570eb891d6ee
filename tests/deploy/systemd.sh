#!/usr/bin/env bash
# The Debian package as an operator meets it: a root of this machine's Debian release (the one
# the package was built on) with systemd (debootstrap), booted in a container of its own
# (systemd-nspawn, with a network of its own), the package installed there with dpkg and the
# service enabled and started with systemctl. Then: the page on IPv4 and IPv6 at port 80, an
# edit served at once, the server under its whole sandbox (a user made up for the run,
# CAP_NET_BIND_SERVICE alone, no new privileges, a system call filter, a read-only file
# system), back after a crash, and the exposure systemd-analyze security gives the running
# unit. The root is made once, by systemd.sh --make-root, and kept in SYSTEMD_ROOT_CACHE (one
# folder a release: run.sh names it by codename); each run boots a copy.
# Usage: systemd.sh [--make-root]. Environment: DEB, SYSTEMD_ROOT_CACHE.

source "$(dirname "$0")/lib.sh"

cache=$SYSTEMD_ROOT_CACHE
# The release the package was built on, the one it can be installed on.
release=$(os_release VERSION_CODENAME)
[[ -n $release ]] || { fail "/etc/os-release names this machine's Debian release"; finish; }
root_name="a $(debian_name "$release") root with systemd"
# With --make-root, only the root: debootstrap needs the network that the check itself, in a
# namespace of its own, lacks.
if [[ ${1:-} == --make-root ]]; then
    if [[ -e $cache/.complete ]]; then
        ok "$root_name, made before ($cache)"
        finish
    fi
    mirror=$(debian_mirror)
    rm -rf "$cache"
    if debootstrap --variant=minbase --include=systemd,systemd-sysv "$release" "$cache" \
        "$mirror" >"$scratch/debootstrap.log" 2>&1; then
        touch "$cache/.complete"
        ok "debootstrap makes $root_name from $mirror ($cache)"
    else
        tail -n 20 "$scratch/debootstrap.log" | sed 's/^/    /'
        rm -rf "$cache"
        fail "debootstrap makes $root_name from $mirror"
    fi
    finish
fi
if [[ ! -e $cache/.complete ]]; then
    fail "$root_name is there (made by systemd.sh --make-root, see above)"
    finish
fi

root=$scratch/root
cp -a "$cache" "$root"
cp "$DEB" "$root/root/pageserver.deb"

systemd-nspawn --quiet --boot --directory="$root" --private-network --register=no --keep-unit \
    --console=passive >"$scratch/boot.log" 2>&1 &
nspawn=$!
# An orderly shutdown: systemd-nspawn passes SIGTERM on as a power-off; a container that has
# not ended after 20 s is killed.
cleanup() {
    local i
    kill -TERM "$nspawn" 2>/dev/null
    for ((i = 0; i < 200; i++)); do
        kill -0 "$nspawn" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$nspawn" 2>/dev/null
    wait "$nspawn" 2>/dev/null
    rm -rf "$scratch"
}
# The container's init: the child of systemd-nspawn once it runs systemd. `inside` runs a
# command in all its namespaces and in its root, which need not be the root of its mount
# namespace (systemd-nspawn may move the root there instead of switching to it).
init=""
for ((i = 0; i < 100; i++)); do
    init=$(ps -o pid=,comm= --ppid "$nspawn" | awk '$2 == "systemd" { print $1; exit }')
    [[ -n $init ]] && break
    sleep 0.1
done
if [[ -z $init ]]; then
    tail -n 20 "$scratch/boot.log" | sed 's/^/    /'
    fail "systemd-nspawn starts systemd in the root"
    finish
fi
inside() { nsenter --target "$init" --all --root --wd -- "$@"; }
# inside_quietly COMMAND...: inside, its output shown only when it fails.
inside_quietly() {
    inside "$@" >"$scratch/inside.log" 2>&1 || { sed 's/^/    /' "$scratch/inside.log"; return 1; }
}
# on_its_network COMMAND...: a command of this machine's, on the container's network.
on_its_network() { nsenter --target "$init" --net -- "$@"; }

# systemctl reaches systemd once its socket exists, and then waits for the boot to end.
for ((i = 0; i < 300; i++)); do
    inside test -S /run/systemd/private 2>/dev/null && break
    sleep 0.1
done
booted=$(inside timeout 60 systemctl is-system-running --wait 2>/dev/null)
if [[ $booted != running && $booted != degraded ]]; then
    tail -n 20 "$scratch/boot.log" | sed 's/^/    /'
    fail "the root boots with systemd (state: ${booted:-none})"
    finish
fi
ok "the root boots with systemd ($booted)"

check "dpkg -i installs the package there" inside_quietly dpkg -i /root/pageserver.deb
check "the service is installed but not enabled" \
    test "$(inside systemctl is-enabled pageserver 2>/dev/null)" = disabled
check "systemctl enable --now pageserver starts it" \
    inside_quietly systemctl enable --now pageserver

# main_pid: the server's process id inside the container, 0 while it is not running.
main_pid() { inside systemctl show --property MainPID --value pageserver; }
serving() {
    local i
    for ((i = 0; i < 100; i++)); do
        if on_its_network bash -c '(exec 3<>/dev/tcp/127.0.0.1/80)' 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    return 1
}
page_is() {
    local url=$1 expected=$2
    status=$(on_its_network curl -sS --max-time 5 -o "$scratch/body" -w '%{http_code}' "$url" \
        2>&1)
    status_is 200 && body_is "$expected"
}
if serving; then
    for host in 127.0.0.1 '[::1]'; do
        check "GET http://$host/ gives 200 and the sample page" page_is "http://$host/" "$SAMPLE_PAGE"
    done
    echo '<!DOCTYPE html><title>edited in the container</title>' >"$scratch/edited.html"
    cp "$scratch/edited.html" "$root/etc/pageserver/index.html"
    check "an edit to /etc/pageserver/index.html is served at once" \
        page_is http://127.0.0.1/ "$scratch/edited.html"

    pid=$(main_pid)
    inside cat "/proc/$pid/status" >"$scratch/status"
    uid=$(awk '/^Uid:/ { print $2 }' "$scratch/status")
    echo "    the server runs as uid $uid; $(grep -E '^(CapEff|CapBnd|NoNewPrivs|Seccomp):' \
        "$scratch/status" | tr -s '\t ' ' ' | paste -sd ';' | sed 's/;/; /g')"
    check "as a user systemd made up for it (DynamicUser, uid 61184-65519)" \
        test "${uid:-0}" -ge 61184 -a "${uid:-0}" -le 65519
    check "holding CAP_NET_BIND_SERVICE and no other capability, now or ever" \
        eval 'grep -q "^CapEff:[[:space:]]*0000000000000400$" "$scratch/status" &&
            grep -q "^CapBnd:[[:space:]]*0000000000000400$" "$scratch/status"'
    check "with no new privileges and a system call filter" \
        eval 'grep -q "^NoNewPrivs:[[:space:]]*1$" "$scratch/status" &&
            grep -q "^Seccomp:[[:space:]]*2$" "$scratch/status"'
    check "on a read-only file system (in its view, even root cannot write /etc)" \
        bash -c "nsenter --target $init --all --root --wd -- nsenter --target $pid --mount --root -- \
            touch /etc/pageserver/probe 2>&1 | grep -q 'Read-only file system'"

    inside systemctl kill --signal=SIGSEGV pageserver
    restarted=""
    for ((i = 0; i < 100; i++)); do
        sleep 0.1
        new=$(main_pid)
        if [[ $new != 0 && $new != "$pid" ]] && serving; then
            restarted=$new
            break
        fi
    done
    check "after a crash (SIGSEGV) systemd starts it again and it serves" \
        eval '[[ -n $restarted ]] && page_is http://127.0.0.1/ "$scratch/edited.html"'

    security=$(inside systemd-analyze security --no-pager pageserver.service 2>&1 |
        sed -n 's/.*Overall exposure level for pageserver.service: //p')
    echo "    systemd-analyze security on the running unit: $security"
    check "its exposure level is at most 2.0" \
        awk -v s="${security%% *}" 'BEGIN { exit !(s != "" && s <= 2.0) }'
else
    fail "the service did not start: $(inside systemctl status --no-pager pageserver 2>&1 |
        tail -n 5)"
fi

finish
