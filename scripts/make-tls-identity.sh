#!/usr/bin/env bash
# Creates a fresh TLS identity for license-server in DIR:
#   ca.pem                  RSA-4096 self-signed certificate authority
#   server.pem, server.key  RSA-2048 server certificate for DNS name "license-server"
#   client.pem, client.key  RSA-2048 client certificate, CN "license-client"
# Private keys are PKCS#8, mode 0600. The CA key is kept as ca.key (0600) so
# more client certificates can be issued later. Refuses to overwrite an
# existing identity unless --force is given.
set -euo pipefail

usage() { echo "usage: $0 [--force] DIR" >&2; exit 2; }

force=0
dir=""
for arg in "$@"; do
  case "$arg" in
    --force) force=1 ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) [ -z "$dir" ] || usage; dir="$arg" ;;
  esac
done
[ -n "$dir" ] || usage

files=(ca.pem ca.key server.pem server.key client.pem client.key)
if [ "$force" -eq 0 ]; then
  for f in "${files[@]}"; do
    if [ -e "$dir/$f" ]; then
      echo "$dir/$f exists; refusing to overwrite the identity (use --force to replace it)" >&2
      exit 1
    fi
  done
fi

mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 077

openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out "$work/ca.key"
openssl req -x509 -new -key "$work/ca.key" -sha256 -days 3650 -subj "/CN=license-server CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out "$work/ca.pem"

issue() { # name cn extensions
  local name=$1 cn=$2 ext=$3
  openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/$name.key"
  openssl req -new -key "$work/$name.key" -subj "/CN=$cn" -out "$work/$name.csr"
  printf '%s\n' "$ext" > "$work/$name.ext"
  openssl x509 -req -in "$work/$name.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 825 -sha256 -extfile "$work/$name.ext" -out "$work/$name.pem" 2>/dev/null
}

issue server license-server "basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:license-server"
issue client license-client "basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=clientAuth"

for f in "${files[@]}"; do
  install -m 0644 "$work/$f" "$dir/$f"
done
chmod 0600 "$dir/ca.key" "$dir/server.key" "$dir/client.key"
echo "TLS identity written to $dir"
