#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test license-server.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config make git
  # libraries
  libasio-dev libssl-dev openssl nlohmann-json3-dev libtomlplusplus-dev libcli11-dev
  libspdlog-dev libfmt-dev libcurl4-openssl-dev ca-certificates
  # usage journal
  libsqlite3-dev
  # service: sd_notify; the man page; Debian packages (dpkg-shlibdeps); systemd-analyze in the tests
  libsystemd-dev scdoc dpkg-dev binutils systemd
  # shared seat accounting between replicas; the tests run their own redis-server
  libhiredis-dev redis-server
  # GUI
  libimgui-dev libglfw3-dev libgl-dev libgl1-mesa-dri libstb-dev libgtk-3-dev libfontconfig-dev
  # a small CJK font: the GUI tests draw a CJK licence id with it
  fonts-wqy-microhei
  # tests
  libgtest-dev libgmock-dev xvfb xauth xdotool imagemagick python3 procps
  # the metrics tests: a real HTTP client and Prometheus' own text parser
  curl python3-prometheus-client
  # the client library's test: pkg-config, and `pip install ./python` without a network
  pkg-config python3-pip python3-setuptools python3-wheel
  # fuzzing (libFuzzer with ASan/UBSan)
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
