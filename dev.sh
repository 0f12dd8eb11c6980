#!/usr/bin/env bash
# Developer entry point.
#   ./dev.sh run    bootstrap (what building and running need), Release build, TLS identity if none, run the seat server
#   ./dev.sh test   bootstrap, build, run the whole test suite
#   ./dev.sh asan   the same suite built with address and undefined-behaviour sanitizers
#   ./dev.sh tsan   the threaded tests (sessions, licence store, connections, TLS stream, handlers, client, metrics, Redis backend and sentinels, usage journal, client library, wait line) under the thread sanitizer
#   ./dev.sh build  bootstrap and Release build only
#   ./dev.sh package  bootstrap, Release build, Debian packages license-server, license-server-gui, liblicense-client1 and liblicense-client-dev in build/package
#   ./dev.sh fuzz [SECONDS]  libFuzzer targets (clang-16, ASan/UBSan), each run SECONDS (default 60)
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc 2>/dev/null || echo 2)

configure_and_build() { # dir build-type extra-cmake-args...
  local dir=$1 type=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# The data directory, resolved by the same rules as the program.
data_dir() {
  local v
  v=$(printf '%s' "${LICENSE_SERVER_DATA_DIR:-}" | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//')
  if [ -n "$v" ]; then echo "$v"; return; fi
  if [ -n "${LOCALAPPDATA+x}" ]; then echo "${LOCALAPPDATA:+$LOCALAPPDATA/}license-server"; return; fi
  if [ -n "${XDG_DATA_HOME:-}" ]; then echo "$XDG_DATA_HOME/license-server"; return; fi
  if [ -n "${USERPROFILE+x}" ]; then echo "${USERPROFILE:+$USERPROFILE/}.local/share/license-server"; return; fi
  if [ -n "${HOME+x}" ]; then echo "${HOME:+$HOME/}.local/share/license-server"; return; fi
  echo "./.local/share/license-server"
}

tls_dir() {
  local v
  v=$(printf '%s' "${LICENSE_SERVER_TLS_DIR:-}" | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//')
  if [ -n "$v" ]; then echo "$v"; else echo "$(data_dir)/tls"; fi
}

run_tests() { # dir
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 600
}

cmd=${1:-}
case "$cmd" in
  run)
    ./scripts/bootstrap.sh run
    configure_and_build build/release Release -DLICENSE_SERVER_TESTS=OFF
    dir=$(tls_dir)
    if [ ! -e "$dir/server.pem" ]; then
      ./scripts/make-tls-identity.sh "$dir"
      echo "Created a TLS identity in $dir (clients need ca.pem, client.pem and client.key from there)"
    fi
    shift
    exec build/release/license-server server "$@"
    ;;
  build)
    ./scripts/bootstrap.sh build
    configure_and_build build/release Release -DLICENSE_SERVER_TESTS=OFF
    ;;
  package)
    ./scripts/bootstrap.sh package
    # The run's build tree; the packages install under /usr and need the man page.
    configure_and_build build/release Release -DLICENSE_SERVER_TESTS=OFF -DLICENSE_SERVER_PACKAGING=ON
    rm -f build/package/*.deb
    (cd build/release && cpack -G DEB -B "$PWD/../package" >/dev/null)
    ls -1 build/package/*.deb
    ;;
  test)
    ./scripts/bootstrap.sh test
    configure_and_build build/test RelWithDebInfo -DLICENSE_SERVER_WERROR=ON
    run_tests build/test
    ;;
  asan)
    ./scripts/bootstrap.sh asan
    configure_and_build build/asan Debug -DLICENSE_SERVER_WERROR=ON -DLICENSE_SERVER_SANITIZE=ON
    ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 \
      run_tests build/asan
    ;;
  tsan)
    ./scripts/bootstrap.sh tsan
    tsan_tests=(session_test store_test seat_connection_test seat_handlers_test client_test tls_stream_test metrics_test
                redis_backend_test redis_sentinel_test usage_journal_test license_client_test wait_queue_test)
    cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLICENSE_SERVER_WERROR=ON \
      -DLICENSE_SERVER_TSAN=ON -DLICENSE_SERVER_GUI=OFF >/dev/null
    cmake --build build/tsan -j "$jobs" --target "${tsan_tests[@]}"
    # Any report fails the run; tests/tsan.supp says why each suppression is not a race.
    export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
    for t in "${tsan_tests[@]}"; do build/tsan/tests/"$t"; done
    ;;
  fuzz)
    ./scripts/bootstrap.sh fuzz
    seconds=${2:-60}
    configure_and_build build/fuzz RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
      -DLICENSE_SERVER_FUZZ=ON -DLICENSE_SERVER_WERROR=ON
    ./scripts/run-fuzzers.sh build/fuzz "$seconds"
    ;;
  *)
    echo "usage: $0 run|test|asan|tsan|build|package|fuzz [SECONDS]" >&2
    exit 2
    ;;
esac
