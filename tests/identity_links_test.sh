#!/usr/bin/env bash
# Root runs the identity script and the package's postinst against a data
# directory that an unprivileged user (nobody, standing in for the service
# account) prepared, with symbolic links planted at the names they touch and
# pointing at root's own files. No root file outside may change mode, owner
# or content; where something is in the way the script refuses with status 1
# and one clear line; the normal paths still work.
#   identity_links_test.sh IDENTITY_SCRIPT POSTINST
# Skipped (77) unless run as root.
set -euo pipefail
script=$1
postinst=$2

[ "$(id -u)" -eq 0 ] || { echo "not root: skipped (root runs the scripts here against a tree of user nobody)"; exit 77; }
command -v setpriv >/dev/null 2>&1 || { echo "setpriv not installed: skipped"; exit 77; }
uid=$(id -u nobody)
gid=$(id -g nobody)
as_nobody() { (cd / && setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"); }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

# Root's files that a planted link may point at.
victims=$work/victims
mkdir -m 0755 "$victims" "$victims/dir"
printf 'root secret\n' > "$victims/secret" && chmod 0600 "$victims/secret"
printf 'root public\n' > "$victims/public" && chmod 0644 "$victims/public"
snapshot() {
  (cd "$victims" && find . -printf '%p %u:%g %m %y\n' | sort && find . -type f -exec sha256sum {} + | sort)
}
before=$(snapshot)
victims_unchanged() { # what
  local now
  now=$(snapshot)
  [ "$now" = "$before" ] || fail "$1: root's files changed:"$'\n'"$(diff <(echo "$before") <(echo "$now") || true)"
}

# A scratch root like the package's: /var/lib/license-server of the service
# user, /etc and /usr/bin of root. postinst's systemd helpers are stubs.
stubs=$work/stubs
mkdir "$stubs"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\nexit 0\n' > "$stubs/$tool" && chmod 0755 "$stubs/$tool"
done
n=0
new_root() {
  n=$((n + 1))
  root=$work/root$n
  data=$root/var/lib/license-server
  ca=$root/etc/license-server/ca
  install -d -m 0755 "$root" "$root/var" "$root/var/lib" "$root/etc" "$root/usr" "$root/usr/bin"
  install -m 0755 "$script" "$root/usr/bin/license-server-identity"
  install -d -m 0750 -o "$uid" -g "$gid" "$data"
}
run_postinst() { # output file
  LICENSE_SERVER_ROOT=$root LICENSE_SERVER_USER=nobody PATH="$stubs:$PATH" sh "$postinst" configure "" > "$1" 2>&1
}
# run_script EXPECTED-STATUS MESSAGE-PART WHAT ARGS...: the identity script as root.
run_script() {
  local want=$1 part=$2 what=$3 status=0
  shift 3
  bash "$script" "$@" > "$work/out" 2>&1 || status=$?
  [ "$status" -eq "$want" ] || fail "$what: status $status, expected $want: $(cat "$work/out")"
  if [ -n "$part" ]; then
    grep -qF -- "$part" "$work/out" || fail "$what: no \"$part\" in: $(cat "$work/out")"
    [ "$(wc -l < "$work/out")" -eq 1 ] || fail "$what: not one line: $(cat "$work/out")"
  fi
}
owner_mode() { stat -c '%U %a' -- "$1"; }

# 1. A fresh install: the identity of nobody in tls, the CA key root's alone
# outside the service's directory.
new_root
run_postinst "$work/postinst.out" || fail "postinst: status $?: $(cat "$work/postinst.out")"
for f in ca.pem server.pem client.pem admin.pem; do
  [ "$(owner_mode "$data/tls/$f")" = "nobody 644" ] || fail "fresh install: tls/$f is $(owner_mode "$data/tls/$f")"
done
for f in server.key client.key admin.key; do
  [ "$(owner_mode "$data/tls/$f")" = "nobody 600" ] || fail "fresh install: tls/$f is $(owner_mode "$data/tls/$f")"
done
[ "$(owner_mode "$ca")" = "root 700" ] || fail "fresh install: the CA directory is $(owner_mode "$ca")"
[ "$(owner_mode "$ca/ca.key")" = "root 600" ] || fail "fresh install: ca.key is $(owner_mode "$ca/ca.key")"
[ ! -e "$data/tls-ca" ] || fail "fresh install: a CA directory in the service's directory"
grep -qF "the CA key is in $ca" "$work/postinst.out" || fail "postinst does not say where the CA key is: $(cat "$work/postinst.out")"

# 2. An identity that root made for the service user, the CA key in a
# directory of root's: --admin-only --force with links at the predictable
# temporaries of the next process ids never writes through them, and the new
# pair is the service user's.
new_root
bash "$script" --ca-dir "$work/ca" "$data/tls" > "$work/out" 2>&1 || fail "identity for nobody: $(cat "$work/out")"
chown -R nobody: "$data/tls"
tls=$data/tls
cadir=$work/ca
# (One process plants them all, so the test itself uses up few of those ids.)
last=$(cat /proc/sys/kernel/ns_last_pid)
as_nobody perl -e 'my ($dir, $from, $victims) = @ARGV;
  for my $i ($from .. $from + 5000) {
    symlink("$victims/secret", "$dir/admin.key.new.$i") or die "$!";
    symlink("$victims/public", "$dir/admin.pem.new.$i") or die "$!";
  }' "$tls" "$((last + 1))" "$victims"
old_admin=$(cat "$tls/admin.pem")
run_script 0 "" "--admin-only --force beside planted temporaries" --admin-only --force --ca-dir "$cadir" "$tls"
victims_unchanged "--admin-only --force beside planted temporaries"
[ "$(cat "$tls/admin.pem")" != "$old_admin" ] || fail "--admin-only --force: admin.pem not replaced"
[ "$(owner_mode "$tls/admin.key")" = "nobody 600" ] || fail "--admin-only --force: admin.key is $(owner_mode "$tls/admin.key")"
[ "$(owner_mode "$tls/admin.pem")" = "nobody 644" ] || fail "--admin-only --force: admin.pem is $(owner_mode "$tls/admin.pem")"
as_nobody find "$tls" -name '*.new.*' -delete

# 3. A link at each name the script reads or replaces: refused, nothing changed.
for name in admin.pem admin.key ca.pem server.key ca.key; do
  case "$name" in
    server.key|ca.key) options=(--force --ca-dir "$work/ca-of-force") ;;
    *) options=(--admin-only --force --ca-dir "$cadir") ;;
  esac
  [ ! -e "$tls/$name" ] || as_nobody mv "$tls/$name" "$tls/$name.saved"
  as_nobody ln -s "$victims/secret" "$tls/$name"
  run_script 1 "$tls/$name is a symbolic link" "${options[0]} with a link at $name" "${options[@]}" "$tls"
  victims_unchanged "${options[0]} with a link at $name"
  as_nobody rm -f "$tls/$name"
  [ ! -e "$tls/$name.saved" ] || as_nobody mv "$tls/$name.saved" "$tls/$name"
done
[ ! -e "$work/ca-of-force" ] || fail "--force with a link in the way still wrote a CA key"

# 4. Directories: the identity directory or the CA directory a link, the CA
# directory in the service's directory (the old default beside tls), or
# inside the identity directory.
as_nobody ln -s "$victims/dir" "$data/linked-tls"
run_script 1 "linked-tls is a symbolic link" "identity directory a link" --force --ca-dir "$work/ca-2" "$data/linked-tls"
ln -s "$victims/dir" "$work/ca-link"
run_script 1 "ca-link is a symbolic link" "CA directory a link" --admin-only --force --ca-dir "$work/ca-link" "$tls"
as_nobody ln -s "$victims/dir" "$tls-ca"
run_script 1 "tls-ca is a symbolic link" "CA directory in the service's directory" --admin-only --force "$tls"
as_nobody rm -f "$tls-ca"
as_nobody mkdir -m 0700 "$tls-ca"
run_script 1 "can be changed by user nobody" "CA directory of the service user" --force "$tls"
run_script 2 "the CA directory must not be" "CA directory inside the identity directory" --force --ca-dir "$work/x/../tls-of-root/ca" "$work/tls-of-root"
mkdir -m 0700 "$work/other-ca"
chown nobody "$work/other-ca"
run_script 1 "other-ca can be changed by user nobody" "CA directory of another user" --admin-only --force --ca-dir "$work/other-ca" "$tls"
victims_unchanged "directories"

# 5. postinst on an upgrade whose old CA directory (tls-ca, in the service's
# directory) is a link, a directory of the service user with links inside, or
# whose tls is a link: nothing of root's changes and no identity is made.
for plant in link foreign-dir tls-link; do
  new_root
  case "$plant" in
    link) as_nobody ln -s "$victims/dir" "$data/tls-ca" ;;
    foreign-dir)
      as_nobody mkdir -m 0700 "$data/tls-ca"
      as_nobody ln -s "$victims/secret" "$data/tls-ca/ca.key"
      as_nobody ln -s "$victims/public" "$data/tls-ca/ca.pem"
      ;;
    tls-link) as_nobody ln -s "$victims/dir" "$data/tls" ;;
  esac
  run_postinst "$work/postinst.out" || fail "postinst with $plant: status $?"
  victims_unchanged "postinst with $plant"
  [ ! -e "$ca/ca.key" ] || fail "postinst with $plant: made or moved a CA key"
  grep -q 'license-server: .*\(not a directory\|not root.s alone\|symbolic link\)' "$work/postinst.out" ||
    fail "postinst with $plant: no refusal: $(cat "$work/postinst.out")"
done

# 6. postinst moves the CA key of an earlier install from tls-ca (root's,
# 0700) to the CA directory, keeping content and mode; the identity stays.
new_root
mkdir -m 0700 "$data/tls-ca"
old_key=$(printf 'the old CA key\n')
printf '%s\n' "$old_key" > "$data/tls-ca/ca.key" && chmod 0400 "$data/tls-ca/ca.key"
printf 'the old CA\n' > "$data/tls-ca/ca.pem" && chmod 0644 "$data/tls-ca/ca.pem"
as_nobody mkdir -m 0700 "$data/tls"
as_nobody bash -c 'echo server > "$1/server.pem"' sh "$data/tls"
run_postinst "$work/postinst.out" || fail "postinst migrating: status $?"
[ "$(cat "$ca/ca.key" 2>/dev/null)" = "$old_key" ] || fail "migration: ca.key not moved: $(cat "$work/postinst.out")"
[ "$(owner_mode "$ca/ca.key")" = "root 400" ] || fail "migration: ca.key is $(owner_mode "$ca/ca.key")"
[ "$(cat "$ca/ca.pem" 2>/dev/null)" = "the old CA" ] || fail "migration: ca.pem not moved"
[ ! -e "$data/tls-ca" ] || fail "migration: $data/tls-ca is still there"
[ "$(cat "$data/tls/server.pem")" = server ] || fail "migration: the identity in tls changed"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "root followed no planted link"
