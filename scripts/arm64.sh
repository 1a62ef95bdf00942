#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# arm64.sh [RELEASE-DIR]: the aarch64 stage of the test command. Cross-builds build/arm64 with
# cmake/aarch64-linux-gnu.cmake (warnings as errors), together with the jar that carries the
# libraries of both CPUs (RELEASE-DIR/lib gives the x86-64 ones; default build/release); then
# checks the exports, runs the C++ unit tests under qemu-aarch64, loads that jar on the x86-64 JVM
# and on the arm64 JVM under the emulator (plain and TLS round trips with real peers, a file read,
# the same CRC-64), and makes and lints the arm64 Debian packages. Prints how long each step took.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/args.sh"
usage="usage: scripts/arm64.sh [RELEASE-DIR]
Cross-builds and tests the aarch64 libraries under qemu-aarch64; RELEASE-DIR is the x86-64 build
whose libraries go into the jar of both CPUs (default: build/release, built already).
Environment: JOBS (parallel jobs, default: the CPUs), HALVERIN_BUILD_ROOT (default build/)."
args_parse "$@"
args_at_most 1
. "$here/env.sh"
out=${HALVERIN_BUILD_ROOT:-$root/build}
release=$(cd "${ARGS[0]:-$out/release}" && pwd)
dir=$out/arm64
[ -e "$release/lib/libhalverin.so" ] || args_fail "no x86-64 libraries in $release/lib: build it first"
status=0
step_start=$SECONDS
step_done() { # step_done NAME: how long the step took
  echo "arm64: $1 took $((SECONDS - step_start)) s"
  step_start=$SECONDS
}

"$here/build.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DHALVERIN_JAR_MORE_PLATFORMS="linux-x86_64=$release/lib"
step_done "cross build"

# The multiarch loader (/lib/ld-linux-aarch64.so.1), not the cross compiler's tree: the loader
# and the libc it loads must come from one package, or threads cannot even start.
export QEMU_LD_PREFIX=/
qemu=(qemu-aarch64)

# ---- The C++ unit tests, each binary cut in shards that run at once. Left out: the tests that
# start their own binary again through /proc/self/exe (without binfmt_misc the kernel cannot run
# an aarch64 program), the PKCS#11 engine (an x86-64 plug-in here), a handshake held to 300 ms
# (emulated key exchange can take longer), two stress loops that take minutes under emulation
# (forks while threads hold locks; thousands of TLS connections), and the race of launches with
# processes that share the test's memory (qemu-user cannot clone with CLONE_VM alone).
skip="JvmtiAgent.*:StatementCapture.*:SslExt.SoftHsmKeyThroughThePkcs11Engine:SslOps.WritesNeedTheHandshakeAndTimeOutOpen"
skip+=":ProcessExec.ChildrenForkedWhileOtherThreadsHoldLocksStillEnd:SslLifecycle.ConnectionsLeaveNothingBehind"
skip+=":ProcessExec.PipesOfALaunchNeverReachAProcessForkedMeanwhile"
shards=${JOBS:-4}
[ "$shards" -le 8 ] || shards=8
logs=$dir/unit-logs
rm -rf "$logs"
mkdir -p "$logs"
export HALVERIN_FIXTURES=$root/tests/fixtures HALVERIN_LIB_DIR=$dir/lib HALVERIN_JAR=$dir/java/halverin.jar
pids=()
names=()
run_shard() { # run_shard NAME FILTER SHARD SHARDS BINARY [ENV...]
  local name=$1 filter=$2 i=$3 n=$4 bin=$5
  shift 5
  env "$@" GTEST_FILTER="$filter" GTEST_TOTAL_SHARDS="$n" GTEST_SHARD_INDEX="$i" \
    timeout 600 "${qemu[@]}" "$dir/bin/$bin" >"$logs/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
}
for bin in unit_halverin unit_ssl; do
  for i in $(seq 0 $((shards - 1))); do
    run_shard "$bin.$i" "-$skip" "$i" "$shards" "$bin"
  done
done
run_shard unit_halverin.crc64_without_isal "Crc64.*" 0 1 unit_halverin HALVERIN_CRC64_ISAL=0
passed=0
failed=0
for k in "${!pids[@]}"; do
  if wait "${pids[$k]}"; then
    passed=$((passed + $(grep -c '^\[       OK \]' "$logs/${names[$k]}.log" || true)))
  else
    status=1
    echo "arm64: FAIL ${names[$k]} (log: $logs/${names[$k]}.log)"
    grep -E '^\[  FAILED  \]|Failure$' "$logs/${names[$k]}.log" | sort -u | head -20 | sed 's/^/    /'
    failed=$((failed + 1))
  fi
done
echo "arm64: unit tests under qemu-aarch64: $passed cases passed, $failed of ${#pids[@]} shards failed"
step_done "unit tests under emulation"

# ---- Exports, the jar of both CPUs on both JVMs, the arm64 packages.
(cd "$dir" && ctest --output-on-failure -j 3 --timeout 600 -R '^(exports|packaging\.cross_.*)$') |
  grep -v -E '^ +Start +[0-9]+: ' || status=1
step_done "exports, jar and packages"
exit $status
