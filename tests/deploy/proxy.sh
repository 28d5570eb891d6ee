#!/usr/bin/env bash
# The server behind the real proxy, configured by the recipe in deploy/, on the loopback of a
# network namespace of its own (run.sh provides it): a client too slow to send its request is
# cut by the proxy and never reaches the server; through the proxy come the page, a 304 on
# revalidation and a range; the proxy reuses its connections to the server; and the server
# keeps serving.
# Usage: proxy.sh nginx|haproxy. Environment: SERVER_BIN.

source "$(dirname "$0")/lib.sh"

proxy=$1
for port in 8888 8889; do
    mkdir -p "$scratch/site-$port"
    cp "$SAMPLE_PAGE" "$scratch/site-$port/index.html"
done

case $proxy in
nginx)
    # The recipe's upstream is one server.
    server_ports=(8888)
    # Connections each worker may keep to the upstream while requests come one at a time.
    reuse_limit=2
    mkdir -p "$scratch/nginx"
    # What Debian's nginx.conf puts around a site, with every path in this scratch folder.
    cat >"$scratch/nginx.conf" <<EOF
worker_processes $reuse_limit;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
    access_log $scratch/nginx/access.log;
    client_body_temp_path $scratch/nginx/body;
    proxy_temp_path $scratch/nginx/proxy;
    fastcgi_temp_path $scratch/nginx/fastcgi;
    uwsgi_temp_path $scratch/nginx/uwsgi;
    scgi_temp_path $scratch/nginx/scgi;
    include $DEPLOY_DIR/nginx.conf;
}
EOF
    proxy_command=(nginx -e "$scratch/nginx/error.log" -c "$scratch/nginx.conf")
    config_check=(nginx -q -t -e "$scratch/nginx/error.log" -c "$scratch/nginx.conf")
    proxy_log="$scratch/nginx/error.log"
    # Connections to the upstream port so far, closed ones included (TIME-WAIT), each counted
    # once by the port at its other end; the namespace is new, so nothing else is counted.
    upstream_connections() {
        ss -Htan | awk '$1 != "LISTEN" {
            for (i = 4; i <= 5; i++) if ($i ~ /:8888$/) { other = (i == 4) ? $5 : $4
                sub(/.*:/, "", other); ports[other] = 1 } }
            END { print length(ports) }'
    }
    ;;
haproxy)
    server_ports=(8888 8889)
    # Two servers, and an idle connection to each kept by each of haproxy's threads, of which
    # it runs one per processor.
    reuse_limit=$((2 * $(nproc)))
    prepare_haproxy
    proxy_command=("${haproxy_command[@]}")
    config_check=(haproxy -q -c "${haproxy_command[@]:2}")
    proxy_log="$scratch/haproxy.log"
    # Connections haproxy has opened to the servers for requests (health checks not counted).
    upstream_connections() { server_stat_sum connect; }
    ;;
*)
    echo "usage: $0 nginx|haproxy" >&2
    exit 2
    ;;
esac

echo "$proxy, configured by its recipe in deploy/"
for port in "${server_ports[@]}"; do
    start_server "$scratch/site-$port" "$port" || { fail "the server on $port did not start"; finish; }
    server_pids+=("$server_pid")
done
check "$proxy accepts the configuration" "${config_check[@]}"
"${proxy_command[@]}" >>"$proxy_log" 2>&1 &
started+=($!)
if ! wait_listening 127.0.0.1 80; then
    fail "$proxy did not start: $(tail -n 5 "$proxy_log")"
    finish
fi

# Counted from here: the checks above that the servers listen made connections of their own.
baseline=$(upstream_connections)
new_upstream_connections() { echo $(($(upstream_connections) - baseline)); }

# First, while nothing else happens: a client sending its request head a byte a second.
on_slow_tick() { new_upstream_connections >>"$scratch/slow-ticks"; }
cut_after=$(slow_client 127.0.0.1 80)
if [[ $cut_after == never ]]; then
    echo "    the slow client was not cut in 20 s"
else
    echo "    the slow client was cut after $cut_after s"
fi
# The recipes allow 10 s for a request head.
check "the slow client is cut by $proxy, after 5 to 15 s" \
    awk -v t="$cut_after" 'BEGIN { exit !(t ~ /^[0-9.]+$/ && t >= 5 && t <= 15) }'
check "meanwhile no connection reached the server" \
    bash -c "! grep -qv '^0$' '$scratch/slow-ticks'"

for host in 127.0.0.1 '[::1]'; do
    fetch "http://$host/"
    check "GET http://$host/ through $proxy gives 200 and the page" \
        eval 'status_is 200 && body_is "$SAMPLE_PAGE"'
done
check "with Cache-Control: no-cache added" test "$(header Cache-Control)" = no-cache
last_modified=$(header Last-Modified)
check "and Last-Modified" test -n "$last_modified"

fetch http://127.0.0.1/ -H "If-Modified-Since: $last_modified"
check "revalidation with If-Modified-Since gives 304 without a body" \
    eval 'status_is 304 && test ! -s "$scratch/body"'

fetch http://127.0.0.1/ -H "Range: bytes=10-19"
check "Range: bytes=10-19 gives 206 with those bytes" \
    eval 'status_is 206 && cmp -s "$scratch/body" <(tail -c +11 "$SAMPLE_PAGE" | head -c 10)'
check "and Content-Range: bytes 10-19/SIZE" \
    test "$(header Content-Range)" = "bytes 10-19/$(stat -c %s "$SAMPLE_PAGE")"

fetch http://127.0.0.1/elsewhere
check "another path gives the server's 404" eval 'status_is 404 && grep -q "404 page not found" "$scratch/body"'

answered=0
for ((i = 0; i < 30; i++)); do
    fetch http://127.0.0.1/
    [[ $status == 200 ]] && answered=$((answered + 1))
done
check "30 more requests, each on a new client connection, all give 200" test "$answered" = 30
connections=$(new_upstream_connections)
echo "    35 requests through $proxy used $connections connection(s) to the server"
check "the proxy reuses its connections to the server (at most $reuse_limit)" \
    test "$connections" -ge 1 -a "$connections" -le "$reuse_limit"

for i in "${!server_ports[@]}"; do
    check "the server on ${server_ports[i]} still runs" kill -0 "${server_pids[i]}"
    fetch "http://127.0.0.1:${server_ports[i]}/"
    check "and answers directly with the page" eval 'status_is 200 && body_is "$SAMPLE_PAGE"'
done

finish
