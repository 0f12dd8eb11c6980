#!/usr/bin/env bash
# Compares the seat server with a reference TLS terminator on loopback: nginx's
# stream module with mandatory client certificates, session tickets and a
# session cache, the seat server's protocol versions and TLS 1.2 cipher suites,
# and one fixed reply (a framed checkout reply, written by seat-bench) to every
# connection. Both use the same identity; seat-bench runs its full and resumed
# exchange scenarios against each, round after round, with the same clients,
# and prints the rates, latencies, server CPU per exchange and their ratios as
# a Markdown table.
#
#   bench/reference.sh [--bench PATH] [--tls-dir DIR] [--clients N] [--seconds S]
#                      [--rounds R] [--workers W] [-- IDENTITY_OPTIONS...]
#
#   --bench    the seat-bench executable (default: build/test/seat-bench)
#   --tls-dir  an identity made by scripts/make-tls-identity.sh; without it a
#              fresh one is made in a temporary directory, with
#              IDENTITY_OPTIONS passed on to the script (e.g. -- --key-type ec)
#   --workers  nginx worker processes (default: the number of processors)
#   --clients, --seconds, --rounds: as seat-bench (default 8, 4, 2)
#
# The reference is a benchmark peer only, never a dependency of the product;
# install it with:
#   apt-get install nginx libnginx-mod-stream
# This script starts its own nginx (a master and its workers)
# from a generated configuration in a temporary directory and stops it again.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
stream_module=/usr/lib/nginx/modules/ngx_stream_module.so

usage() { sed -n '2,/^set -euo/p' "$0" | sed -e '/^set -euo/d' -e 's/^# \{0,1\}//' >&2; exit 2; }

bench="$root/build/test/seat-bench"
tls_dir=""
clients=8
seconds=4
rounds=2
workers=$(nproc)
identity_options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --bench) [ $# -ge 2 ] || usage; bench=$2; shift ;;
    --tls-dir) [ $# -ge 2 ] || usage; tls_dir=$2; shift ;;
    --clients) [ $# -ge 2 ] || usage; clients=$2; shift ;;
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift ;;
    --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift ;;
    --workers) [ $# -ge 2 ] || usage; workers=$2; shift ;;
    --) shift; identity_options=("$@"); break ;;
    *) usage ;;
  esac
  shift
done

missing=()
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || missing+=(nginx)
[ -f "$stream_module" ] || missing+=(libnginx-mod-stream)
if [ ${#missing[@]} -gt 0 ]; then
  echo "reference.sh: the reference terminator is missing; install it with:" >&2
  echo "  apt-get install nginx libnginx-mod-stream" >&2
  echo "(missing: ${missing[*]})" >&2
  exit 2
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
if [ ! -x "$bench" ]; then
  echo "reference.sh: no seat-bench at $bench; build it (cmake --build build/test --target seat-bench) or give --bench" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/seat-reference.XXXXXX")
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "$tls_dir" ]; then
  tls_dir="$work/tls"
  "$root/scripts/make-tls-identity.sh" ${identity_options[@]+"${identity_options[@]}"} --ca-dir "$work/tls-ca" "$tls_dir" >/dev/null
fi
tls_dir=$(cd "$tls_dir" && pwd)
for f in ca.pem server.pem server.key client.pem client.key; do
  [ -r "$tls_dir/$f" ] || { echo "reference.sh: $tls_dir/$f is missing or unreadable" >&2; exit 2; }
done

"$bench" --write-reply "$work/reply.bin"
# The seat server's TLS 1.2 suites (license_core::tls::TLS12_CIPHERS).
ciphers=$(sed -n '/TLS12_CIPHERS =/,/;/p' "$root/license-core/include/license_core/tls.hpp" \
  | grep -o '"[^"]*"' | tr -d '"\n')
[ -n "$ciphers" ] || { echo "reference.sh: cannot read TLS12_CIPHERS from tls.hpp" >&2; exit 2; }

# A port that is free now; nginx fails to start if another program takes it first.
port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=""
for _ in $(seq 50); do
  candidate=$((20000 + RANDOM % 40000))
  if port_is_free "$candidate"; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "reference.sh: no free port found" >&2; exit 2; }

{
  cat <<EOF
load_module $stream_module;
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 1024; }
stream {
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $tls_dir/server.pem;
    ssl_certificate_key $tls_dir/server.key;
    ssl_client_certificate $tls_dir/ca.pem;
    ssl_verify_client on;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $ciphers;
    ssl_session_cache shared:reference:10m;
    ssl_session_timeout 2h;
    ssl_session_tickets on;
EOF
  # The framed reply as it stands (its length header holds NUL bytes, which
  # nginx keeps); seat-bench chose its length so that no quote, backslash or
  # dollar sign needs escaping.
  printf "    return '"
  cat "$work/reply.bin"
  printf "';\n  }\n}\n"
} > "$work/nginx.conf"

"$nginx_bin" -p "$work" -e "$work/error.log" -c "$work/nginx.conf"
for _ in $(seq 50); do [ -s "$work/nginx.pid" ] && break; sleep 0.1; done
nginx_pid=$(cat "$work/nginx.pid" 2>/dev/null || true)
if [ -z "$nginx_pid" ]; then
  echo "reference.sh: nginx did not start:" >&2
  cat "$work/error.log" >&2
  exit 1
fi

echo "reference: $("$nginx_bin" -v 2>&1 | sed 's/^nginx version: //'), $workers workers, 127.0.0.1:$port, identity $tls_dir"
"$bench" --scenarios full,resumed --tls-dir "$tls_dir" --clients "$clients" --seconds "$seconds" --rounds "$rounds" \
  --reference "127.0.0.1:$port" --reference-pid "$nginx_pid"
