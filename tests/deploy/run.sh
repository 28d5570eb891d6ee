#!/usr/bin/env bash
# The downloads and the deployment recipes, checked with the real programs (make test-deploy):
#   packages.sh    what the .deb, .tar.gz and .zip hold; lintian
#   installed.sh   the .deb installed: the unit verified, the server run as the unit runs it
#   proxy.sh       the server behind nginx, and behind haproxy
#   instances.sh   two instances behind haproxy, one ended under load
# Every part but the first runs in network, PID and mount namespaces of its own: the servers
# and proxies it starts are reachable only on that namespace's loopback, cannot clash with
# ports in use on this machine, and all end with the part, however it ends.
# Usage: run.sh PACKAGE_BUILD_DIR WINDOWS_BUILD_DIR

set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pkg_dir=$(cd "$1" && pwd)
win_dir=$(cd "$2" && pwd)

VERSION=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$pkg_dir/CPackConfig.cmake")
export VERSION
export DEB="$pkg_dir/pageserver_${VERSION}_amd64.deb"
export TGZ="$pkg_dir/pageserver-$VERSION-linux-x86_64.tar.gz"
export ZIP="$win_dir/pageserver-$VERSION-windows-x64.zip"
export SERVER_BIN="$pkg_dir/server"
for file in "$DEB" "$TGZ" "$ZIP" "$SERVER_BIN"; do
    [[ -f $file ]] || { echo "missing: $file (make package package-windows)" >&2; exit 1; }
done

# isolated SECONDS SCRIPT ARGS...: the script in fresh namespaces with the loopback up, killed
# with everything it started after SECONDS.
isolated() {
    local limit=$1
    shift
    timeout -k 5 "$limit" unshare --net --pid --fork --kill-child --mount-proc -- \
        bash -c 'ip link set lo up && exec bash "$@"' isolated "$@"
}

status=0
out=$(mktemp -d /tmp/pageserver-deploy-out.XXXXXX)
trap 'rm -rf "$out"' EXIT
# side_by_side "TITLE" COMMAND... [-- "TITLE" COMMAND...]...: the parts at once, each one's
# report printed whole when all have ended.
side_by_side() {
    local titles=() pids=() command=() i started=$SECONDS
    while (($# > 0)); do
        titles+=("$1")
        shift
        command=()
        while (($# > 0)) && [[ $1 != -- ]]; do
            command+=("$1")
            shift
        done
        (($# == 0)) || shift
        "${command[@]}" >"$out/${#pids[@]}" 2>&1 &
        pids+=($!)
    done
    for i in "${!pids[@]}"; do
        wait "${pids[i]}" || status=1
    done
    for i in "${!pids[@]}"; do
        echo "== ${titles[i]}"
        cat "$out/$i"
    done
    echo "   ($((SECONDS - started)) s)"
}

side_by_side "packages" bash "$here/packages.sh"
# These mostly wait: for dpkg, and for the proxies to cut the slow client.
side_by_side "the Debian package, installed" isolated 90 "$here/installed.sh" \
    -- "behind nginx" isolated 90 "$here/proxy.sh" nginx \
    -- "behind haproxy" isolated 90 "$here/proxy.sh" haproxy
# Alone, so that its load has the machine to itself.
side_by_side "two instances behind haproxy, one ended under load" \
    isolated 90 "$here/instances.sh"

if ((status != 0)); then
    echo "deployment checks FAILED"
    exit 1
fi
echo "deployment checks passed"
