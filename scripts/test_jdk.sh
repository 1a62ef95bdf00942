#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# usage: scripts/test_jdk.sh [-h|--help] [BUILD_DIR]
# Runs every JUnit class of a built tree (default: the release build) again on the newest JDK 21
# or later installed, with the JNI-warning gate as CTest runs them, and with native access
# enabled as JDK 24+ users enable it. It fails a class that fails, that
# the gate rejects, or whose output shows the JDK's restricted-method warning. Where no JDK 21+
# is installed it prints one line saying so and succeeds. HALVERIN_JDK21 names a JDK to use.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/args.sh"
usage=$(args_header_usage "$0")
args_parse "$@"
args_at_most 1
[ -z "${JOBS:-}" ] || args_number JOBS "$JOBS" 1
. "$here/env.sh"
dir=${ARGS[0]:-${HALVERIN_BUILD_ROOT:-$root/build}/release}

. "$here/jdk.sh"
jdk=${HALVERIN_JDK21:-$(jdk_newest 21)}
best=0
[ -z "$jdk" ] || best=$(jdk_feature "$jdk")
if [ "$best" -lt 21 ]; then
  echo "jdk21+: SKIPPED: no JDK 21 or later installed (looked in /usr/lib/jvm and /opt; HALVERIN_JDK21 names one)"
  exit 0
fi
name="jdk$best"
if [ ! -f "$dir/CTestTestfile.cmake" ]; then
  echo "$name: no build in $dir"
  exit 1
fi
logs=$dir/$name
rm -rf "$logs"
mkdir -p "$logs"
mapfile -t tests < <(cd "$dir" && ctest --show-only=json-v1 | jq -c '.tests[] | select(.name | startswith("junit."))
  | {name, command, env: ([.properties[]? | select(.name == "ENVIRONMENT") | .value] | first // []),
     serial: ([.properties[]? | select(.name == "RUN_SERIAL") | .value] | first // false)}')
echo "$name: test (${#tests[@]} JUnit classes on $jdk, logs in $logs)"

# One class: its CTest command with this JDK's java in place of the build's, native access on.
run_one() {
  local spec=$1 test cmd envs log start rc
  test=$(jq -r .name <<<"$spec")
  mapfile -t cmd < <(jq -r '.command[]' <<<"$spec")
  mapfile -t envs < <(jq -r '.env[]' <<<"$spec")
  # command: bash jni_gate.sh JAVA ARGS...
  cmd[2]=$jdk/bin/java
  cmd=("${cmd[@]:0:3}" --enable-native-access=ALL-UNNAMED "${cmd[@]:3}")
  log=$logs/$test.log
  start=$SECONDS
  (cd "$dir/tests" && env "${envs[@]}" timeout 900 "${cmd[@]}") >"$log" 2>&1
  rc=$?
  if [ $rc -eq 0 ] && grep -q "WARNING: A restricted method" "$log"; then
    echo "restricted-method warning despite --enable-native-access" >>"$log"
    rc=1
  fi
  if [ $rc -eq 0 ]; then
    echo "$name: $test passed ($((SECONDS - start)) s)"
  else
    echo "$name: $test FAILED ($((SECONDS - start)) s), its output:"
    sed 's/^/    /' "$log" | tail -60
    return 1
  fi
}

status=0
running=0
serial=()
for spec in "${tests[@]}"; do
  # A class that must run alone (RUN_SERIAL) waits until the others are done.
  if [ "$(jq -r .serial <<<"$spec")" = true ]; then
    serial+=("$spec")
    continue
  fi
  run_one "$spec" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
for spec in "${serial[@]}"; do
  run_one "$spec" || status=1
done
[ $status -eq 0 ] && echo "$name: every JUnit class passed" || echo "$name: some JUnit classes failed"
exit $status
