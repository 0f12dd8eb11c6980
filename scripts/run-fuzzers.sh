#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a time each.
#   scripts/run-fuzzers.sh BUILD_DIR SECONDS [TARGET...]
# Each target <name>_fuzz starts from a working corpus in
# BUILD_DIR/fuzz-run/<name>/corpus: the committed seeds of fuzz/corpus/<name>/
# (a seed ending in .gz is unpacked, so big wide or deep inputs stay small in
# git) plus whatever earlier runs found. The committed corpus is never written.
# Its dictionary fuzz/dict/<name>.dict is used when present. -max_len is 1 MiB,
# or the largest seed when that is larger. A crash, time-out (an input taking
# over 30 s), out-of-memory (over 2 GiB) or leak fails the run; every failing
# target is named with its artifact. (A 1 MiB message takes some 10 s under
# the sanitizers on a loaded 2-core machine; linear work stays well inside the
# limit, quadratic work on such inputs does not.)
set -euo pipefail
cd "$(dirname "$0")/.."

build=$1
seconds=$2
shift 2

per_input_timeout=30
rss_limit_mb=2048
default_max_len=$((1 << 20))

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    [ -e "$src" ] || continue
    targets+=("$(basename "$src" .cpp)")
  done
fi
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no targets in fuzz/" >&2
  exit 1
fi

failed=()
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  exe="$build/fuzz/${name}_fuzz"
  if [ ! -x "$exe" ]; then
    echo "fuzz: $name: $exe not built" >&2
    failed+=("$name: not built")
    continue
  fi
  work="$build/fuzz-run/$name"
  corpus="$work/corpus"
  artifacts="$work/artifacts"
  mkdir -p "$corpus" "$artifacts"
  rm -f "$artifacts"/*

  if [ -d "fuzz/corpus/$name" ]; then
    for seed in "fuzz/corpus/$name"/*; do
      [ -f "$seed" ] || continue
      base=$(basename "$seed")
      case "$base" in
        *.gz) gzip -dc "$seed" >"$corpus/seed-${base%.gz}" ;;
        *) cp "$seed" "$corpus/seed-$base" ;;
      esac
    done
  fi
  max_len=$default_max_len
  largest=$(find "$corpus" -type f -printf '%s\n' | sort -n | tail -1)
  if [ -n "$largest" ] && [ "$largest" -gt "$max_len" ]; then max_len=$largest; fi

  args=(-max_total_time="$seconds" -timeout="$per_input_timeout" -rss_limit_mb="$rss_limit_mb"
        -max_len="$max_len" -artifact_prefix="$artifacts/" -print_final_stats=1)
  if [ -f "fuzz/dict/$name.dict" ]; then args+=(-dict="fuzz/dict/$name.dict"); fi

  log="$work/log"
  echo "fuzz: $name for ${seconds}s (max_len $max_len)"
  status=0
  ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)} \
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$exe" "${args[@]}" "$corpus" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    artifact=$(find "$artifacts" -type f ! -name 'slow-unit-*' | head -1)
    tail -n 60 "$log" >&2
    echo "fuzz: $name FAILED (exit $status): ${artifact:-no artifact}, log $log" >&2
    failed+=("$name: ${artifact:-exit $status, see $log}")
  else
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | tr '\n' ' ' | sed "s/^/fuzz: $name ok: /"
    echo
  fi
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzz: ${#failed[@]} target(s) failed:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
