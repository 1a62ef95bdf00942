#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, then builds and runs every suite: the normal build,
# the ASan+UBSan build, and the portable variant. Each variant prints its stages (configure,
# build with its progress, test) and one line per test; full logs stay in the build directories.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/args.sh"
usage="usage: scripts/test.sh
Installs the packages that are missing (scripts/setup.sh), then builds and tests three variants
with warnings as errors: build/release (RelWithDebInfo), build/sanitize (Debug, ASan+UBSan) and
build/portable (Release, without the Linux-only facilities), and ends with a short run of every
fuzz harness. It takes no arguments.
Environment: JOBS (parallel jobs, default: the CPUs), HALVERIN_BUILD_ROOT (default build/),
HALVERIN_FUZZ_SECONDS (seconds per fuzz harness, default 15)."
args_parse "$@"
args_at_most 0
[ -z "${JOBS:-}" ] || args_number JOBS "$JOBS" 1
args_number HALVERIN_FUZZ_SECONDS "${HALVERIN_FUZZ_SECONDS:-15}" 1
"$here/setup.sh"
. "$here/env.sh"
out=${HALVERIN_BUILD_ROOT:-$root/build}
status=0
run() {
  local name=$1
  shift
  "$here/build.sh" "$out/$name" "$@"
  echo "$name: test"
  (cd "$out/$name" && ctest --output-on-failure -j "$JOBS" --timeout 900) | grep -v -E '^ +Start +[0-9]+: ' || status=1
}
# Three of the standard build types, each with its tests and warnings as errors (build.sh turns
# them on); the packaging test also builds the libraries alone as Release, as a packager would.
run release -DCMAKE_BUILD_TYPE=RelWithDebInfo
"$here/test_jdk.sh" "$out/release" || status=1  # every JUnit class again on JDK 21+, or a skip line
run sanitize -DCMAKE_BUILD_TYPE=Debug -DHALVERIN_SANITIZE=ON
run portable -DCMAKE_BUILD_TYPE=Release -DHALVERIN_PORTABLE=ON
# Every fuzz harness for a short fixed time; scripts/fuzz.sh runs them longer.
"$here/fuzz.sh" "${HALVERIN_FUZZ_SECONDS:-15}" || status=1
# The aarch64 cross build: unit tests and the jar of both CPUs under qemu-aarch64, arm64 packages.
"$here/arm64.sh" "$out/release" || status=1
exit $status
