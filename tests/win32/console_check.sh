#!/bin/sh
# An interactive console must show the program's letters whatever its code page. Under Wine
# a pseudo-terminal is a real console to the program, so the server runs on one with a port
# it cannot use, prints its start line and exits at once.
#   usage: console_check.sh path/to/server.exe
set -eu

server=$1
transcript=$(mktemp)
trap 'rm -f "$transcript"' EXIT

# Wine hands console text to the terminal in the locale's encoding.
LC_ALL=C.UTF-8 script -qec "wine '$server' -port abc" "$transcript" </dev/null >/dev/null || true

if grep -q "Сервер запущен на порту abc. Ожидание подключений..." "$transcript"; then
    echo "the console shows the start line's letters"
    exit 0
fi
echo "the start line did not reach the console as written; the console showed:"
cat -v "$transcript"
exit 1
