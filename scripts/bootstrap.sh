#!/usr/bin/env bash
# Installs the Debian packages that a stage of ./dev.sh needs:
#   scripts/bootstrap.sh [--list] [STAGE...]
# STAGE is run, build or package (build and run the server; the packages),
# test or asan (the whole suite), tsan (the threaded tests, no GUI) or fuzz
# (libFuzzer with clang-16); a group name (core, gui, tests, fuzz) also works.
# Without a stage it installs every group. --list prints the packages instead
# of installing them. Each stage installs all it needs on
# a fresh machine, so CI can run the stages in any order.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

# Building the server and running it.
CORE=(
  # toolchain
  g++ cmake ninja-build pkg-config make git
  # libraries; openssl for the identity script, ca-certificates for OIDC discovery
  libasio-dev libssl-dev openssl nlohmann-json3-dev libtomlplusplus-dev libcli11-dev
  libspdlog-dev libfmt-dev libcurl4-openssl-dev ca-certificates
  # usage journal
  libsqlite3-dev
  # service: sd_notify; the man page; Debian packages (dpkg-shlibdeps)
  libsystemd-dev scdoc dpkg-dev binutils
  # shared seat accounting between replicas
  libhiredis-dev
)
# The desktop window (the default build has it).
GUI=(
  libimgui-dev libglfw3-dev libgl-dev libstb-dev libgtk-3-dev libfontconfig-dev
)
# The test suite and the sanitizer builds.
TESTS=(
  libgtest-dev libgmock-dev procps
  # the tests run their own redis-server and sentinels; systemd-analyze checks
  # the unit
  redis-server redis-sentinel systemd
  # the GUI tests: a display, Mesa's software GL, input and screenshots, and a
  # small CJK font to draw a CJK licence id with
  xvfb xauth xdotool imagemagick libgl1-mesa-dri fonts-wqy-microhei
  # the metrics tests: a real HTTP client and Prometheus' own text parser
  curl python3 python3-prometheus-client
  # the client library's test: `pip install ./python` without a network
  python3-pip python3-setuptools python3-wheel
)
# libFuzzer with ASan/UBSan.
FUZZ=(
  clang-16 libclang-rt-16-dev
)

list=0
if [ "${1:-}" = --list ]; then list=1; shift; fi
groups=()
add_group() { # name
  local g
  for g in "${groups[@]+"${groups[@]}"}"; do [ "$g" = "$1" ] && return; done
  groups+=("$1")
}
[ $# -gt 0 ] || set -- core gui tests fuzz
for stage in "$@"; do
  case "$stage" in
    run|build|package) add_group core; add_group gui ;;
    test|asan) add_group core; add_group gui; add_group tests ;;
    tsan) add_group core; add_group tests ;;
    fuzz) add_group core; add_group fuzz ;;
    core|gui|tests) add_group "$stage" ;;
    *) echo "usage: $0 [--list] [run|build|package|test|asan|tsan|fuzz|core|gui|tests]..." >&2; exit 2 ;;
  esac
done

packages=()
for g in "${groups[@]}"; do
  case "$g" in
    core) packages+=("${CORE[@]}") ;;
    gui) packages+=("${GUI[@]}") ;;
    tests) packages+=("${TESTS[@]}") ;;
    fuzz) packages+=("${FUZZ[@]}") ;;
  esac
done

if [ "$list" -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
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
