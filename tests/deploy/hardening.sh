#!/usr/bin/env bash
# A shipped Linux executable carries the hardening it was built for, read from the file itself
# with readelf and objdump:
#   - a position-independent executable (ELF type DYN, FLAGS_1 PIE), so loaded at a random
#     address;
#   - a GNU_RELRO segment and immediate binding (BIND_NOW, or NOW in FLAGS_1): every relocation
#     is done at start, and the data it touched is then made read-only;
#   - fortified calls: a call to a checking variant (__memcpy_chk, __snprintf_chk, ...) from the
#     program's own code, which the compiler emits only under _FORTIFY_SOURCE;
#   - the stack protector: calls to __stack_chk_fail from the program's own code;
#   - for the image's, static: no program interpreter, no shared library needed.
# The shipped file is stripped, and in a static executable the C library's own objects call
# these functions too, so the calls are looked for in the build's unstripped copy, and counted
# only where its debug info gives them a source line: the C library's objects carry none, so
# what is counted was compiled by this build. That copy must be the shipped file's origin: their
# code (.text) must be the same bytes. Further COMPILER-FLAGs must appear in the recorded
# options (DW_AT_producer) of every compile unit, which gcc records but for -D definitions.
# Usage: hardening.sh --deb DEB UNSTRIPPED [COMPILER-FLAG...]
#        hardening.sh --image IMAGE_ARCHIVE UNSTRIPPED [COMPILER-FLAG...]
# (the .deb's server, or the image's, and the build's unstripped copy of it)

source "$(dirname "$0")/lib.sh"

kind=$1 package=$2 built=$3
shift 3
required_flags=("$@")
shipped=$scratch/server
static=""
case $kind in
--deb)
    name="the .deb's server"
    dpkg-deb --fsys-tarfile "$package" | tar -xOf - ./usr/lib/pageserver/server >"$shipped"
    ;;
--image)
    name="the image's server"
    static=1
    # The layer that holds it, among the archive's blobs.
    mkdir "$scratch/oci" && tar -xf "$package" -C "$scratch/oci"
    for blob in "$scratch/oci"/blobs/*/*; do
        entry=$(tar -tf "$blob" 2>/dev/null | grep -E '^(\./)?pageserver/server$') || continue
        tar -xOf "$blob" "$entry" >"$shipped"
        break
    done
    ;;
*)
    echo "usage: hardening.sh --deb DEB|--image IMAGE_ARCHIVE UNSTRIPPED [COMPILER-FLAG...]" >&2
    exit 2
    ;;
esac
if [[ ! -s $shipped ]]; then
    fail "$name is in $(basename "$package")"
    finish
fi

echo "$name ($(stat -c %s "$shipped") bytes, from $(basename "$package"))"
code() { objcopy -O binary --only-section=.text "$1" "$2" 2>/dev/null; }
code "$shipped" "$scratch/shipped.text" && code "$built" "$scratch/built.text"
check "its code is that of the build's unstripped copy ($built)" \
    cmp -s "$scratch/shipped.text" "$scratch/built.text"

readelf -hW "$shipped" >"$scratch/header"
readelf -lW "$shipped" >"$scratch/segments"
readelf -dW "$shipped" >"$scratch/dynamic"
echo "    ELF type $(sed -n 's/^ *Type: *//p' "$scratch/header"); $(grep -Eo '\((FLAGS|FLAGS_1)\) .*' \
    "$scratch/dynamic" | tr -s ' ' | paste -sd ';' | sed 's/;/; /g')"
check "a position-independent executable (ELF type DYN, FLAGS_1 PIE)" \
    eval 'grep -Eq "^ *Type: +DYN " "$scratch/header" &&
        grep -Eq "\(FLAGS_1\) .*\<PIE\>" "$scratch/dynamic"'
check "RELRO: a GNU_RELRO segment" grep -Eq '^ *GNU_RELRO ' "$scratch/segments"
check "immediate binding (BIND_NOW, or NOW in FLAGS_1)" \
    grep -Eq '\(FLAGS\) .*\<BIND_NOW\>|\(FLAGS_1\) .*\<NOW\>' "$scratch/dynamic"
if [[ -n $static ]]; then
    check "static: no program interpreter, no shared library needed" \
        eval '! grep -Eq "^ *INTERP " "$scratch/segments" &&
            ! grep -q "(NEEDED)" "$scratch/dynamic"'
fi

# Every call to a *_chk function: its address and callee, then the source line of the call.
objdump -d --no-show-raw-insn "$built" |
    awk '$NF ~ /^<_*[A-Za-z0-9]+(_[A-Za-z0-9]+)*_chk(_fail)?(_local)?(@plt)?>$/ {
        sub(":", "", $1); callee = $NF; gsub(/[<>]|@plt/, "", callee); print $1, callee }' \
    >"$scratch/calls"
cut -d ' ' -f 1 "$scratch/calls" | addr2line -e "$built" | paste -d ' ' "$scratch/calls" - |
    awk '$3 ~ /:[0-9]+$/' >"$scratch/own-calls"
fortified=$(awk '$2 !~ /^_*stack_chk_fail/ { print $2 }' "$scratch/own-calls" | sort -u |
    paste -sd ' ')
protected=$(awk '$2 ~ /^_*stack_chk_fail/' "$scratch/own-calls" | wc -l)
echo "    fortified calls in its own code: ${fortified:-none}; calls to __stack_chk_fail: $protected"
check "fortified calls (_FORTIFY_SOURCE) in its own code" test -n "$fortified"
check "the stack protector in its own code" test "$protected" -gt 0

if ((${#required_flags[@]} > 0)); then
    readelf --debug-dump=info "$built" 2>/dev/null |
        sed -n 's/.*DW_AT_producer *: *\(([^)]*): *\)\{0,1\}//p' >"$scratch/producers"
    units=$(wc -l <"$scratch/producers")
    echo "    $units compile units, e.g. compiled: $(head -n 1 "$scratch/producers")"
    for flag in "${required_flags[@]}"; do
        check "every compile unit was compiled with $flag" \
            eval '((units > 0)) && ! grep -qv -- " $flag\( \|$\)" "$scratch/producers"'
    done
fi

finish
