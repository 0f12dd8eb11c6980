#!/usr/bin/env bash
# Creates a fresh TLS identity for one license-server installation in DIR:
#
#   ca.pem       self-signed CA certificate (RSA 4096)
#   server.pem   server certificate for the DNS name license-server (RSA 2048)
#   server.key   its private key, PKCS#8, mode 0600
#   client.pem   client certificate with CN license-client (RSA 2048), shared by all clients
#   client.key   its private key, PKCS#8, mode 0600
#
# The seat server reads ca.pem, server.pem and server.key; the check client
# reads ca.pem, client.pem and client.key. The programs look in
# LICENSE_SERVER_TLS_DIR, else in <data dir>/tls.
#
# The CA's private key is thrown away once both certificates are signed, so no
# further certificate can be issued by this CA; make a new identity instead.
# Existing identity files in DIR are never overwritten.
set -euo pipefail

usage() {
  echo "usage: $0 DIR" >&2
  exit 2
}

[ "$#" -eq 1 ] || usage
dir=$1
files=(ca.pem server.pem server.key client.pem client.key)

for f in "${files[@]}"; do
  if [ -e "$dir/$f" ]; then
    echo "make-tls-identity: $dir/$f exists already; remove the old identity first" >&2
    exit 1
  fi
done

command -v openssl >/dev/null || { echo "make-tls-identity: the openssl command is missing" >&2; exit 1; }

umask 077
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

serial() { echo "0x$(openssl rand -hex 16)"; }

openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out "$work/ca.key"
openssl req -x509 -new -key "$work/ca.key" -sha256 -days 3650 -set_serial "$(serial)" \
  -subj "/CN=license-server CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "subjectKeyIdentifier=hash" \
  -out "$work/ca.pem"

# issue NAME CN EXTENDED_KEY_USAGE [SUBJECT_ALT_NAME]
issue() {
  local name=$1 cn=$2 eku=$3 san=${4:-}
  openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/$name.key"
  openssl req -new -key "$work/$name.key" -subj "/CN=$cn" -out "$work/$name.csr"
  {
    echo "basicConstraints=critical,CA:FALSE"
    echo "keyUsage=critical,digitalSignature,keyEncipherment"
    echo "extendedKeyUsage=$eku"
    echo "subjectKeyIdentifier=hash"
    echo "authorityKeyIdentifier=keyid"
    if [ -n "$san" ]; then echo "subjectAltName=$san"; fi
  } >"$work/$name.ext"
  openssl x509 -req -in "$work/$name.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial "$(serial)" \
    -days 825 -sha256 -extfile "$work/$name.ext" -out "$work/$name.pem" 2>/dev/null
}

issue server license-server serverAuth "DNS:license-server"
issue client license-client clientAuth

mkdir -p "$dir"
install -m 0644 "$work/ca.pem" "$dir/ca.pem"
install -m 0644 "$work/server.pem" "$dir/server.pem"
install -m 0600 "$work/server.key" "$dir/server.key"
install -m 0644 "$work/client.pem" "$dir/client.pem"
install -m 0600 "$work/client.key" "$dir/client.key"

echo "TLS identity written to $dir"
