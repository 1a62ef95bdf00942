#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# jni_gate_test.sh JAVA TEST_JAR FIXTURES: the gate that fails a test JVM whose
# JNI checks warned, on captured VM output, on a stand-in JVM that writes it,
# and on real JVMs (the test JVM and a child started through ChildJvm).
set -u
java=$1
test_jar=$2
fixtures=$3/jni
gate=$(cd "$(dirname "$0")" && pwd)/jni_gate.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect NAME WANT_RC "OUTPUT LINES THAT MUST APPEAR|..." COMMAND...
expect() {
  local name=$1 want=$2 needles=$3
  shift 3
  local out rc
  out=$("$@" 2>&1)
  rc=$?
  [ "$rc" = "$want" ] || fail "$name: exit $rc, want $want; output:"$'\n'"$out"
  local IFS='|'
  for needle in $needles; do
    [ -z "$needle" ] || grep -qF -- "$needle" <<<"$out" || fail "$name: no '$needle' in:"$'\n'"$out"
  done
}

# Captured output: each kind of warning with the Java stack under it, the
# escaped characters of the log given back; a clean log passes silently.
expect "local refs" 1 "WARNING: JNI local refs: 611, exceeds capacity: 32|at com.quendo.profile.ProHeapDump.nativeHeapDump(Native Method)|- locked <0x000000069ec21778> (a java.lang.Class" \
  bash "$gate" --scan "$fixtures/local_refs.log"
expect "unchecked exception" 1 "WARNING in native method: JNI call made without checking exceptions when required to from CallVoidMethod|at com.quendo.demo.NativeStats.topStacks|WARNING in native method: JNI call made with exception pending" \
  bash "$gate" --scan "$fixtures/pending_exception.log"
expect "clean" 0 "" bash "$gate" --scan "$fixtures/clean.log"
[ -z "$(bash "$gate" --scan "$fixtures/clean.log")" ] || fail "clean: the scan printed something"

# A stand-in JVM that writes a given VM log where the gate asks, optionally a
# child's log beside it, and exits with a given status.
cat >"$tmp/fake-java" <<'EOF'
#!/bin/sh
for a; do case $a in -XX:LogFile=*) f=${a#-XX:LogFile=} ;; esac; done
[ -n "${FAKE_LOG:-}" ] && cp "$FAKE_LOG" "$(printf '%s' "$f" | sed "s/%p/pid$$/")"
[ -n "${FAKE_CHILD_LOG:-}" ] && cp "$FAKE_CHILD_LOG" "$HALVERIN_JVM_LOG_DIR/child-pid1.log"
exit "${FAKE_RC:-0}"
EOF
chmod +x "$tmp/fake-java"
expect "warning, exit 0" 1 "checked JNI warned|WARNING: JNI local refs: 611" \
  env FAKE_LOG="$fixtures/local_refs.log" "$gate" "$tmp/fake-java"
expect "warning, exit 3 kept" 3 "WARNING: JNI local refs: 611" \
  env FAKE_LOG="$fixtures/local_refs.log" FAKE_RC=3 "$gate" "$tmp/fake-java"
expect "clean, exit 3 kept" 3 "" env FAKE_LOG="$fixtures/clean.log" FAKE_RC=3 "$gate" "$tmp/fake-java"
expect "warning in a child" 1 "child-pid1.log|WARNING in native method: JNI call made with exception pending" \
  env FAKE_LOG="$fixtures/clean.log" FAKE_CHILD_LOG="$fixtures/pending_exception.log" "$gate" "$tmp/fake-java"
expect "no VM output at all" 1 "no JVM wrote" "$gate" "$tmp/fake-java"

# Real JVMs: the test JVM accepts the options, and a JVM it starts through
# ChildJvm writes its VM output into the same directory.
expect "real JVM" 0 "1 JVM(s) checked, no JNI warning" "$gate" "$java" -Xcheck:jni -version
cat >"$tmp/Spawn.java" <<'EOF'
import java.util.ArrayList;
import java.util.List;

public class Spawn {
  public static void main(String[] args) throws Exception {
    List<String> cmd = new ArrayList<>(com.quendo.testing.ChildJvm.java());
    cmd.add("-version");
    System.exit(new ProcessBuilder(cmd).inheritIO().start().waitFor());
  }
}
EOF
expect "real child JVM" 0 "2 JVM(s) checked, no JNI warning" \
  "$gate" "$java" -Xcheck:jni -cp "$test_jar" "$tmp/Spawn.java"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all gate cases passed"
