#!/usr/bin/env bash
# The README's commands as a new user meets them on the other Debian release (13 where this
# machine runs 12, 12 where it runs 13): a minimal root of that release (debootstrap
# --variant=minbase) with only what such a user adds first (OTHER_RELEASE_PACKAGES), a clone of
# this checkout's commit in it, and there, in a chroot, `make run` until it serves the page,
# then `make check`. The clone is of the commit: changes not committed yet are not in it.
#
# The base root is made once and kept in OTHER_RELEASE_DIR/CODENAME-root; each run works in a
# fresh copy of it, OTHER_RELEASE_DIR/CODENAME-run, removed at the end. The packages apt
# downloads there are kept in OTHER_RELEASE_DIR/CODENAME-apt-archives, so the next run installs
# them again without downloading them again.
#
# The chroot is entered in mount and PID namespaces of its own: its /proc, /dev and /sys are
# mounted there, never on this machine, and go away with the last process in it, which is
# killed with the namespace however the run ends. It shares this machine's network, which apt
# needs, so `make run` serves on a port that nothing here listens on.
# Logs: LOG_DIR/other-release-make-run.log and LOG_DIR/other-release-make-check.log.
# Environment: OTHER_RELEASE_DIR, OTHER_RELEASE_PACKAGES, LOG_DIR.

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

# In a chroot, / is no mount point and no mount namespace made there can be made private: the
# script runs itself again where / is one (tools/with-mount-root, as run.sh does).
if ! mountpoint -q /; then
    if problem=$(sh "$repo/tools/with-mount-root" --problem); then
        exec sh "$repo/tools/with-mount-root" bash "$here/other-release.sh" "$@"
    fi
fi

source "$here/lib.sh"

release=$(os_release VERSION_CODENAME)
case $release in
bookworm) other=trixie ;;
trixie) other=bookworm ;;
*) other="" ;;
esac
echo "== the README's commands on $(debian_name "${other:-?}"), in a fresh minimal root"
if [[ -z $other ]]; then
    skip "the other release: this machine runs neither Debian 12 nor 13 (${release:-no codename})"
    finish
fi
if [[ -n ${problem:-} ]]; then
    skip "the other release: $problem"
    finish
fi
head=$(git -C "$repo" rev-parse HEAD 2>/dev/null)
if [[ -z $head ]]; then
    skip "the other release: these sources are no git checkout, and the root gets a clone"
    finish
fi

dir=${OTHER_RELEASE_DIR:-$repo/build-other-release}
packages=${OTHER_RELEASE_PACKAGES:?the packages the root starts with}
log_dir=${LOG_DIR:-build-logs}
[[ $log_dir == /* ]] || log_dir="$repo/$log_dir"
mkdir -p "$dir" "$log_dir"
cache="$dir/$other-root"
work="$dir/$other-run"
archives="$dir/$other-apt-archives"
name=$(debian_name "$other")

# Each step runs as `timeout -k 10 SECONDS "${namespaced[@]}" COMMAND...`: in mount and PID
# namespaces of its own, every process in them killed when it runs out of time. It is started
# with & as a command line, not a function, so that $! is the timeout process itself, which
# passes a signal it gets on to everything the step started; runs lists those still running,
# stopped if this script ends first.
namespaced=(unshare --mount --propagation private --pid --fork --kill-child --mount-proc --)
runs=()
# step SECONDS COMMAND...: a step, waited for.
step() {
    local limit=$1 ended
    shift
    timeout -k 10 "$limit" "${namespaced[@]}" "$@" &
    runs+=($!)
    wait $!
    ended=$?
    runs=()
    return $ended
}
# in_root SHELL-COMMAND: the command run in the clone in the root as root, with nothing of this
# process's environment, and /proc, /dev, /sys and apt's download folder mounted for it alone.
in_root=(bash -c '
    root=$1 archives=$2 command=$3
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" &&
        mount --rbind /sys "$root/sys" &&
        mount --bind "$archives" "$root/var/cache/apt/archives" || exit 125
    exec chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        bash -c "cd /root/pageserver && $command"' in-root "$work" "$archives")
# mounts_under DIR: the mount points at or under DIR that this machine has.
mounts_under() {
    awk -v dir="$1" '$5 == dir || index($5, dir "/") == 1 { print $5 }' /proc/self/mountinfo
}
# remove_work: the run's copy, unless something is still mounted in it.
remove_work() {
    [[ -e $work ]] || return 0
    if [[ -n $(mounts_under "$work") ]]; then
        echo "    left in place, as something is mounted there: $work" >&2
        return 1
    fi
    rm -rf --one-file-system "$work"
}
cleanup() {
    local pid
    for pid in "${runs[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${runs[@]}"; do wait "$pid" 2>/dev/null; done
    remove_work
    rm -rf "$scratch"
}
# quoted_tail LOG [LINES]: the end of a log, indented under the check it belongs to.
quoted_tail() { tail -n "${2:-25}" "$1" | sed 's/^/      /'; }

# The base root, made again when it was made with other packages.
if [[ -e $cache/.complete && $(cat "$cache/.complete") == "$other: $packages" ]]; then
    ok "a minimal $name root with $packages, made before ($cache)"
else
    mirror=$(debian_mirror)
    started=$SECONDS
    rm -rf --one-file-system "$cache"
    if step 900 debootstrap --variant=minbase --include="${packages// /,}" "$other" "$cache" \
        "$mirror" >"$scratch/debootstrap.log" 2>&1; then
        echo "$other: $packages" >"$cache/.complete"
        ok "debootstrap makes a minimal $name root with $packages from $mirror" \
            "($((SECONDS - started)) s; kept in $cache)"
    else
        quoted_tail "$scratch/debootstrap.log" 20
        rm -rf --one-file-system "$cache"
        fail "debootstrap makes a minimal $name root with $packages from $mirror"
        finish
    fi
fi

remove_work || { fail "an earlier run's copy of the root can be removed"; finish; }
mkdir -p "$archives"
note=""
[[ -z $(git -C "$repo" status --porcelain) ]] ||
    note="; this working tree's uncommitted changes are not in it"
echo "    sources: a clone of commit ${head:0:12}$note"
copied() {
    cp -a "$cache" "$work" && rm "$work/.complete" &&
        # The name servers as this machine has them now.
        rm -f "$work/etc/resolv.conf" && cp -L /etc/resolv.conf "$work/etc/resolv.conf" &&
        # Quiet also where this checkout's HEAD is detached.
        git -c init.defaultBranch=main -c advice.detachedHead=false clone --quiet \
            --no-hardlinks "$repo" "$work/root/pageserver" &&
        git -C "$work/root/pageserver" checkout --quiet --detach "$head"
}
if copied; then
    ok "a fresh copy of the root, with the clone in /root/pageserver"
else
    fail "a fresh copy of the root, with the clone in /root/pageserver"
    finish
fi

# make run, as the README says, on a port that nothing here listens on; it is done when the
# page comes back, and stopped then.
port=8888
while [[ -n $(ss -Hltn "sport = :$port") ]] && ((port < 8988)); do port=$((port + 1)); done
run_log="$log_dir/other-release-make-run.log"
started=$SECONDS
timeout -k 10 900 "${namespaced[@]}" "${in_root[@]}" "make run PORT=$port" >"$run_log" 2>&1 &
run=$!
runs+=("$run")
status="none"
while kill -0 "$run" 2>/dev/null; do
    fetch "http://127.0.0.1:$port/"
    [[ $status == 200 ]] && break
    sleep 1
done
took=$((SECONDS - started))
kill -TERM "$run" 2>/dev/null
wait "$run"
ended=$?
runs=()
if [[ $status == 200 ]]; then
    check "make run PORT=$port installs what it needs, builds and serves www/index.html ($took s)" \
        body_is "$work/root/pageserver/www/index.html"
    installed=$(dpkg-query --admindir="$work/var/lib/dpkg" -W -f='${Package} ${Version}\n' \
        cmake g++ libboost-dev libboost1.81-dev 2>/dev/null | awk 'NF == 2' | paste -sd ',' |
        sed 's/,/, /g')
    echo "    make run installed there: $installed"
else
    case $ended in
    124 | 137) why="it did not serve within 900 s" ;;
    *) why="it ended with status $ended before serving" ;;
    esac
    fail "make run PORT=$port installs what it needs, builds and serves www/index.html: $why;" \
        "$run_log ends:"
    quoted_tail "$run_log"
fi
check "the server make run started has ended with the chroot (nothing listens on $port)" \
    test -z "$(ss -Hltn "sport = :$port")"

# make check: the unit and end-to-end tests, built and run there.
check_log="$log_dir/other-release-make-check.log"
started=$SECONDS
step 1500 "${in_root[@]}" "make check" >"$check_log" 2>&1
checked=$?
took=$((SECONDS - started))
summary=$(grep -E '^[0-9]+% tests passed' "$check_log" | tail -n 1)
if ((checked == 0)) && [[ -n $summary ]]; then
    ok "make check passes there: $summary ($took s)"
else
    [[ $checked == 124 || $checked == 137 ]] && summary="it did not end within 1500 s"
    fail "make check passes there: ${summary:-no test ran} ($took s); $check_log:"
    details=$(sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' \
        "$check_log" | grep -v '^Errors while running CTest')
    if [[ -n $details ]]; then sed 's/^/      /' <<<"$details"; else quoted_tail "$check_log"; fi
fi

check "nothing mounted for the chroot is left on this machine" \
    test -z "$(mounts_under "$work")"

finish
