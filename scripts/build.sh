#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# build.sh DIR [cmake options...]: configures and builds one variant. It prints its stages and
# the build's progress; the full output is in DIR/configure.log and DIR/build.log, and is shown
# when a stage fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/args.sh"
usage="usage: scripts/build.sh DIR [CMAKE-OPTION...]
Configures (Ninja) and builds the project in DIR with warnings as errors; the options go to cmake,
e.g. -DCMAKE_BUILD_TYPE=Release, -DHALVERIN_SANITIZE=ON, -DHALVERIN_PORTABLE=ON or
-DHALVERIN_WERROR=OFF. Environment: JOBS (parallel jobs, default: the CPUs)."
case ${1:-} in
  -h | --help) args_parse --help ;;
  "") args_fail "the first argument is the build directory" ;;
  -D* | -U* | -G* | -W*) args_fail "the first argument is the build directory, not the cmake option $1" ;;
  -*) args_fail "unknown option $1 (the first argument is the build directory)" ;;
esac
# After the directory, only cmake's options: a stray word or an option cmake does not take would
# otherwise reach cmake after the directory was made.
for a in "${@:2}"; do
  case $a in
    -h | --help) args_parse --help ;;
    -D?* | -U?* | -W* | --fresh | --warn-uninitialized | --log-level=*) ;;
    -*) args_fail "unknown option $a (after the directory come cmake options such as -DNAME=VALUE)" ;;
    *) args_fail "unexpected argument $a (after the directory come cmake options such as -DNAME=VALUE)" ;;
  esac
done
[ -z "${JOBS:-}" ] || args_number JOBS "$JOBS" 1
. "$here/env.sh"
. "$here/progress.sh"
dir=$1
shift
name=$(basename "$dir")
echo "$name: configure"
logged "$dir/configure.log" cmake -S "$here/.." -B "$dir" -G Ninja -DHALVERIN_WERROR=ON "$@"
status=0
cmake --build "$dir" -j "$JOBS" 2>&1 | build_progress "$name" "$dir/build.log" || status=$?
if [ "$status" -ne 0 ]; then
  show_log "$dir/build.log" "$name: build failed"
  exit "$status"
fi
