#!/usr/bin/env bash
# Creates a fresh TLS identity for license-server in DIR, the directory the
# server and the check client read at run time:
#   ca.pem                  self-signed certificate authority
#   server.pem, server.key  server certificate for DNS name "license-server"
#   client.pem, client.key  client certificate, CN "license-client"
#   admin.pem, admin.key    client certificate, CN "license-admin": the seat
#                           server answers status and release requests only
#                           for this one; keep it on the server's machine
# Keys are EC P-256 (--key-type ec, the default) or, with --key-type rsa,
# RSA-4096 for the CA and RSA-2048 for the two certificates. Both kinds work
# with the server and clients; EC handshakes cost the server less.
# The CA's own key never goes into DIR: it is written with a copy of ca.pem to
# CA_DIR (--ca-dir; default: DIR with "-ca" appended, beside DIR), from where
# more client certificates can be issued later.
#
# With --admin-only, issues only a new admin pair for the existing identity in
# DIR, signed by the CA key in CA_DIR (replacing an admin pair only with
# --force).
#
# Private keys are PKCS#8, mode 0600, and never readable by others at any
# moment: each file is created with its final mode (0600 for keys, 0644 for
# certificates) under a fresh name and renamed into place. Refuses to
# overwrite an existing identity (in DIR or CA_DIR) unless --force is given;
# --force also removes a CA key that an earlier version of this script left in
# DIR.
#
# Run as root, it writes the files of DIR as the user who controls DIR (the
# owner of DIR or of the directory it is made in, such as the service
# account's /var/lib/license-server), so nothing that user put there can make
# root write, read or change a file elsewhere; CA_DIR must be root's alone.
# Refuses (status 1, one line) a symbolic link at DIR, CA_DIR or a file it
# reads or replaces, a file of another user there, a directory that users
# other than its owner may write, and a CA_DIR inside DIR (status 2).
set -euo pipefail
umask 077

usage_text() {
  cat <<EOF
usage: $0 [--force] [--admin-only] [--key-type ec|rsa] [--ca-dir CA_DIR] DIR

Creates a TLS identity for license-server in DIR (ca.pem, server.pem,
server.key, client.pem, client.key, admin.pem, admin.key) and its CA key in
CA_DIR.

  --key-type ec|rsa  key kind: ec (default) EC P-256 for every key; rsa
                     RSA-4096 for the CA, RSA-2048 for server and client
  --ca-dir CA_DIR    where the CA key and a copy of ca.pem go (default: DIR
                     with "-ca" appended); never DIR or inside it, and only
                     yours to change
  --admin-only       only add an admin pair to the existing identity in DIR,
                     signed by the CA key in CA_DIR
  --force            replace an existing identity and CA key (with
                     --admin-only: an existing admin pair)
  -h, --help         show this text
EOF
}
usage() { usage_text >&2; exit 2; }

force=0
admin_only=0
dir=""
ca_dir=""
key_type=ec
while [ $# -gt 0 ]; do
  case "$1" in
    --force) force=1 ;;
    --admin-only) admin_only=1 ;;
    --ca-dir) [ $# -ge 2 ] || usage; ca_dir=$2; shift ;;
    --ca-dir=*) ca_dir=${1#--ca-dir=} ;;
    --key-type) [ $# -ge 2 ] || usage; key_type=$2; shift ;;
    --key-type=*) key_type=${1#--key-type=} ;;
    -h|--help) usage_text; exit 0 ;;
    -*) usage ;;
    *) [ -z "$dir" ] || usage; dir=$1 ;;
  esac
  shift
done
[ -n "$dir" ] || usage
case "$key_type" in
  ec|rsa) ;;
  *) echo "unknown key type '$key_type' (ec or rsa)" >&2; exit 2 ;;
esac

me=$(id -u)

# A refusal: one line on standard error, status 1, nothing written.
refuse() { echo "$*" >&2; exit 1; }

# walk PATH: resolves PATH the way the kernel will (symbolic links followed
# only where nobody but root and the invoking user could have placed them)
# and finds who controls it, that is who besides root can create, rename or
# replace it or any directory above it. Sets `resolved` (the path without
# links; components that do not exist yet are kept as given) and `ctl` (that
# user's id; 0 when only root can). Refuses a link as the last component, a
# directory that users other than its owner may write (a sticky one such as
# /tmp excepted), an entry of a sticky directory that belongs to neither root
# nor the invoking user (anybody could have made it), and paths that two
# users besides root control.
walk() { # path
  local rest=$1 cur="" comp uid mode hops=0 parent_mode target
  case "$rest" in /*) ;; *) rest="$(pwd -P)/$rest" ;; esac
  ctl=0
  while :; do
    while [ "${rest#/}" != "$rest" ]; do rest=${rest#/}; done
    [ -n "$rest" ] || break
    comp=${rest%%/*}
    rest=${rest#"$comp"}
    case "$comp" in
      .) continue ;;
      ..) cur=${cur%/*}; continue ;;
    esac
    if [ ! -e "$cur/$comp" ] && [ ! -L "$cur/$comp" ]; then
      # Not there yet: made later by the writer, inside what it controls.
      cur="$cur/$comp"
      while [ -n "$rest" ]; do
        rest=${rest#/}
        comp=${rest%%/*}
        rest=${rest#"$comp"}
        case "$comp" in ''|.) ;; ..) cur=${cur%/*} ;; *) cur="$cur/$comp" ;; esac
      done
      break
    fi
    read -r uid mode < <(stat -c '%u %a' -- "$cur/$comp")
    mode=$((8#$mode))
    parent_mode=$((8#$(stat -c %a -- "${cur:-/}")))
    if [ "$uid" -ne 0 ] && [ "$uid" -ne "$me" ] && [ $((parent_mode & 8#1000)) -ne 0 ]; then
      refuse "$cur/$comp belongs to user $(user_name "$uid") in the shared directory ${cur:-/}; refusing to use it"
    fi
    if [ "$uid" -ne 0 ]; then
      if [ "$ctl" -eq 0 ]; then
        ctl=$uid
      elif [ "$uid" -ne "$ctl" ]; then
        refuse "$cur/$comp belongs to user $(user_name "$uid") inside a directory of user $(user_name "$ctl"); refusing to use it"
      fi
    fi
    if [ -L "$cur/$comp" ]; then
      if [ -z "$rest" ]; then
        refuse "$cur/$comp is a symbolic link; refusing to follow it (give the directory it points to)"
      fi
      if [ "$ctl" -ne 0 ] && [ "$ctl" -ne "$me" ]; then
        refuse "$cur/$comp is a symbolic link that user $(user_name "$ctl") can change; refusing to follow it"
      fi
      hops=$((hops + 1))
      [ "$hops" -le 40 ] || refuse "$1: too many levels of symbolic links"
      target=$(readlink -- "$cur/$comp")
      case "$target" in /*) cur="" ;; esac
      rest="$target$rest"
      continue
    fi
    [ -d "$cur/$comp" ] || refuse "$cur/$comp is not a directory"
    if [ $((mode & 8#022)) -ne 0 ] && [ $((mode & 8#1000)) -eq 0 ]; then
      refuse "$cur/$comp is writable by other users; refusing to use it"
    fi
    cur="$cur/$comp"
  done
  resolved=${cur:-/}
}

user_name() { getent passwd "$1" | cut -d: -f1 | grep . || echo "$1"; }

# Runs a command as the writer of DIR: the user who controls it. When root
# makes an identity in a directory another user controls (the service
# account's, say), the files are written by that user, so that nothing it may
# have put there in the meantime can make root write or change anything else.
as_writer() {
  if [ "$writer" -eq "$me" ]; then
    "$@"
  else
    (cd / && setpriv --reuid="$writer" --regid="$writer_gid" --clear-groups -- "$@")
  fi
}

# check_name PATH OWNER...: PATH, a file the script reads or replaces, is a
# regular file of one of the owners, or absent.
check_name() {
  local path=$1 uid o
  shift
  if [ -L "$path" ]; then
    refuse "$path is a symbolic link; refusing to write or read through it"
  fi
  [ -e "$path" ] || return 0
  [ -f "$path" ] || refuse "$path is not a regular file; refusing to replace it"
  uid=$(stat -c %u -- "$path")
  for o in "$@"; do [ "$uid" -eq "$o" ] && return 0; done
  refuse "$path belongs to user $(user_name "$uid"); refusing to replace it"
}

walk "$dir"
rdir=$resolved
writer=$me
if [ "$me" -eq 0 ]; then
  writer=$ctl
elif [ "$ctl" -ne 0 ] && [ "$ctl" -ne "$me" ]; then
  refuse "$dir can be changed by user $(user_name "$ctl"); refusing to write there"
fi
writer_gid=$(getent passwd "$writer" | cut -d: -f4)
[ -n "$writer_gid" ] || writer_gid=$(id -g)
if [ -z "$ca_dir" ]; then
  ca_dir="$rdir-ca"
fi
walk "$ca_dir"
rca=$resolved
case "$rca/" in
  "$rdir/"*)
    echo "the CA directory must not be $dir: the server reads that directory at run time" >&2
    exit 2
    ;;
esac
if [ "$ctl" -ne 0 ] && [ "$ctl" -ne "$me" ]; then
  refuse "the CA directory $ca_dir can be changed by user $(user_name "$ctl"); keep the CA key where only you can (for example --ca-dir /etc/license-server/ca)"
fi
if [ -L "$rca" ] || { [ -e "$rca" ] && [ ! -d "$rca" ]; }; then
  refuse "$ca_dir is not a directory; refusing to use it"
fi
if [ -d "$rca" ] && [ "$(stat -c %u -- "$rca")" -ne "$me" ]; then
  refuse "$ca_dir belongs to user $(user_name "$(stat -c %u -- "$rca")"); the CA key's directory must be yours"
fi
for f in ca.key ca.pem; do check_name "$rca/$f" "$me"; done
for f in ca.pem server.pem server.key client.pem client.key admin.pem admin.key ca.key; do
  check_name "$rdir/$f" "$writer" 0
done

admin_files=(admin.pem admin.key)
if [ "$admin_only" -eq 1 ]; then
  for f in "$dir/ca.pem" "$ca_dir/ca.key" "$ca_dir/ca.pem"; do
    [ -e "$f" ] || { echo "$f is missing: --admin-only issues a pair for an existing identity" >&2; exit 1; }
  done
  if ! as_writer cat -- "$rdir/ca.pem" | cmp -s - "$rca/ca.pem"; then
    echo "$ca_dir/ca.pem is not the CA of $dir; give the identity's CA directory with --ca-dir" >&2
    exit 1
  fi
  files=("${admin_files[@]}")
else
  files=(ca.pem server.pem server.key client.pem client.key "${admin_files[@]}")
fi
if [ "$force" -eq 0 ]; then
  refuse=("${files[@]}")
  [ "$admin_only" -eq 1 ] || refuse+=(ca.key)
  for f in "${refuse[@]}"; do
    if [ -e "$dir/$f" ]; then
      echo "$dir/$f exists; refusing to overwrite the identity (use --force to replace it)" >&2
      exit 1
    fi
  done
  if [ "$admin_only" -eq 0 ] && [ -e "$ca_dir/ca.key" ]; then
    echo "$ca_dir/ca.key exists; refusing to overwrite the CA key (use --force to replace it)" >&2
    exit 1
  fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

genkey() { # out bits-for-rsa
  if [ "$key_type" = ec ]; then
    openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:named_curve -out "$1"
  else
    openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:"$2" -out "$1"
  fi
}
# Key encipherment is an RSA key usage; EC keys only sign (ECDHE does the rest).
if [ "$key_type" = ec ]; then leaf_usage=digitalSignature; else leaf_usage=digitalSignature,keyEncipherment; fi

if [ "$admin_only" -eq 1 ]; then
  cp -- "$rca/ca.key" "$work/ca.key"
  cp -- "$rca/ca.pem" "$work/ca.pem"
else
  genkey "$work/ca.key" 4096
  openssl req -x509 -new -key "$work/ca.key" -sha256 -days 3650 -subj "/CN=license-server CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$work/ca.pem"
fi

issue() { # name cn extensions
  local name=$1 cn=$2 ext=$3
  genkey "$work/$name.key" 2048
  openssl req -new -key "$work/$name.key" -subj "/CN=$cn" -out "$work/$name.csr"
  printf '%s\n' "$ext" > "$work/$name.ext"
  openssl x509 -req -in "$work/$name.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 825 -sha256 -extfile "$work/$name.ext" -out "$work/$name.pem" 2>/dev/null
}

client_ext="basicConstraints=CA:FALSE
keyUsage=critical,$leaf_usage
extendedKeyUsage=clientAuth"
if [ "$admin_only" -eq 0 ]; then
  issue server license-server "basicConstraints=CA:FALSE
keyUsage=critical,$leaf_usage
extendedKeyUsage=serverAuth
subjectAltName=DNS:license-server"
  issue client license-client "$client_ext"
fi
issue admin license-admin "$client_ext"

# Each file is written to a fresh, unpredictable name beside its target,
# created with its final mode (0600 for keys, 0644 for certificates) by the
# writer of that directory, and renamed over the target: a key is never
# readable by others, also not one replaced with --force, and nothing is
# changed by path once it has its name.
place_script='set -eu
dir=$1 name=$2 mask=$3
tmp=$(mktemp -u -- "$dir/.$name.XXXXXXXXXX")
trap '\''rm -f -- "$tmp"'\'' EXIT
umask "$mask"
set -C
cat > "$tmp"
mv -fT -- "$tmp" "$dir/$name"
trap - EXIT'
mask_of() { case "$1" in *.key) echo 077 ;; *) echo 022 ;; esac; }
place() { # source dir name
  as_writer bash -c "$place_script" place "$2" "$3" "$(mask_of "$3")" < "$1"
}
place_ca() { # source name
  bash -c "$place_script" place "$rca" "$2" "$(mask_of "$2")" < "$1"
}

if [ "$admin_only" -eq 1 ]; then
  for f in "${files[@]}"; do
    place "$work/$f" "$rdir" "$f"
  done
  echo "Admin certificate written to $dir/admin.pem and $dir/admin.key"
  exit 0
fi

mkdir -p -- "$rca"
as_writer mkdir -p -- "$rdir"
# Made just now, perhaps in a directory others may add to: look again.
walk "$rca"
[ "$ctl" -eq 0 ] || [ "$ctl" -eq "$me" ] || refuse "the CA directory $ca_dir can be changed by user $(user_name "$ctl")"
[ "$(stat -c %u -- "$rca")" -eq "$me" ] || refuse "$ca_dir belongs to another user; the CA key's directory must be yours"
walk "$rdir"
[ "$ctl" -eq "$writer" ] || { [ "$ctl" -eq 0 ] && [ "$writer" -eq "$me" ]; } || refuse "$dir changed owner while the identity was made; refusing to write there"
place_ca "$work/ca.key" ca.key
place_ca "$work/ca.pem" ca.pem
for f in "${files[@]}"; do
  place "$work/$f" "$rdir" "$f"
done
stale_ca_key=0
if [ -e "$rdir/ca.key" ] || [ -L "$rdir/ca.key" ]; then
  as_writer rm -f -- "$rdir/ca.key"
  stale_ca_key=1
fi

echo "TLS identity written to $dir"
echo "CA key written to $ca_dir/ca.key; keep it away from the server, it signs new client certificates"
if [ "$stale_ca_key" -eq 1 ]; then
  echo "Removed the old CA key $dir/ca.key"
fi
