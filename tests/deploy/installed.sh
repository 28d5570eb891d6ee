#!/usr/bin/env bash
# The Debian package installed with dpkg into a scratch copy of this machine's root: writable
# layers over /usr, /etc and /var in a mount namespace of this script's own (run.sh provides
# it), so the machine itself is untouched. There the units are verified, and the server started
# through the command's link as the units start it, on a socket for port 80 handed to it, as an
# unprivileged user without capabilities in a network of its own, serves the page from /etc;
# an edit to it is kept by an upgrade and the package removes and purges cleanly. The portable archive's server serves its page from wherever it
# is unpacked.
# Environment: VERSION, DEB, TGZ.

source "$(dirname "$0")/lib.sh"

overlaid=()
cleanup() {
    stop_started
    ((${#overlaid[@]} == 0)) || umount -l "${overlaid[@]}"
    rm -rf "$scratch"
}
# Where /lib is not merged into /usr, dpkg writes there too.
layered=(/usr /etc /var)
[[ -L /lib ]] || layered+=(/lib)
for top in "${layered[@]}"; do
    mkdir -p "$scratch/layers$top/upper" "$scratch/layers$top/work"
    mount -t overlay overlay \
        -o "lowerdir=$top,upperdir=$scratch/layers$top/upper,workdir=$scratch/layers$top/work" \
        "$top" || { fail "a writable layer over $top"; finish; }
    overlaid+=("$top")
done

dpkg_quietly() { dpkg "$@" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; return 1; }; }
check "dpkg -i installs the package (dependencies met, maintainer scripts succeed)" \
    dpkg_quietly -i "$DEB"

echo "the units, with the package installed"
unit="$DEPLOY_DIR/pageserver.service"
check "systemd-analyze verify accepts deploy/pageserver.service and deploy/pageserver.socket" \
    systemd-analyze verify "$unit" "$DEPLOY_DIR/pageserver.socket"
check "they are the units the package installs" \
    eval 'cmp -s "$unit" /usr/lib/systemd/system/pageserver.service &&
        cmp -s "$DEPLOY_DIR/pageserver.socket" /usr/lib/systemd/system/pageserver.socket'
security=$(systemd-analyze security --offline=yes "$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for pageserver.service: //p')
echo "    systemd-analyze security: $security"
check "its exposure level is at most 1.4" awk -v s="${security%% *}" 'BEGIN { exit !(s != "" && s <= 1.4) }'
check "man finds pageserver(1)" bash -c 'man -w pageserver >/dev/null'

echo "the server, installed, started as the units start it"
# As the units run it: systemd-socket-activate, as root, listens on port 80 as the socket does,
# and at the first connection becomes the server, with the socket as descriptor 3 and
# LISTEN_PID its own: in a network of its own (unshare, as PrivateNetwork does), as a user
# without privileges holding no capability.
(cd / && exec systemd-socket-activate --listen=80 unshare --net -- setpriv --reuid=nobody \
    --regid=nogroup --clear-groups --no-new-privs --inh-caps=-all --ambient-caps=-all \
    --bounding-set=-all pageserver) >"$scratch/out.log" 2>"$scratch/err.log" &
started+=($!)
pid=$!
if wait_listening 127.0.0.1 80 && fetch http://127.0.0.1/ && status_is 200; then
    check "it runs as nobody" grep -q "^Uid:[[:space:]]*65534[[:space:]]" "/proc/$pid/status"
    check "with no capability" \
        test "$(grep -cE '^Cap(Eff|Prm|Bnd):[[:space:]]*0{16}$' "/proc/$pid/status")" = 3
    check "its start line names the handed socket's port" \
        grep -qF "Сервер запущен на порту 80. Ожидание подключений..." "$scratch/out.log"
    # State 0A is LISTEN; its own network is the one of /proc/PID/net.
    check "it listens on nothing in its own network" \
        eval '! awk "\$4 == \"0A\"" "/proc/$pid/net/tcp" "/proc/$pid/net/tcp6" | grep -q .'
    for host in 127.0.0.1 '[::1]'; do
        fetch "http://$host/"
        check "GET http://$host/ gives 200 and the sample page" \
            eval 'status_is 200 && body_is "$SAMPLE_PAGE"'
    done
    echo '<!DOCTYPE html><title>edited</title>' >"$scratch/edited.html"
    cp "$scratch/edited.html" /etc/pageserver/index.html
    fetch http://127.0.0.1/
    check "an edit to /etc/pageserver/index.html is served at once" \
        eval 'status_is 200 && body_is "$scratch/edited.html"'
else
    fail "pageserver on a handed socket did not serve: $(cat "$scratch/err.log")"
fi
stop_started

echo "the package upgraded, removed, purged"
check "dpkg -i again keeps the edited page" \
    eval 'dpkg_quietly -i "$DEB" && cmp -s /etc/pageserver/index.html "$scratch/edited.html"'
check "dpkg -r removes the command and keeps the page" \
    eval 'dpkg_quietly -r pageserver && test ! -e /usr/lib/pageserver/server &&
        test ! -L /usr/bin/pageserver && test -f /etc/pageserver/index.html'
check "dpkg -P removes the page too" \
    eval 'dpkg_quietly -P pageserver && test ! -e /etc/pageserver'

echo "the portable archive, unpacked"
mkdir -p "$scratch/tgz" && tar -xzf "$TGZ" -C "$scratch/tgz"
folder="$scratch/tgz/pageserver-$VERSION-linux-x86_64"
(cd / && exec "$folder/server" -port 8080) >"$scratch/out.log" 2>"$scratch/err.log" &
started+=($!)
if wait_listening 127.0.0.1 8080; then
    fetch http://127.0.0.1:8080/
    check "started from another folder, it serves the index.html beside it" \
        eval 'status_is 200 && body_is "$folder/index.html" && body_is "$SAMPLE_PAGE"'
else
    fail "the archive's server did not start: $(cat "$scratch/err.log")"
fi

finish
