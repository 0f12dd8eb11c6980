#!/bin/sh
# systemd-analyze verify on the service unit, run against the built
# executable (the unit names the installed one). Any complaint fails the test:
# verify reports unknown keys and values on standard error but still exits 0.
# Skipped (77) where systemd-analyze is not installed.
set -eu
unit=$1
exe=$2
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not installed: skipped"; exit 77; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=[^ ]*|ExecStart=$exe|" "$unit" > "$dir/license-server.service"
grep -q "^ExecStart=$exe server\$" "$dir/license-server.service"

if ! systemd-analyze verify --man=no "$dir/license-server.service" > "$dir/out" 2>&1; then
    cat "$dir/out"
    exit 1
fi
if [ -s "$dir/out" ]; then
    cat "$dir/out"
    exit 1
fi
echo "unit verified"
