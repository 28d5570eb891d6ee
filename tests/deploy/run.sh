#!/usr/bin/env bash
# The downloads and the deployment recipes, checked with the real programs (make test-deploy):
#   packages.sh    what the .deb, .tar.gz and .zip hold; lintian
#   hardening.sh   the .deb's executable built hardened (PIE, RELRO, ...), read from the file
#   installed.sh   the .deb installed: the units verified, the server run as they run it
#   systemd.sh     the .deb installed in a Debian root booted with systemd, the socket and the
#                  service run, restarted and upgraded under load
#   proxy.sh       the server behind nginx, and behind haproxy
#   instances.sh   two instances behind haproxy, one ended under load
# and, with --image, the container image alone (make test-image):
#   hardening.sh   the image's executable, a hardened static PIE
#   image.sh       the image run with podman
#   kube.sh        the Kubernetes manifest run with podman kube play
# Every part but packages.sh and hardening.sh runs in network, PID and mount namespaces of its
# own: the servers and proxies it starts are reachable only on that namespace's loopback, cannot
# clash with ports in use on this machine, and all end with the part, however it ends.
# Usage: run.sh PACKAGE_BUILD_DIR WINDOWS_BUILD_DIR
#        run.sh --image IMAGE_ARCHIVE

set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# In a chroot, / is no mount point, and a mount namespace made there cannot be made private
# (unshare --mount stops with "cannot change root filesystem propagation"): the script runs
# itself again where / is one (tools/with-mount-root), or, where that cannot be done, the parts
# that need mounts say why and are skipped.
mount_problem=""
if ! mountpoint -q /; then
    with_mount_root="$here/../../tools/with-mount-root"
    if mount_problem=$(sh "$with_mount_root" --problem); then
        echo "(/ is no mount point here, a chroot: the checks run in a mount namespace of their" \
            "own, chrooted to a bind mount of /)"
        exec sh "$with_mount_root" bash "$here/run.sh" "$@"
    fi
fi

# Where no control group hierarchy is mounted (a chroot with a plain sysfs), no container can
# start: the parts that run one (podman, systemd-nspawn) say why and are skipped.
container_problem=$(sh "$here/../../tools/container-problem")

# isolated SECONDS SCRIPT ARGS...: the script in fresh namespaces with the loopback up, killed
# with everything it started after SECONDS. Without mounts (see above) its /proc stays the
# machine's, which the parts that run so do not read.
isolated() {
    local limit=$1 proc=--mount-proc
    shift
    [[ -z $mount_problem ]] || proc=""
    timeout -k 5 "$limit" unshare --net --pid --fork --kill-child $proc -- \
        bash -c 'ip link set lo up && exec bash "$@"' isolated "$@"
}
# needs_mounts SECONDS SCRIPT ARGS...: like isolated, or a note why it cannot run here.
needs_mounts() {
    if [[ -n $mount_problem ]]; then
        echo "  skip  $(basename "$2"): $mount_problem"
        return 0
    fi
    isolated "$@"
}
# needs_containers SECONDS SCRIPT ARGS...: like needs_mounts, or a note why no container can
# start here.
needs_containers() {
    if [[ -z $mount_problem && -n $container_problem ]]; then
        echo "  skip  $(basename "$2"): $container_problem"
        return 0
    fi
    needs_mounts "$@"
}

if [[ ${1:-} == --image ]]; then
    export IMAGE_ARCHIVE=$2
    # The build's unstripped copy of the image's executable.
    image_server=$(dirname "$IMAGE_ARCHIVE")/server
    for file in "$IMAGE_ARCHIVE" "$image_server"; do
        [[ -f $file ]] || { echo "missing: $file (make image-archive)" >&2; exit 1; }
    done
    parts=(image)
else
    pkg_dir=$(cd "$1" && pwd)
    win_dir=$(cd "$2" && pwd)
    VERSION=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$pkg_dir/CPackConfig.cmake")
    export VERSION
    export DEB="$pkg_dir/pageserver_${VERSION}_amd64.deb"
    export TGZ="$pkg_dir/pageserver-$VERSION-linux-x86_64.tar.gz"
    export ZIP="$win_dir/pageserver-$VERSION-windows-x64.zip"
    export SERVER_BIN="$pkg_dir/server"
    # One root a release: a package built on one release may not install on another.
    export SYSTEMD_ROOT_CACHE="$pkg_dir/systemd-root-$(. /etc/os-release && echo "$VERSION_CODENAME")"
    for file in "$DEB" "$TGZ" "$ZIP" "$SERVER_BIN"; do
        [[ -f $file ]] || { echo "missing: $file (make package package-windows)" >&2; exit 1; }
    done
    parts=(deploy)
fi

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

if [[ ${parts[0]} == image ]]; then
    side_by_side "the image's executable" bash "$here/hardening.sh" --image "$IMAGE_ARCHIVE" \
        "$image_server" -fPIE -fstack-protector-strong -fstack-clash-protection \
        -- "the container image" needs_containers 180 "$here/image.sh" \
        -- "the Kubernetes manifest" needs_containers 180 "$here/kube.sh"
    what="container image checks"
else
    # SERVER_BIN is the build's unstripped copy of the .deb's executable.
    hardening=(bash "$here/hardening.sh" --deb "$DEB" "$SERVER_BIN" -fstack-protector-strong)
    if [[ -z $mount_problem && -z $container_problem ]]; then
        side_by_side "packages" bash "$here/packages.sh" \
            -- "the .deb's executable" "${hardening[@]}" \
            -- "a Debian root for the service under systemd" bash "$here/systemd.sh" --make-root
    else
        side_by_side "packages" bash "$here/packages.sh" -- "the .deb's executable" "${hardening[@]}"
    fi
    # These mostly wait: for dpkg, debootstrap and the boot, and for the proxies to cut the slow
    # client.
    side_by_side "the Debian package, installed" needs_mounts 90 "$here/installed.sh" \
        -- "the Debian package under systemd" needs_containers 300 "$here/systemd.sh" \
        -- "behind nginx" isolated 90 "$here/proxy.sh" nginx \
        -- "behind haproxy" isolated 90 "$here/proxy.sh" haproxy
    # Alone, so that its load has the machine to itself.
    side_by_side "two instances behind haproxy, one ended under load" \
        isolated 90 "$here/instances.sh"
    what="deployment checks"
fi

if ((status != 0)); then
    echo "$what FAILED"
    exit 1
fi
echo "$what passed"
