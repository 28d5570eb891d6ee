#!/usr/bin/env bash
# The downloads are reproducible: the same sources built a second time, in another folder with
# other build folders, give the same bytes. The second build is of a clone of the commit when
# the working tree is that commit, and of a copy of the working tree's files (tracked and
# untracked, not ignored) when it has changes; either way it is built from what the first was
# built from, with the same SOURCE_DATE_EPOCH. Where two differ, says where: cmp's first
# differing byte, the first differing line of the two member listings, the members whose
# contents differ.
# Usage: reproducible.sh PACKAGE_BUILD_DIR WINDOWS_BUILD_DIR [IMAGE_ARCHIVE]
# (no image archive: the image is neither built nor compared)
# Environment: SOURCE_DATE_EPOCH, the one the first build used (make exports it).

source "$(dirname "$0")/lib.sh"

repo=$(cd "$(dirname "$0")/../.." && pwd)
: "${SOURCE_DATE_EPOCH:?must be the time the first build used}"
pkg_dir=$(cd "$1" && pwd)
win_dir=$(cd "$2" && pwd)
image=${3:+$(realpath "$3")}
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$pkg_dir/CPackConfig.cmake")

first=("$pkg_dir/pageserver_${version}_amd64.deb" "$pkg_dir/pageserver-$version-linux-x86_64.tar.gz"
    "$win_dir/pageserver-$version-windows-x64.zip")
sums=("$pkg_dir/SHA256SUMS" "$win_dir/SHA256SUMS")
targets=(package package-windows)
if [[ -n $image ]]; then
    first+=("$image")
    sums+=("$(dirname "$image")/SHA256SUMS")
    targets+=(image-archive)
fi

for file in "${sums[@]}"; do
    check "$(basename "$(dirname "$file")")/SHA256SUMS matches its downloads" \
        bash -c "cd '$(dirname "$file")' && sha256sum --check --quiet --strict SHA256SUMS"
done

# The second build's sources, in a folder whose path has another length than this one's.
copy="$scratch/rebuild/pageserver"
head=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null)
if [[ -n $head && -z $(git -C "$repo" status --porcelain) ]]; then
    echo "sources: commit $head, the working tree unchanged: a clone of it in $copy"
    git clone --quiet --no-hardlinks "$repo" "$copy" && git -C "$copy" checkout --quiet --detach "$head"
else
    what="the working tree of commit $head with its uncommitted changes"
    [[ -n $head ]] || what="the source tree (no git)"
    echo "sources: $what, copied to $copy"
    mkdir -p "$copy"
    if [[ -n $head ]]; then
        (cd "$repo" && git ls-files -z --cached --others --exclude-standard |
            xargs -0 sh -c 'for f; do [ -e "$f" ] || [ -L "$f" ] && printf "%s\0" "$f"; done' files |
            tar --null -T - -cf -) | tar -xf - -C "$copy"
    else
        tar -C "$repo" --exclude='./build*' -cf - . | tar -xf - -C "$copy"
    fi
fi
copy_ok=$?
check "the second copy of the sources is in place" test "$copy_ok" = 0 -a -f "$copy/Makefile"

echo "building ${targets[*]} in $copy (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH; log: $scratch/build.log)"
build_started=$SECONDS
# The first build's make settings stay out of this one.
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -C "$copy" --no-print-directory "${targets[@]}" \
    PKG_BUILD_DIR=out/pkg WIN_BUILD_DIR=out/windows IMAGE_BUILD_DIR=out/image \
    LOG_DIR="$scratch/logs" >"$scratch/build.log" 2>&1
built=$?
echo "   ($((SECONDS - build_started)) s)"
if ((built != 0)); then
    tail -n 30 "$scratch/build.log" | sed 's/^/    /'
fi
check "the second build succeeded" test "$built" = 0

# listing FILE: its members with their modes, owners, sizes and times, one a line.
listing() {
    case $1 in
    *.deb) dpkg-deb -c "$1" && dpkg-deb --ctrl-tarfile "$1" | tar -tvf - ;;
    *.zip) cmake -E tar tvf "$1" ;;
    *) tar -tvf "$1" ;;
    esac
}
# unpack FILE DIR: its members' contents; a .deb's control files under DIR/DEBIAN, and an image's
# layers unpacked beside their blobs.
unpack() {
    mkdir -p "$2"
    case $1 in
    *.deb) dpkg-deb -R "$1" "$2" ;;
    *.zip) (cd "$2" && cmake -E tar xf "$1") ;;
    *.tar.gz) tar -xf "$1" -C "$2" ;;
    *.tar)
        tar -xf "$1" -C "$2" || return
        local blob
        for blob in "$2"/blobs/sha256/*; do
            if tar -tf "$blob" >/dev/null 2>&1; then
                mkdir -p "$blob.unpacked" && tar -xf "$blob" -C "$blob.unpacked" || return
            fi
        done
        ;;
    esac
}
# where_they_differ A B: cmp's first difference, the first differing lines of the listings, the
# members that differ.
where_they_differ() {
    cmp "$1" "$2" 2>&1 | head -n 1
    local listings
    listings=$(diff <(listing "$1" 2>&1) <(listing "$2" 2>&1))
    grep '^<' <<<"$listings" | head -n 2
    grep '^>' <<<"$listings" | head -n 2
    unpack "$1" "$scratch/a" >/dev/null 2>&1
    unpack "$2" "$scratch/b" >/dev/null 2>&1
    diff -rq --no-dereference "$scratch/a" "$scratch/b" | head -n 5
    rm -rf "$scratch/a" "$scratch/b"
}
# names_no_folder FILE FOLDER: no member of FILE (an image's layers included) holds FOLDER's path.
names_no_folder() {
    local found
    unpack "$1" "$scratch/c" >/dev/null 2>&1 || return 1
    found=$(grep -rlF --no-messages "$2" "$scratch/c")
    rm -rf "$scratch/c"
    [[ -z $found ]] || { echo "    $2 in: ${found//$scratch\/c\//}" >&2; return 1; }
}

for a in "${first[@]}"; do
    name=$(basename "$a")
    case $a in
    "$pkg_dir"/*) b="$copy/out/pkg/$name" ;;
    "$win_dir"/*) b="$copy/out/windows/$name" ;;
    *) b="$copy/out/image/$name" ;;
    esac
    check "$name names no folder of the build that made it" names_no_folder "$a" "$repo"
    if [[ ! -f $b ]]; then
        fail "$name: built twice, the same bytes (the second build made none)"
        continue
    fi
    if cmp -s "$a" "$b"; then
        ok "$name: built twice, the same bytes ($(stat -c %s "$a") bytes, sha256 $(sha256sum <"$a" | cut -c 1-16)…)"
    else
        fail "$name: built twice, the same bytes; where they differ (< first, > second):"
        where_they_differ "$a" "$b" | sed 's/^/      /'
    fi
done
check "the second build's SHA256SUMS list the same sums" \
    diff <(cat "${sums[@]}" | sort) <(cat "$copy"/out/*/SHA256SUMS | sort)

finish
