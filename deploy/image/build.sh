#!/bin/sh
# Builds the OCI image from scratch with podman and saves it as an OCI archive; podman works in
# a storage of its own beside the archive, removed afterwards, so the machine's is untouched.
# The archive's bytes depend only on the files and SOURCE_DATE_EPOCH (the current time when it
# is not set): the layer's times and the image's creation time are that time, and podman's
# archive, whose entries carry the times its files were written, is rewritten with it.
# Usage: build.sh STATIC_SERVER VERSION ARCHIVE
set -eu
epoch=${SOURCE_DATE_EPOCH:-$(date +%s)}
unset TAR_OPTIONS
server=$1 version=$2 archive=$3
here=$(cd "$(dirname "$0")" && pwd)
# podman unpacks layers in a mount namespace whose / it makes private: in a chroot, where / is
# no mount point, it runs where / is one.
mountpoint -q / || exec sh "$here/../../tools/with-mount-root" sh "$here/build.sh" "$@"
work=$(dirname "$archive")/image-work
rm -rf "$work"
mkdir -p "$work/rootfs/pageserver" "$work/rootfs/www" "$work/tmp"
trap 'rm -rf "$work"' EXIT

strip -o "$work/rootfs/pageserver/server" "$server"
ln -s /www/index.html "$work/rootfs/pageserver/index.html"
cp "$here/../../LICENSE" "$work/rootfs/pageserver/LICENSE"
cp "$here/../../www/index.html" "$work/rootfs/www/index.html"
chmod 0755 "$work/rootfs" "$work/rootfs/pageserver/server" "$work/rootfs/pageserver" "$work/rootfs/www"
chmod 0644 "$work/rootfs/pageserver/LICENSE" "$work/rootfs/www/index.html"
tar --numeric-owner --owner=0 --group=0 --sort=name --mtime="@$epoch" --format=gnu \
    -C "$work/rootfs" -cf "$work/rootfs.tar" .
cp "$here/Containerfile" "$work/Containerfile"

podman="podman --root $work/storage --runroot $work/run --storage-driver vfs"
export TMPDIR="$work/tmp"
$podman build -q --timestamp "$epoch" -t "localhost/pageserver:$version" -f "$work/Containerfile" \
    "$work" >/dev/null
rm -f "$archive"
$podman save -q --format oci-archive -o "$work/saved.tar" "localhost/pageserver:$version"
mkdir "$work/saved"
tar -xf "$work/saved.tar" -C "$work/saved"
# shellcheck disable=SC2046 # its top-level names (blobs, index.json, oci-layout), sorted
tar --numeric-owner --owner=0 --group=0 --sort=name --mtime="@$epoch" --format=gnu \
    --mode=a+rX,u+w,go-w -C "$work/saved" -cf "$archive" $(cd "$work/saved" && LC_ALL=C ls)
echo "$archive: localhost/pageserver:$version, $($podman image inspect --format '{{.Size}}' \
    "localhost/pageserver:$version") bytes unpacked"
