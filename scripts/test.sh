#!/usr/bin/env bash
# Installs what is missing, then builds and runs every suite: the normal build,
# the ASan+UBSan build, and the portable variant. Each variant prints its stages (configure,
# build with its progress, test) and one line per test; full logs stay in the build directories.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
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
run release -DCMAKE_BUILD_TYPE=RelWithDebInfo
"$here/test_jdk.sh" "$out/release" || status=1  # every JUnit class again on JDK 21+, or a skip line
run sanitize -DCMAKE_BUILD_TYPE=Debug -DHALVERIN_SANITIZE=ON
run portable -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVERIN_PORTABLE=ON
# Every fuzz harness for a short fixed time; scripts/fuzz.sh runs them longer.
"$here/fuzz.sh" "${HALVERIN_FUZZ_SECONDS:-15}" || status=1
exit $status
