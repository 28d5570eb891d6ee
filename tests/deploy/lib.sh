# shellcheck shell=bash
# Helpers shared by the deployment checks; sourced, not run.

set -uo pipefail
export LC_ALL=C
# A write to a connection the proxy has cut must fail, not end the script.
trap '' PIPE

DEPLOY_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../deploy" && pwd)
SAMPLE_PAGE=$(cd "$DEPLOY_DIR/../www" && pwd)/index.html

failures=0
ok() { echo "  ok    $*"; }
skip() { echo "  skip  $*"; }
fail() {
    echo "  FAIL  $*"
    failures=$((failures + 1))
}
# check DESCRIPTION COMMAND...: the command's status decides.
check() {
    local what=$1
    shift
    if "$@"; then ok "$what"; else fail "$what"; fi
}
finish() {
    if ((failures > 0)); then
        echo "  $failures check(s) failed"
        exit 1
    fi
    exit 0
}

# os_release FIELD: that field of this machine's /etc/os-release (VERSION_CODENAME: bookworm,
# VERSION_ID: 12), empty where it has none.
os_release() {
    (
        . /etc/os-release 2>/dev/null || exit 0
        declare -n field=$1
        printf '%s\n' "${field:-}"
    )
}
# debian_name CODENAME: the release as people name it, "Debian 12 (bookworm)".
debian_name() {
    case $1 in
    bookworm) echo "Debian 12 (bookworm)" ;;
    trixie) echo "Debian 13 (trixie)" ;;
    *) echo "Debian $1" ;;
    esac
}
# debian_mirror: the Debian mirror this machine's apt uses for its own release; every mirror
# serves every release.
debian_mirror() {
    local mirror
    mirror=$(apt-get indextargets --format '$(SITE)' 'Identifier: Packages' \
        "Release: $(os_release VERSION_CODENAME)" 'Component: main' 2>/dev/null | head -n 1)
    echo "${mirror:-http://deb.debian.org/debian}"
}

# Processes this script started, stopped when it ends; the PID namespace the parts run in
# kills whatever is left if the script itself is killed.
started=()
stop_started() {
    local pid
    for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null; done
    started=()
}
scratch=$(mktemp -d /tmp/pageserver-deploy.XXXXXX)
cleanup() {
    stop_started
    rm -rf "$scratch"
}
trap cleanup EXIT

# wait_listening HOST PORT: up to 10 s for something to accept connections there.
wait_listening() {
    local i
    for ((i = 0; i < 100; i++)); do
        if (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    echo "  nothing listens on $1:$2 after 10 s" >&2
    return 1
}

# start_server DIR PORT: the server copied into DIR beside whatever index.html is there.
start_server() {
    cp "$SERVER_BIN" "$1/server"
    (cd / && exec "$1/server" -port "$2") >"$1/out.log" 2>"$1/err.log" &
    started+=($!)
    server_pid=$!
    wait_listening 127.0.0.1 "$2"
}

# fetch URL [CURL ARGS...]: one request on a new connection; sets status, and leaves the
# headers in $scratch/headers and the body in $scratch/body.
fetch() {
    local url=$1
    shift
    rm -f "$scratch/headers" "$scratch/body"
    status=$(curl -sS --max-time 5 -D "$scratch/headers" -o "$scratch/body" -w '%{http_code}' \
        "$@" "$url" 2>"$scratch/curl.err") || status="curl: $(cat "$scratch/curl.err")"
}
# header NAME: the value of that header in the last response, without the CR.
header() {
    grep -i "^$1:" "$scratch/headers" | head -n 1 | sed -e 's/^[^:]*: *//' -e 's/\r$//'
}
body_is() { cmp -s "$scratch/body" "$1"; }
status_is() {
    [[ $status == "$1" ]] || { echo "    status: $status" >&2; return 1; }
}

# slow_client HOST PORT: sends a request head one byte a second, never finishing it, for up
# to 20 s; prints the seconds until the other side answered or closed, or "never". Calls
# on_slow_tick (if defined) once a second meanwhile.
slow_client() {
    local head=$'GET / HTTP/1.1\r\nHost: localhost\r\nUser-Agent: one byte a second' fd i line
    local start=$EPOCHREALTIME
    exec {fd}<>"/dev/tcp/$1/$2" || { echo "no-connection"; return; }
    for ((i = 0; i < 20; i++)); do
        printf "%s" "${head:i:1}" 1>&"$fd" 2>/dev/null
        if declare -F on_slow_tick >/dev/null; then on_slow_tick; fi
        read -r -t 1 -u "$fd" line
        if (($? <= 128)); then
            exec {fd}<&-
            awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f\n", b - a }'
            return
        fi
    done
    exec {fd}<&-
    echo never
}

# The statistics page that the haproxy checks add on 127.0.0.1:8404, as CSV.
haproxy_stats() { curl -s --max-time 2 'http://127.0.0.1:8404/;csv'; }
# server_stat_sum FIELD: that counter summed over the recipe's servers.
server_stat_sum() {
    haproxy_stats | awk -F, -v field="$1" '
        NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) col[$i] = i; next }
        $1 == "pageservers" && $2 != "BACKEND" { sum += $col[field] }
        END { print sum + 0 }'
}
# server_stat SERVER FIELD: one server's value of FIELD, e.g. its status (UP, DOWN, ...).
server_stat() {
    haproxy_stats | awk -F, -v server="$1" -v field="$2" '
        NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) col[$i] = i; next }
        $1 == "pageservers" && $2 == server { print $col[field] }'
}

# prepare_haproxy: haproxy_command runs haproxy in the foreground with the recipe as it is, but
# for the lines that belong to the system service (its admin socket lives in the service's
# runtime folder, its log goes to the system's syslog), plus the statistics page above.
prepare_haproxy() {
    sed -e '/^[[:space:]]*stats socket /d' -e '/^[[:space:]]*log \/dev\/log/d' \
        "$DEPLOY_DIR/haproxy.cfg" >"$scratch/haproxy.cfg"
    local removed=$(($(wc -l <"$DEPLOY_DIR/haproxy.cfg") - $(wc -l <"$scratch/haproxy.cfg")))
    check "the recipe has the three service-only lines that the test leaves out" \
        test "$removed" = 3
    cat >"$scratch/stats.cfg" <<EOS
listen test-stats
    bind 127.0.0.1:8404
    stats enable
    stats uri /
EOS
    haproxy_command=(haproxy -db -f "$scratch/haproxy.cfg" -f "$scratch/stats.cfg")
}

# Microseconds since the epoch.
now_us() { echo "${EPOCHREALTIME/./}"; }
