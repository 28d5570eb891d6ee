# shellcheck shell=bash
# The four servers the benchmarks measure, set up the same way: source this file, then
#
#   PEERS=(server nginx h2o lighttpd)
#   peer_setup NAME PORT WORKDIR DOCROOT
#       writes NAME's configuration under WORKDIR (a folder of its own, made if missing) so that
#       it serves DOCROOT/index.html at "/" and a 404 for every other path, on 127.0.0.1:PORT.
#       For `server` the executable SERVER_BIN is copied to DOCROOT/server (the server serves
#       the index.html beside its own executable, on every interface). Further copies of the
#       server, e.g. two builds side by side, are named server-SOMETHING, each with a
#       DOCROOT of its own.
#   peer_start NAME [WRAPPER...]
#       starts it in the background (never daemonised), records its pid, waits until it answers
#       HEAD / and, for the multi-process ones, until all its worker processes are up. Optional
#       words before the command (e.g. valgrind and its options) run it under that program.
#   peer_stop NAME      TERM, then KILL after 5 s; the worker processes too. Idempotent.
#   peer_pids NAME      every pid whose CPU time and memory count, space-separated (master and
#                       workers; the server and h2o are one process with threads)
#   peer_port NAME      its port
#   peer_version NAME   one line: "nginx/1.22.1", "h2o/2.2.5", "lighttpd/1.4.69",
#                       "server/<git short commit>[+uncommitted]"
#   peer_check NAME     200 with Last-Modified for "/", 404 for "/x"; says what is wrong and
#                       returns 1 otherwise
#   peer_stop_all       stops every peer started through this file
#   peer_free_port      a TCP port free on 127.0.0.1 at the moment of asking
#
# Settings (environment, read when peer_setup runs):
#   SERVER_BIN          the server executable (needed for `server`)
#   PEER_WORKERS        worker processes or threads per server (default: nproc): nginx
#                       worker_processes, h2o num-threads, lighttpd server.max-worker (with 1,
#                       lighttpd serves in its one process). The server has no such option: it
#                       runs an event loop per CPU of its affinity, so start it under taskset
#                       with as many CPUs.
#   PEER_SINGLE=1       one process and one thread, no master process: nginx with
#                       master_process off and worker_processes 1, h2o num-threads 1, lighttpd
#                       without worker processes (the server runs one thread per CPU of its
#                       affinity whatever this says)
#   PEER_NOFILE         descriptors each may use (default: ulimit -n of the caller)
#   PEER_START_TIMEOUT  seconds peer_start waits for an answer (default 10)
#
# The same job for all: no access log, no compression, no open-file cache (nginx
# open_file_cache off, lighttpd stat-cache-engine disable, h2o 2.2 has none to configure;
# what is left of h2o's and lighttpd's reuse of an open file is described where they are set up),
# keep-alive as unlimited as each allows, file sending as each does by default. h2o and
# lighttpd map "/" to a folder of their own, WORKDIR/root, holding only a symbolic link
# index.html -> DOCROOT/index.html, so nothing else in DOCROOT is reachable and a page swapped
# under that name is the one served.
#
# Nothing here starts, stops or reads a system service: every process is started from here
# with a configuration under WORKDIR and stopped by its recorded pid.

PEERS=(server nginx h2o lighttpd)

declare -gA PEER_PORT=() PEER_DIR=() PEER_DOCROOT=() PEER_PID=() PEER_MODE=()
PEER_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

_peer_die() { echo "peers: $*" >&2; return 1; }

_peer_kind() { # name: server, nginx, h2o or lighttpd
    case $1 in
        server | server-*) echo server ;;
        nginx | h2o | lighttpd) echo "$1" ;;
        *) _peer_die "unknown server '$1' (one of: ${PEERS[*]}, server-NAME)" ;;
    esac
}

_peer_bin() {
    case $(_peer_kind "$1") in
        server) echo "${PEER_DOCROOT[$1]}/server" ;;
        nginx) command -v nginx || echo /usr/sbin/nginx ;;
        h2o) command -v h2o || echo /usr/bin/h2o ;;
        lighttpd) command -v lighttpd || echo /usr/sbin/lighttpd ;;
    esac
}

_peer_root_folder() { # workdir docroot: WORKDIR/root with only index.html, a link to DOCROOT's
    mkdir -p "$1/root"
    ln -sfn "$2/index.html" "$1/root/index.html"
}

peer_setup() { # name port workdir docroot
    local name=$1 port=$2 dir=$3 docroot=$4 kind
    kind=$(_peer_kind "$name") || return 1
    [[ $port =~ ^[1-9][0-9]*$ ]] || { _peer_die "port must be a number: '$port'"; return 1; }
    [[ -d $docroot ]] || { _peer_die "no such folder: $docroot"; return 1; }
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    docroot=$(cd "$docroot" && pwd)
    local single=${PEER_SINGLE:-0} workers=${PEER_WORKERS:-$(nproc)} nofile=${PEER_NOFILE:-$(ulimit -n)}
    PEER_PORT[$name]=$port
    PEER_DIR[$name]=$dir
    PEER_DOCROOT[$name]=$docroot
    PEER_MODE[$name]=$single:$workers
    case $kind in
        server)
            [[ -n ${SERVER_BIN:-} && -x $SERVER_BIN ]] || { _peer_die "SERVER_BIN is not an executable: '${SERVER_BIN:-}'"; return 1; }
            cp "$SERVER_BIN" "$docroot/server.new.$$"
            mv -f "$docroot/server.new.$$" "$docroot/server"
            ;;
        nginx)
            local wp=$workers mp=on wc=$((nofile < 32768 ? nofile : 32768))
            [[ $single == 1 ]] && { wp=1; mp=off; }
            mkdir -p "$dir/logs"
            cat >"$dir/nginx.conf" <<EOF
# One worker per core (or one process, no master), keep-alive without limits, no access log,
# no open-file cache: every request opens the file.
user root;
worker_processes $wp;
master_process $mp;
worker_rlimit_nofile $nofile;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events {
    worker_connections $wc;
}
http {
    types { text/html html; }
    default_type text/plain;
    access_log off;
    gzip off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    open_file_cache off;
    keepalive_requests 1000000000;
    keepalive_timeout 3600s;
    client_body_temp_path $dir/client_body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$port;
        location = / {
            root $docroot;
            try_files /index.html =404;
        }
        location / {
            return 404 "404 page not found\n";
        }
    }
}
EOF
            "$(_peer_bin nginx)" -t -q -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" || return 1
            ;;
        h2o)
            local threads=$workers
            [[ $single == 1 ]] && threads=1
            _peer_root_folder "$dir" "$docroot"
            # h2o 2.2 has no open-file cache setting. It opens the file anew in every turn of
            # its event loop, but requests served in the same turn share one open (strace:
            # one openat per request over one connection, about one per five at ab -c10). http1-request-timeout is also the keep-alive idle limit;
            # there is no limit on requests per connection. No access-log, no compress: off.
            cat >"$dir/h2o.conf" <<EOF
user: root
num-threads: $threads
max-connections: $nofile
http1-request-timeout: 3600
listen:
  host: 127.0.0.1
  port: $port
error-log: $dir/error.log
hosts:
  default:
    paths:
      "/":
        file.dir: $dir/root
EOF
            "$(_peer_bin h2o)" -t -c "$dir/h2o.conf" >"$dir/check.log" 2>&1 || { cat "$dir/check.log" >&2; return 1; }
            ;;
        lighttpd)
            local mw=$workers
            [[ $single == 1 ]] && mw=0
            _peer_root_folder "$dir" "$docroot"
            # No modules beyond the built-in ones (so no access log, no compression). The
            # stat cache is off; 1.4.69 still keeps a file's descriptor between requests and
            # checks it with fstatat each time (no setting turns that off). Keep-alive limits
            # are 16-bit settings: 65535 is the most each allows.
            cat >"$dir/lighttpd.conf" <<EOF
server.modules = ()
server.document-root = "$dir/root"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$dir/error.log"
server.max-worker = $mw
server.max-fds = $nofile
server.max-connections = $((nofile / 2))
server.stat-cache-engine = "disable"
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 65535
server.max-read-idle = 65535
server.max-write-idle = 65535
index-file.names = ("index.html")
mimetype.assign = (".html" => "text/html")
EOF
            "$(_peer_bin lighttpd)" -tt -f "$dir/lighttpd.conf" >"$dir/check.log" 2>&1 || { cat "$dir/check.log" >&2; return 1; }
            ;;
    esac
}

# How many processes serve once it is up (the master not counted).
_peer_workers_expected() {
    local name=$1 single=${PEER_MODE[$1]%%:*} workers=${PEER_MODE[$1]##*:}
    [[ $single == 1 ]] && { echo 0; return; }
    case $(_peer_kind "$name") in
        nginx) echo "$workers" ;;
        # lighttpd serves in its own process, forking none, when it is given a single worker.
        lighttpd) [[ $workers -gt 1 ]] && echo "$workers" || echo 0 ;;
        *) echo 0 ;;
    esac
}

peer_start() { # name [wrapper...]
    local name=$1 kind
    shift
    kind=$(_peer_kind "$name") || return 1
    [[ -n ${PEER_DIR[$name]:-} ]] || { _peer_die "$name: peer_setup first"; return 1; }
    [[ -z ${PEER_PID[$name]:-} ]] || { _peer_die "$name is already running (pid ${PEER_PID[$name]})"; return 1; }
    local dir=${PEER_DIR[$name]} bin
    bin=$(_peer_bin "$name")
    local -a cmd
    case $kind in
        server) cmd=("$bin" -port "${PEER_PORT[$name]}") ;;
        nginx) cmd=("$bin" -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf") ;;
        h2o) cmd=("$bin" -c "$dir/h2o.conf") ;;
        lighttpd) cmd=("$bin" -D -f "$dir/lighttpd.conf") ;;
    esac
    # A process group of its own: lighttpd's master signals its whole group when it stops,
    # which must not reach the script that started it.
    python3 -c 'import os, sys; os.setpgid(0, 0); os.execvp(sys.argv[1], sys.argv[1:])' \
        "$@" "${cmd[@]}" >>"$dir/stdout" 2>>"$dir/stderr" </dev/null &
    PEER_PID[$name]=$!
    local pid=$! port=${PEER_PORT[$name]} tries=$((${PEER_START_TIMEOUT:-10} * 10)) up=""
    for _ in $(seq "$tries"); do
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid" 2>/dev/null || true
            PEER_PID[$name]=""
            _peer_die "$name exited at start: $(tail -n 3 "$dir/stderr" "$dir/error.log" 2>/dev/null | tr -s '\n' ' ')"
            return 1
        fi
        # HEAD: the page may be a large one.
        if curl -s -I -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; then up=1; break; fi
        sleep 0.1
    done
    [[ -n $up ]] || { _peer_die "$name did not answer on port $port"; return 1; }
    local want
    want=$(_peer_workers_expected "$name")
    if [[ $want -gt 0 ]]; then
        for _ in $(seq "$tries"); do
            [[ $(pgrep -P "$pid" | wc -l) -ge $want ]] && return 0
            sleep 0.1
        done
        _peer_die "$name: $want worker processes expected, $(pgrep -P "$pid" | wc -l) running"
        return 1
    fi
}

peer_pids() { # name
    local pid=${PEER_PID[$1]:-}
    [[ -n $pid ]] || return 0
    case $(_peer_kind "$1") in
        nginx | lighttpd) echo "$pid" $(pgrep -P "$pid") ;;
        # h2o's one child is its crash-report helper (a perl script), idle unless h2o
        # crashes: not counted.
        *) echo "$pid" ;;
    esac
}

peer_stop() { # name: TERM, then KILL after 5 s
    local name=$1 pid=${PEER_PID[$1]:-} all p
    [[ -n $pid ]] || return 0
    all=$(peer_pids "$name")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
    # Workers that outlived their master (only pids this file started).
    for p in $all; do
        [[ $p == "$pid" ]] && continue
        for _ in $(seq 20); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$p" 2>/dev/null || true
    done
    PEER_PID[$name]=""
}

peer_free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

peer_stop_all() {
    local n
    for n in "${!PEER_PID[@]}"; do peer_stop "$n"; done
}

peer_port() { echo "${PEER_PORT[$1]:-}"; }

peer_version() { # name
    case $(_peer_kind "$1") in
        server)
            local root commit dirty=""
            root=$(cd "$PEER_LIB_DIR/.." && pwd)
            commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
            git -C "$root" diff --quiet HEAD -- src server.cpp CMakeLists.txt 2>/dev/null || dirty="+uncommitted"
            echo "server/$commit$dirty"
            ;;
        nginx) "$(_peer_bin nginx)" -v 2>&1 | sed -n 's/^nginx version: //p' | head -n 1 ;;
        h2o) "$(_peer_bin h2o)" --version 2>/dev/null | sed -n 's/^h2o version /h2o\//p' | head -n 1 ;;
        lighttpd) "$(_peer_bin lighttpd)" -v 2>/dev/null | head -n 1 | cut -d' ' -f1 ;;
        *) _peer_die "unknown server '$1'" ;;
    esac
}

peer_check() { # name
    local port=${PEER_PORT[$1]} head code
    head=$(curl -s -I --max-time 5 "http://127.0.0.1:$port/" | tr -d '\r')
    code=$(printf '%s\n' "$head" | sed -n '1s/^HTTP\/[0-9.]* \([0-9]*\).*/\1/p')
    [[ $code == 200 ]] || { _peer_die "$1: HEAD / gave '${code:-nothing}', not 200"; return 1; }
    printf '%s\n' "$head" | grep -qi '^last-modified:' || { _peer_die "$1: no Last-Modified for /"; return 1; }
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port/x")
    [[ $code == 404 ]] || { _peer_die "$1: GET /x gave '$code', not 404"; return 1; }
}
