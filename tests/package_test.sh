#!/bin/sh
# The Debian packages as built by cpack into PKGDIR: their control fields,
# then the installed executable run from a scratch root made with dpkg -x,
# first with the headless package alone, then with the GUI package added.
set -eu
pkgdir=$1
version=$2

fail() { echo "FAIL: $*"; exit 1; }

server_deb=$(ls "$pkgdir"/license-server_"$version"_*.deb)
gui_deb=$(ls "$pkgdir"/license-server-gui_"$version"_*.deb 2>/dev/null || true)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
data=$work/data

# The headless package depends on no GUI library; the GUI package on the
# headless one of the same version.
depends=$(dpkg-deb -f "$server_deb" Depends)
echo "license-server Depends: $depends"
echo "$depends" | grep -Eiq 'gtk|glfw|libgl|libx11|fontconfig|imgui' && fail "headless package depends on GUI libraries"
echo "$depends" | grep -q 'openssl' || fail "license-server-identity needs openssl"
for script in postinst prerm postrm; do
    dpkg-deb --ctrl-tarfile "$server_deb" | tar -t | grep -q "^\./$script\$" || fail "no $script"
done

dpkg -x "$server_deb" "$root"
exe=$root/usr/bin/license-server
for f in usr/bin/license-server-identity usr/lib/systemd/system/license-server.service \
         usr/lib/sysusers.d/license-server.conf usr/lib/tmpfiles.d/license-server.conf; do
    [ -f "$root/$f" ] || fail "$f not in the package"
done
grep -q '^ExecStart=/usr/bin/license-server server$' "$root/usr/lib/systemd/system/license-server.service" \
    || fail "the unit does not run /usr/bin/license-server"
man_page=$(find "$root/usr/share/man/man1" -name 'license-server.1*' | head -n 1)
[ -n "$man_page" ] || fail "no man page"

[ "$("$exe" --version)" = "license-server $version" ] || fail "--version: $("$exe" --version)"

# import and list against a data directory of its own.
mkdir -p "$data"
cat > "$work/acme.lic" <<'LIC'
{"payload":{"version":1,"license_id":"ACME-2027","product_id":"zantu","customer_id":"ACME Ltd","max_seats":25,"issuer":"Zantu Software"},"signature":"sig"}
LIC
out=$(LICENSE_SERVER_DATA_DIR=$data "$exe" import "$work/acme.lic")
echo "$out" | grep -q '^Imported ACME-2027$' || fail "import: $out"
list=$(LICENSE_SERVER_DATA_DIR=$data "$exe" list --json)
echo "$list" | grep -q '"license_id": *"ACME-2027"' || fail "list: $list"

# The identity script as installed.
"$root/usr/bin/license-server-identity" "$work/tls" >/dev/null
[ -f "$work/tls/server.pem" ] && [ -f "$work/tls/admin.key" ] || fail "license-server-identity made no identity"

# The client library's two packages: the shared library alone, and what
# building against it needs.
lib_deb=$(ls "$pkgdir"/liblicense-client1_"$version"_*.deb)
dev_deb=$(ls "$pkgdir"/liblicense-client-dev_"$version"_*.deb)
lib_files=$(dpkg-deb -c "$lib_deb")
echo "$lib_files" | grep -q '/liblicense-client\.so\.1\.0\.0$' || fail "liblicense-client1 holds no liblicense-client.so.1.0.0"
echo "$lib_files" | grep -q '/liblicense-client\.so\.1 -> liblicense-client\.so\.1\.0\.0$' || fail "no SONAME link"
echo "$lib_files" | grep -Eq '\.(h|hpp|pc)$|\.so -> ' && fail "development files in liblicense-client1"
lib_control=$(dpkg-deb --ctrl-tarfile "$lib_deb" | tar -t)
echo "$lib_control" | grep -q '^\./shlibs$' || fail "liblicense-client1 has no shlibs file"
echo "$lib_control" | grep -q '^\./triggers$' || fail "liblicense-client1 does not trigger ldconfig"
dev_files=$(dpkg-deb -c "$dev_deb")
for f in include/license_client.h include/license_client.hpp pkgconfig/license-client.pc; do
    echo "$dev_files" | grep -q "/$f\$" || fail "$f not in liblicense-client-dev"
done
echo "$dev_files" | grep -q '/liblicense-client\.so -> liblicense-client\.so\.1$' || fail "no link name in liblicense-client-dev"
dpkg-deb -f "$dev_deb" Depends | grep -q "liblicense-client1 (= $version)" || fail "liblicense-client-dev: $(dpkg-deb -f "$dev_deb" Depends)"

# No GUI package: one line, status 1. (A build configured without the GUI
# has no GUI package and keeps its own message.)
[ -n "$gui_deb" ] || { echo "packages ok (no GUI package in this build)"; exit 0; }
set +e
err=$(LICENSE_SERVER_DATA_DIR=$data "$exe" gui 2>&1 >/dev/null)
status=$?
set -e
[ "$status" -eq 1 ] || fail "gui without the GUI package: status $status"
[ "$err" = "GUI not installed: install the license-server-gui package" ] || fail "gui without the GUI package: $err"

# With the GUI package extracted into the same root, `gui` finds its
# executable there (no display here, so the window itself cannot open).
if [ -n "$gui_deb" ]; then
    gui_depends=$(dpkg-deb -f "$gui_deb" Depends)
    echo "license-server-gui Depends: $gui_depends"
    echo "$gui_depends" | grep -q "license-server (= $version)" || fail "GUI package does not depend on license-server $version"
    dpkg -x "$gui_deb" "$root"
    [ -x "$root/usr/libexec/license-server/license-server-gui" ] || fail "no GUI executable"
    set +e
    err=$(env -u DISPLAY -u WAYLAND_DISPLAY LICENSE_SERVER_DATA_DIR=$data "$exe" gui 2>&1)
    set -e
    case "$err" in
        *"GUI not installed"*) fail "gui does not find the extracted GUI executable" ;;
    esac
fi
echo "packages ok"
