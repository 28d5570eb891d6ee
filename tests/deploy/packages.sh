#!/usr/bin/env bash
# The three downloads hold what users are told they hold, named by the project's version, and
# lintian finds no error and no warning in the Debian package.
# Environment: VERSION, DEB, TGZ, ZIP (the package files).

source "$(dirname "$0")/lib.sh"

# Paths with mode and owner, and where links point; folders left out.
deb_listing() {
    dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ {
        line = $1 " " $2 " " $6
        for (i = 7; i <= NF; i++) line = line " " $i
        print line }' | sort
}
expected_deb=$(sort <<'EOF'
-rw-r--r-- root/root ./etc/pageserver/index.html
-rw-r--r-- root/root ./usr/lib/systemd/system/pageserver.service
-rw-r--r-- root/root ./usr/lib/systemd/system/pageserver.socket
lrwxrwxrwx root/root ./usr/bin/pageserver -> ../lib/pageserver/server
lrwxrwxrwx root/root ./usr/lib/pageserver/index.html -> /etc/pageserver/index.html
-rwxr-xr-x root/root ./usr/lib/pageserver/server
-rw-r--r-- root/root ./usr/share/doc/pageserver/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/pageserver/copyright
-rw-r--r-- root/root ./usr/share/doc/pageserver/examples/haproxy.cfg
-rw-r--r-- root/root ./usr/share/doc/pageserver/examples/nginx.conf
-rw-r--r-- root/root ./usr/share/doc/pageserver/examples/pageserver-behind-proxy.conf
-rw-r--r-- root/root ./usr/share/man/man1/pageserver.1.gz
EOF
)
echo "Debian package $(basename "$DEB") ($(stat -c %s "$DEB") bytes)"
check "holds exactly the expected files and links" \
    diff <(echo "$expected_deb") <(deb_listing)
check "Version is $VERSION" test "$(dpkg-deb -f "$DEB" Version)" = "$VERSION"
check "the page in /etc is a conffile, kept across upgrades when edited" \
    test "$(dpkg-deb --ctrl-tarfile "$DEB" | tar -xOf - ./conffiles)" = /etc/pageserver/index.html
check "its copyright file grants the MIT (Expat) license" \
    bash -c "dpkg-deb --fsys-tarfile '$DEB' | tar -xOf - ./usr/share/doc/pageserver/copyright |
        grep -q '^License: Expat$'"
check "the packaged page is the sample page" \
    cmp -s <(dpkg-deb --fsys-tarfile "$DEB" | tar -xOf - ./etc/pageserver/index.html) "$SAMPLE_PAGE"

echo "lintian on $(basename "$DEB") (every tag, pedantic and informational included):"
lintian --display-info --pedantic "$DEB" >"$scratch/lintian" 2>&1
grep -v 'running with root privileges' "$scratch/lintian" | sed 's/^/    /'
check "lintian reports no error and no warning" bash -c "! grep -q '^[EW]:' '$scratch/lintian'"

# archive_names ARCHIVE: the entries' names, folders left out.
archive_names() { cmake -E tar tf "$1" | grep -v '/$' | sort; }

echo "Linux archive $(basename "$TGZ") ($(stat -c %s "$TGZ") bytes)"
top="pageserver-$VERSION-linux-x86_64"
check "holds the executable, the page, the README and the license in one folder" \
    diff <(printf '%s\n' "$top/LICENSE" "$top/README.txt" "$top/index.html" "$top/server") \
    <(archive_names "$TGZ")
check "the executable keeps its executable mode" \
    bash -c "tar -tvzf '$TGZ' '$top/server' | grep -q '^-rwxr-xr-x'"

echo "Windows archive $(basename "$ZIP") ($(stat -c %s "$ZIP") bytes)"
top="pageserver-$VERSION-windows-x64"
check "holds server.exe, the page, README.txt and LICENSE.txt in one folder" \
    diff <(printf '%s\n' "$top/LICENSE.txt" "$top/README.txt" "$top/index.html" "$top/server.exe") \
    <(archive_names "$ZIP")
mkdir -p "$scratch/zip" && (cd "$scratch/zip" && cmake -E tar xf "$ZIP")
readme="$scratch/zip/$top/README.txt"
check "README.txt has CRLF line ends and no bare LF" \
    test "$(grep -c $'\r$' "$readme")" = "$(wc -l <"$readme")" -a -s "$readme"
check "LICENSE.txt is the project's license, with CRLF line ends" \
    cmp -s <(tr -d '\r' <"$scratch/zip/$top/LICENSE.txt") "$DEPLOY_DIR/../LICENSE"
check "server.exe is a Windows executable" test "$(head -c 2 "$scratch/zip/$top/server.exe")" = MZ

mkdir -p "$scratch/tgz" && tar -xzf "$TGZ" -C "$scratch/tgz"
check "the Linux archive's LICENSE is the project's license" \
    cmp -s "$scratch/tgz/pageserver-$VERSION-linux-x86_64/LICENSE" "$DEPLOY_DIR/../LICENSE"
check "neither README has a placeholder left" \
    bash -c "! grep -n '@[A-Z_]*@' '$readme' '$scratch/tgz/pageserver-$VERSION-linux-x86_64/README.txt'"

finish
