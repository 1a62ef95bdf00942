#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# fuzz.sh [SECONDS] [NAME...]: builds the libFuzzer harnesses with clang-16
# (build/fuzz) and runs each for SECONDS (default 60), or only the ones named.
# Each run starts from the seed corpus in tests/fixtures/fuzz/<name>/ and keeps
# what it finds in build/fuzz/corpus/<name>/; a crash leaves its input in
# build/fuzz/crashes/ and fails the script.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/args.sh"
harnesses=$(cd "$root/tests/fuzz" && echo *_fuzz.cpp | sed 's/_fuzz\.cpp//g')
usage="usage: scripts/fuzz.sh [SECONDS] [NAME...]
Builds the libFuzzer harnesses of tests/fuzz/ with clang-16 in build/fuzz and runs each for
SECONDS (default 60), or only the ones named, from the seed corpus in tests/fixtures/fuzz/NAME/.
A crash leaves its input in build/fuzz/crashes/ and fails the script.
Harnesses: $harnesses
Environment: JOBS (parallel build jobs), HALVERIN_FUZZ_BUILD (default build/fuzz)."
args_parse "$@"
seconds=60
if [ ${#ARGS[@]} -gt 0 ]; then
  args_number SECONDS "${ARGS[0]}" 1
  seconds=$((10#${ARGS[0]}))
  ARGS=("${ARGS[@]:1}")
fi
for name in "${ARGS[@]}"; do
  [ -f "$root/tests/fuzz/${name}_fuzz.cpp" ] || args_fail "no fuzz harness \"$name\" (harnesses: $harnesses)"
done
[ -z "${JOBS:-}" ] || args_number JOBS "$JOBS" 1
. "$here/env.sh"
. "$here/progress.sh"
out=${HALVERIN_FUZZ_BUILD:-${HALVERIN_BUILD_ROOT:-$root/build}/fuzz}
echo "fuzz: configure"
logged "$out/configure.log" cmake -S "$root/tests/fuzz" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_C_COMPILER=clang-16 -DHALVERIN_FUZZ=ON -DHALVERIN_WERROR=ON
status=0
cmake --build "$out" -j "$JOBS" 2>&1 | build_progress fuzz "$out/build.log" || status=$?
if [ "$status" -ne 0 ]; then
  show_log "$out/build.log" "fuzz: the harnesses did not build"
  exit "$status"
fi
if [ ${#ARGS[@]} -gt 0 ]; then names=("${ARGS[@]}"); else mapfile -t names < <(grep -v '^$' "$out/fuzzers.txt"); fi
mkdir -p "$out/crashes"
# The JVM of the path harness takes SIGSEGV and SIGBUS for itself; leaks are
# the harnesses' business, not the JVM's.
export ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for s in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v $s >/dev/null; then export ASAN_SYMBOLIZER_PATH=$(command -v $s); break; fi
done
passed=0
failed=0
for name in "${names[@]}"; do
  corpus="$out/corpus/$name"
  mkdir -p "$corpus"
  if "$out/bin/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -handle_segv=0 -handle_bus=0 -artifact_prefix="$out/crashes/$name-" \
      "$corpus" "$root/tests/fixtures/fuzz/$name" >"$out/$name.log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$name.log")
    echo "fuzz: $name ${seconds} s, ${runs:-?} inputs, no failure"
    passed=$((passed + 1))
  else
    show_log "$out/$name.log" "fuzz: $name FAILED (input in $out/crashes/)"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
