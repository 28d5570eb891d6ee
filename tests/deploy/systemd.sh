#!/usr/bin/env bash
# The Debian package as an operator meets it: a root of this machine's Debian release (the one
# the package was built on) with systemd (debootstrap), booted in a container of its own
# (systemd-nspawn, with a network of its own), the package installed there with dpkg. Then: the
# socket listening on port 80 at once and starting the service at the first connection, the
# page on IPv4 and IPv6, an edit served at once, the server under its whole sandbox (a user
# made up for the run, no capability, no network but the handed socket, no new privileges, a
# system call filter, a read-only file system), its lines in the journal, five restarts and an
# upgrade under load that refuse no client, a crash, the exposure systemd-analyze security gives
# the running unit, the recipes' drop-in and a second instance, and the package removed and
# purged. The root is made once, by systemd.sh --make-root, and kept in SYSTEMD_ROOT_CACHE (one
# folder a release: run.sh names it by codename); each run boots a copy.
# Usage: systemd.sh [--make-root]. Environment: DEB, SYSTEMD_ROOT_CACHE.

source "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)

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

# main_pid: the server's process id inside the container, 0 while it is not running.
main_pid() { inside systemctl show --property MainPID --value pageserver.service; }
# unit_state UNIT: is-enabled and is-active, as "enabled/active".
unit_state() {
    echo "$(inside systemctl is-enabled "$1" 2>/dev/null)/$(inside systemctl is-active "$1" 2>/dev/null)"
}
state_is() {
    local state
    state=$(unit_state "$1")
    [[ $state == "$2" ]] || { echo "    $1: $state" >&2; return 1; }
}
# page_is URL EXPECTED: a GET on a new connection gives 200 and that file. A connection made
# while no server runs waits in the socket's queue, so this waits up to 10 s for one to start.
page_is() {
    local url=$1 expected=$2
    status=$(on_its_network curl -sS --max-time 10 -o "$scratch/body" -w '%{http_code}' "$url" \
        2>&1)
    status_is 200 && body_is "$expected"
}
# refused HOST PORT: connecting there is refused at once: nothing listens.
refused() {
    [[ $(on_its_network timeout 5 bash -c "(exec 3<>/dev/tcp/$1/$2) 2>&1") == *"Connection refused"* ]]
}
# listeners PORT: the inodes of the listening sockets on that port in the container's network.
listeners() {
    on_its_network ss -Hltne "sport = :$1" | grep -o 'ino:[0-9]*' | cut -d: -f2 | sort | paste -sd ' '
}
# handed PID: the inodes of the listening sockets that process holds from 3 on, those systemd
# handed it.
handed() {
    local fd
    for fd in $(inside ls "/proc/$1/fd"); do
        ((fd >= 3)) || continue
        inside readlink "/proc/$1/fd/$fd"
    done | sed -n 's/^socket:\[\([0-9]*\)\]$/\1/p' | sort -u | while read -r inode; do
        [[ " $(listeners 80) " == *" $inode "* ]] && echo "$inode"
    done | paste -sd ' '
}
journal_has() { inside journalctl --no-pager -o cat -u pageserver.service | grep -qF "$1"; }

echo "installed: the socket listens, the service waits for the first connection"
check "the socket is enabled and listening (pageserver.socket enabled/active)" \
    state_is pageserver.socket enabled/active
socket_inodes=$(listeners 80)
echo "    listening on port 80: $(on_its_network ss -Hltn 'sport = :80' | awk '{ print $4 }' |
    paste -sd ' ') (socket ${socket_inodes:-none})"
check "one socket on port 80 for IPv4 and IPv6" test -n "$socket_inodes" -a "${socket_inodes// /}" = "$socket_inodes"
check "the service is installed, neither enabled nor started (disabled/inactive)" \
    state_is pageserver.service disabled/inactive
check "the first connection starts the service, and GET http://127.0.0.1/ gives the sample page" \
    page_is http://127.0.0.1/ "$SAMPLE_PAGE"
check "the service runs then (pageserver.service disabled/active)" \
    state_is pageserver.service disabled/active
check "systemctl enable pageserver enables it at boot, its socket still enabled" \
    eval 'inside_quietly systemctl enable pageserver && state_is pageserver.service enabled/active &&
        state_is pageserver.socket enabled/active'

pid=$(main_pid)
if [[ $pid != 0 ]]; then
    check "GET http://[::1]/ gives the sample page" page_is "http://[::1]/" "$SAMPLE_PAGE"
    echo '<!DOCTYPE html><title>edited in the container</title>' >"$scratch/edited.html"
    cp "$scratch/edited.html" "$root/etc/pageserver/index.html"
    check "an edit to /etc/pageserver/index.html is served at once" \
        page_is http://127.0.0.1/ "$scratch/edited.html"
    check "the journal has its start line, naming the socket's port" \
        journal_has "Сервер запущен на порту 80. Ожидание подключений..."

    echo "the server under its sandbox"
    inside cat "/proc/$pid/status" >"$scratch/status"
    uid=$(awk '/^Uid:/ { print $2 }' "$scratch/status")
    echo "    the server runs as uid $uid; $(grep -E '^(CapEff|CapPrm|CapBnd|CapAmb|NoNewPrivs|Seccomp):' \
        "$scratch/status" | tr -s '\t ' ' ' | paste -sd ';' | sed 's/;/; /g')"
    check "as a user systemd made up for it (DynamicUser, uid 61184-65519)" \
        test "${uid:-0}" -ge 61184 -a "${uid:-0}" -le 65519
    check "holding no capability, now or ever (CapEff, CapPrm, CapAmb, CapBnd all 0)" \
        test "$(grep -cE '^Cap(Eff|Prm|Amb|Bnd):[[:space:]]*0{16}$' "$scratch/status")" = 4
    check "with no new privileges and a system call filter" \
        eval 'grep -q "^NoNewPrivs:[[:space:]]*1$" "$scratch/status" &&
            grep -q "^Seccomp:[[:space:]]*2$" "$scratch/status"'
    check "on a read-only file system (in its view, even root cannot write /etc)" \
        bash -c "nsenter --target $init --all --root --wd -- nsenter --target $pid --mount --root -- \
            touch /etc/pageserver/probe 2>&1 | grep -q 'Read-only file system'"
    # The interfaces of its network, and whether that is the container's.
    interfaces=$(inside cat "/proc/$pid/net/dev" | sed -n '3,$ s/^ *\([^:]*\):.*/\1/p' | paste -sd ' ')
    [[ $(inside readlink "/proc/$pid/ns/net") == "$(inside readlink /proc/1/ns/net)" ]] &&
        interfaces="the container's: $interfaces"
    check "in a network of its own with only a loopback (PrivateNetwork; it has: ${interfaces:-?})" \
        test "$interfaces" = lo
    # State 0A is LISTEN in /proc/net/tcp and tcp6.
    own_listeners=$(inside cat "/proc/$pid/net/tcp" "/proc/$pid/net/tcp6" | awk '$4 == "0A"' | wc -l)
    check "where it listens on nothing itself ($own_listeners listening sockets)" \
        test "$own_listeners" = 0
    check "serving the socket systemd handed it (its descriptors hold port 80's socket)" \
        test "$(handed "$pid")" = "$socket_inodes"

    # restart_phase NAME COMMAND...: a phase of the load, of at least 2.5 s (five restarts in
    # less than 10 s would reach systemd's default start limit), in which COMMAND replaces the
    # server; a line of the table below for it.
    restart_phase() {
        local name=$1 began=$SECONDS old new outcome
        shift
        echo "$name" >&"$load"
        old=$(main_pid)
        if "$@" >"$scratch/phase.log" 2>&1; then
            new=$(main_pid)
            if [[ $new == 0 || $new == "$old" ]]; then
                outcome="no new server ($old, then $new)"
            elif ! page_is http://127.0.0.1/ "$scratch/edited.html" 2>/dev/null; then
                outcome="the new server does not serve the page ($status)"
            else
                outcome="server $old, then $new, serving the page"
            fi
        else
            outcome="failed: $(tail -n 3 "$scratch/phase.log" | paste -sd ' ')"
        fi
        phase_outcomes+=("$name: $outcome")
        sleep "$(awk -v e=$((SECONDS - began)) 'BEGIN { print (e < 2.5) ? 2.5 - e : 0 }')"
    }
    phase_outcomes=()

    echo "restarts under load: 3 keep-alive clients and 3 opening a connection per request"
    # The upgrade: this package with a higher version, so that dpkg runs the upgrade paths of
    # the maintainer scripts (the old prerm, then the new postinst) as for a new release.
    upgrade_version="$(dpkg-deb -f "$DEB" Version)+1"
    dpkg-deb -R "$DEB" "$scratch/upgrade"
    sed -i "s/^Version: .*/Version: $upgrade_version/" "$scratch/upgrade/DEBIAN/control"
    dpkg-deb --build "$scratch/upgrade" "$root/root/pageserver-upgrade.deb" >/dev/null
    exec {load}> >(on_its_network /usr/bin/python3 "$here/restart_load.py" \
        "$scratch/edited.html" 127.0.0.1,::1 80 --keep-alive 3 --new-connection 3 \
        >"$scratch/load.out" 2>"$scratch/load.err")
    load_pid=$!
    sleep 2.5
    for i in 1 2 3 4 5; do
        restart_phase "restart $i" inside systemctl restart pageserver.service
    done
    restart_phase "dpkg -i $upgrade_version" inside dpkg -i /root/pageserver-upgrade.deb
    exec {load}>&-
    wait "$load_pid"
    printf '    %s\n' "${phase_outcomes[@]}"
    check "each restart and the upgrade started a new server that serves the page" \
        test "$(printf '%s\n' "${phase_outcomes[@]}" | grep -c ', serving the page$')" = 6
    check "dpkg -i upgraded the package to $upgrade_version" \
        test "$(inside dpkg-query -W -f "\${Version}" pageserver)" = "$upgrade_version"
    check "both units still enabled: the upgrade kept the administrator's choice" \
        eval 'state_is pageserver.service enabled/active && state_is pageserver.socket enabled/active'
    check "the socket is the one it was: systemd never closed it (socket $socket_inodes)" \
        test "$(listeners 80)" = "$socket_inodes"

    # The clients' figures, a line per phase: the name, a tab, then key=value pairs.
    if [[ -s $scratch/load.out ]]; then
        printf '    %-20s %8s %8s %10s %9s %8s %9s %8s\n' phase served refused cut "keep/new" \
            "1 client" "refused" slowest
        awk -F'\t' '{
            delete f; n = split($2, pairs, " ")
            for (i = 1; i <= n; i++) { split(pairs[i], kv, "="); f[kv[1]] = kv[2] }
            printf "    %-20s %8d %8d %10d %9s %8d %6d ms %5d ms\n", $1, f["served"], f["refused"],
                f["cut"], f["cut_keep_alive"] "/" f["cut_new"], f["cut_max"], f["refused_ms"],
                f["slowest_ms"]
        }' "$scratch/load.out"
        echo "    (cut: connections that ended before a whole response; 1 client: the most one"
        echo "    client saw; refused: from the first refused connection to the last)"
    else
        sed 's/^/    /' "$scratch/load.err"
    fi
    # phases_where CONDITION: the phases whose figures meet an awk condition on them (f["cut"]
    # and the like), or "no figures" where the clients left none.
    phases_where() {
        [[ -s $scratch/load.out ]] || { echo "no figures"; return; }
        awk -F'\t' '{
            delete f; n = split($2, pairs, " ")
            for (i = 1; i <= n; i++) { split(pairs[i], kv, "="); f[kv[1]] = kv[2] }
            if ('"$1"') print $1
        }' "$scratch/load.out" | paste -sd ','
    }
    none_where() {
        local phases
        phases=$(phases_where "$1")
        [[ -z $phases ]] || { echo "    in: $phases" >&2; return 1; }
    }
    check "no connection refused or failing to connect, in any phase" \
        none_where 'f["refused"] + f["unreached"] > 0'
    check "every response whole and the page; none stalled" \
        none_where 'f["wrong"] + f["stalled"] + f["failed"] > 0'
    check "no cut before the first restart" none_where '$1 == "start" && f["cut"] > 0'
    # A client holds one connection at a time, and a stopped server cuts at most that one; a
    # second cut in a phase would be a connection lost while it waited to be accepted.
    check "at each stop, at most the one connection a client had open was cut, none that waited" \
        none_where 'f["cut_max"] > 1'
    check "every phase served" none_where 'f["served"] == 0'

    echo "a crash"
    pid=$(main_pid)
    inside systemctl kill --signal=SIGSEGV pageserver
    crashed_at=$EPOCHREALTIME
    # The socket holds this connection until systemd starts the server again (RestartSec=2s).
    page_is http://127.0.0.1/ "$scratch/edited.html"
    served=$?
    waited=$(awk -v a="$crashed_at" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
    new=$(main_pid)
    check "after a crash (SIGSEGV) systemd starts it again, and a request sent meanwhile waits for it (answered after $waited s)" \
        test "$served" = 0 -a "$new" != 0 -a "$new" != "$pid"

    security=$(inside systemd-analyze security --no-pager pageserver.service 2>&1 |
        sed -n 's/.*Overall exposure level for pageserver.service: //p')
    echo "    systemd-analyze security on the running unit: $security"
    check "its exposure level is at most 1.4" \
        awk -v s="${security%% *}" 'BEGIN { exit !(s != "" && s <= 1.4) }'

    echo "the server's fatal line in the journal"
    # A limit on descriptors that leaves it too few to serve with ends it with its fatal line:
    # with its standard streams and the socket open, 8 leaves 4, and a loop with one connection
    # needs 6 (with 4, systemd cannot even set up the service's namespaces). It is not
    # restarted, so that the probe is one failure and not a loop.
    # In /run, which is the container's own memory, out of reach of the files under $root.
    probe=/run/systemd/system/pageserver.service.d/descriptor-probe.conf
    inside sh -c "mkdir -p ${probe%/*} && printf '[Service]\nLimitNOFILE=8\nRestart=no\n' >$probe"
    inside systemctl daemon-reload
    inside systemctl restart pageserver.service
    for ((i = 0; i < 50; i++)); do
        [[ $(inside systemctl is-active pageserver.service) == failed ]] && break
        sleep 0.1
    done
    check "with LimitNOFILE=8 it fails, and the journal has why" \
        eval '[[ $(inside systemctl is-active pageserver.service) == failed ]] &&
            journal_has "Ошибка запуска сервера: open file limit 8 is too low"'
    inside journalctl --no-pager -o cat -u pageserver.service | grep -F "open file limit" | tail -n 1 |
        sed 's/^/    /'
    inside rm -f "$probe"
    inside systemctl daemon-reload
    inside systemctl reset-failed pageserver.service
    check "the socket still listens, and its next connection starts the server again" \
        eval 'state_is pageserver.socket enabled/active && page_is http://127.0.0.1/ "$scratch/edited.html"'
else
    fail "the service did not start: $(inside systemctl status --no-pager pageserver 2>&1 |
        tail -n 5)"
fi

echo "the recipes' drop-in, and a second instance"
mkdir -p "$root/etc/systemd/system/pageserver.socket.d"
cp "$DEPLOY_DIR/pageserver-behind-proxy.conf" "$root/etc/systemd/system/pageserver.socket.d/"
inside systemctl daemon-reload
check "with pageserver-behind-proxy.conf, systemctl restart pageserver.socket moves it to port 8888" \
    eval 'inside_quietly systemctl restart pageserver.socket && refused 127.0.0.1 80 &&
        page_is http://127.0.0.1:8888/ "$scratch/edited.html" && page_is "http://[::1]:8888/" "$scratch/edited.html"'
# An address of the container's own that is not loopback: a connection from it reaches the
# socket (the page would be served, or the connection refused, at once) unless the socket's
# address filter drops it, when it times out (curl's status 28).
on_its_network ip address add 192.0.2.1/32 dev lo
on_its_network curl -s --max-time 2 -o /dev/null http://192.0.2.1:8888/
dropped=$?
# systemd filters addresses with programs attached to control groups of version 2; where the
# container's control groups are the host's version 1 ones, it filters nothing.
cgroups=$(inside stat -f -c %T /sys/fs/cgroup)
if [[ $cgroups == cgroup2fs ]]; then
    check "where it takes connections from loopback only: one from 192.0.2.1 is dropped (curl: $dropped)" \
        test "$dropped" = 28
else
    skip "that it takes connections from loopback only: /sys/fs/cgroup is $cgroups, not" \
        "cgroup2fs, and systemd there filters nothing (one from 192.0.2.1: curl status $dropped)"
fi
rm -r "$root/etc/systemd/system/pageserver.socket.d"
inside systemctl daemon-reload
inside systemctl restart pageserver.socket
# As docs/deploy.md has it: copies of both units, the socket on port 8889.
inside sh -c 'sed "s/^ListenStream=80$/ListenStream=8889/" /usr/lib/systemd/system/pageserver.socket \
        >/etc/systemd/system/pageserver-2.socket &&
    sed "s/pageserver\.socket/pageserver-2.socket/g" /usr/lib/systemd/system/pageserver.service \
        >/etc/systemd/system/pageserver-2.service && systemctl daemon-reload'
check "a second instance, pageserver-2.socket on port 8889, serves beside the first" \
    eval 'inside_quietly systemctl enable --now pageserver-2.socket &&
        page_is http://127.0.0.1:8889/ "$scratch/edited.html" && page_is http://127.0.0.1/ "$scratch/edited.html" &&
        [[ $(inside systemctl show --property MainPID --value pageserver-2.service) != "$(main_pid)" ]]'
inside_quietly systemctl disable --now pageserver-2.socket pageserver-2.service

echo "the package removed, installed again, purged"
check "dpkg -r stops the socket and the service: port 80 refuses" \
    eval 'inside_quietly dpkg -r pageserver && refused 127.0.0.1 80 && refused ::1 80 &&
        [[ $(inside systemctl is-active pageserver.socket pageserver.service | paste -sd " ") == "inactive inactive" ]]'
# Another program on port 80: this machine's Python on the container's network (nsenter, which
# becomes it, rather than on_its_network, a shell that would outlive a kill).
nsenter --target "$init" --net -- /usr/bin/python3 -c 'import socket, time
s = socket.create_server(("::", 80), family=socket.AF_INET6, dualstack_ipv6=True)
time.sleep(60)' &
blocker=$!
for ((i = 0; i < 50; i++)); do [[ -n $(listeners 80) ]] && break; sleep 0.1; done
check "with port 80 taken, dpkg -i installs it all the same; the socket, enabled, fails to listen" \
    eval 'inside_quietly dpkg -i /root/pageserver-upgrade.deb && state_is pageserver.socket enabled/failed'
kill "$blocker"
wait "$blocker" 2>/dev/null
inside systemctl reset-failed pageserver.socket
inside_quietly systemctl disable pageserver.socket
check "an upgrade leaves a socket the administrator disabled disabled and closed" \
    eval 'inside_quietly dpkg -i /root/pageserver-upgrade.deb && state_is pageserver.socket disabled/inactive &&
        refused 127.0.0.1 80'
check "dpkg -P leaves no link to either unit in /etc/systemd" \
    eval 'inside_quietly dpkg -P pageserver &&
        ! inside find /etc/systemd -name "pageserver.*" | grep -q .'

finish
