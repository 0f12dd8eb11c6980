#!/usr/bin/env bash
# liblicense-client as an application developer gets it: installed into a
# scratch prefix with `cmake --install`, found with pkg-config, and used from
# C11, C++ and Python (the module installed with pip) against the built
# server executable. Also: only lc_ symbols are exported, and the SONAME.
#   installed_test.sh BUILD_DIR SOURCE_DIR LICENSE_SERVER_EXE
set -euo pipefail
build=$1 src=$2 exe=$3
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
for component in libclient clientdev; do
  cmake --install "$build" --component "$component" --prefix "$prefix" >/dev/null
done
lib=$(find "$prefix" -name 'liblicense-client.so.1' | head -1)
[ -n "$lib" ] || fail "liblicense-client.so.1 not installed"
pcdir=$(dirname "$(find "$prefix" -name license-client.pc | head -1)")
libdir=$(dirname "$lib")
[ -e "$libdir/liblicense-client.so" ] || fail "no link name liblicense-client.so"

# ---- the ABI: SONAME and exported symbols -----------------------------------
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = liblicense-client.so.1 ] || fail "SONAME is $soname, not liblicense-client.so.1"
exported=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | grep -v '^LICENSE_CLIENT_1$')
others=$(printf '%s\n' "$exported" | grep -v '^lc_' || true)
[ -z "$others" ] || fail "symbols other than lc_* exported: $(printf '%s' "$others" | head -5 | tr '\n' ' ')"
count=$(printf '%s\n' "$exported" | grep -c '^lc_')
[ "$count" -ge 20 ] || fail "only $count lc_ symbols exported"
echo "exports: $count lc_ symbols, nothing else"

# ---- a server with one licence ----------------------------------------------
data=$work/data
mkdir -p "$data"
"$src/scripts/make-tls-identity.sh" "$data/tls" >/dev/null 2>&1 || fail "make-tls-identity.sh"
cat > "$work/cad.lic" <<'LIC'
{"payload":{"version":1,"license_id":"L-1","product_id":"cad","customer_id":"c","max_seats":2,"features":[],"issuer":"i"},"signature":"s"}
LIC
export LICENSE_SERVER_DATA_DIR=$data NO_COLOR=1
unset LICENSE_SERVER_TLS_DIR SPDLOG_LEVEL
"$exe" import "$work/cad.lic" >/dev/null || fail "import"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
server=127.0.0.1:$port
"$exe" server --bind "$server" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q 'seat server listening' "$work/server.log" && break; sleep 0.1; done
grep -q 'seat server listening' "$work/server.log" || fail "server did not start: $(cat "$work/server.log")"
seats() { "$exe" status --server "$server" --json | python3 -c 'import json,sys; print(sum(d["seats_in_use"] for d in json.load(sys.stdin)["licenses"]))'; }

# ---- C11 -----------------------------------------------------------------------
export PKG_CONFIG_PATH=$pcdir
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/checkout" "$src/license-client/tests/checkout.c" \
  $(pkg-config --cflags --libs license-client) || fail "C program does not build"
LD_LIBRARY_PATH=$libdir "$work/checkout" "$server" cad || fail "C program"
[ "$(seats)" = 0 ] || fail "C program left a seat"

# ---- C++ -----------------------------------------------------------------------
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror -o "$work/wrapper" "$src/license-client/tests/wrapper.cpp" \
  $(pkg-config --cflags --libs license-client) || fail "C++ program does not build"
LD_LIBRARY_PATH=$libdir "$work/wrapper" "$server" cad || fail "C++ program"
[ "$(seats)" = 0 ] || fail "C++ program left a seat"

# ---- Python, installed with pip ----------------------------------------------------
cp -r "$src/python" "$work/python-src"
# Debian's python3 with its pip, setuptools and wheel: no network needed.
py=/usr/bin/python3
"$py" -m pip install --quiet --no-build-isolation --no-deps --target "$work/site" "$work/python-src" \
  >"$work/pip.log" 2>&1 || fail "pip install ./python: $(tail -5 "$work/pip.log")"
PYTHONPATH=$work/site LICENSE_CLIENT_LIBRARY=$lib "$py" "$src/license-client/tests/python_test.py" "$server" "$exe" ||
  fail "Python module"
echo "ok"
