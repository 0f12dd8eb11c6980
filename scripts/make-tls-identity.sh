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
# moment: every file is created under umask 077, and only the certificates are
# then opened up to 0644. Refuses to overwrite an existing identity (in DIR or
# CA_DIR) unless --force is given; --force also removes a CA key that an
# earlier version of this script left in DIR.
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
                     with "-ca" appended); never DIR itself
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

dir_abs=$(realpath -m -- "$dir")
dir_abs=${dir_abs%/}
if [ -z "$ca_dir" ]; then
  [ -n "$dir_abs" ] || { echo "give the CA key a place with --ca-dir" >&2; exit 2; }
  ca_dir="$dir_abs-ca"
fi
ca_abs=$(realpath -m -- "$ca_dir")
if [ "$ca_abs" = "$dir_abs" ]; then
  echo "the CA directory must not be $dir: the server reads that directory at run time" >&2
  exit 2
fi

admin_files=(admin.pem admin.key)
if [ "$admin_only" -eq 1 ]; then
  for f in "$dir/ca.pem" "$ca_dir/ca.key" "$ca_dir/ca.pem"; do
    [ -e "$f" ] || { echo "$f is missing: --admin-only issues a pair for an existing identity" >&2; exit 1; }
  done
  if ! cmp -s "$dir/ca.pem" "$ca_dir/ca.pem"; then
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
  cp "$ca_dir/ca.key" "$work/ca.key"
  cp "$ca_dir/ca.pem" "$work/ca.pem"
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

# Each file is copied to a new name beside its target, created under the
# umask (0600), and renamed over the target, so a key is never readable by
# others, also not one replaced with --force. Certificates are opened up to
# 0644 only at the end.
place() { # source target
  cp "$1" "$2.new.$$"
  mv -f "$2.new.$$" "$2"
}

if [ "$admin_only" -eq 1 ]; then
  for f in "${files[@]}"; do
    place "$work/$f" "$dir/$f"
  done
  chmod 0644 "$dir/admin.pem"
  echo "Admin certificate written to $dir/admin.pem and $dir/admin.key"
  exit 0
fi

mkdir -p "$dir" "$ca_dir"
place "$work/ca.key" "$ca_dir/ca.key"
place "$work/ca.pem" "$ca_dir/ca.pem"
for f in "${files[@]}"; do
  place "$work/$f" "$dir/$f"
done
stale_ca_key=0
if [ -e "$dir/ca.key" ]; then
  rm -f "$dir/ca.key"
  stale_ca_key=1
fi
chmod 0644 "$dir/ca.pem" "$dir/server.pem" "$dir/client.pem" "$dir/admin.pem" "$ca_dir/ca.pem"

echo "TLS identity written to $dir"
echo "CA key written to $ca_dir/ca.key; keep it away from the server, it signs new client certificates"
if [ "$stale_ca_key" -eq 1 ]; then
  echo "Removed the old CA key $dir/ca.key"
fi
