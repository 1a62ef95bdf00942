#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# jni_gate.sh JAVA ARGS...: runs one test JVM and fails when it, or any JVM it
# started, printed a warning of the JNI checks (-Xcheck:jni).
# jni_gate.sh --scan FILE...: reports the warnings in captured VM output.
#
# Checked JNI reports a fault (a frame holding more local references than it
# declared, a call made with an exception pending or unchecked) as a warning
# and carries on, so the JVM still exits 0. Each JVM copies its own VM output
# (where those warnings go, apart from the program's output) into a log file
# of its own in one directory: the test JVM through the options added here,
# the JVMs tests start through HALVERIN_JVM_LOG_DIR (ChildJvm reads it).
# HALVERIN_GATE_PRELOAD is preloaded into the test JVM alone, so this script
# and the tools it runs stay outside a sanitizer runtime.
set -u

# Prints each warning with the stack lines indented under it; false when none.
scan() {
  awk '
    function plain(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
      gsub(/&amp;/, "\\&", s)
      return s
    }
    BEGIN { warning = "(WARNING in native method: |WARNING: JNI local refs: |FATAL ERROR in native method: )" }
    $0 ~ warning {
      line = plain($0)
      match(line, warning)
      line = substr(line, RSTART)
      printf "%s:%d: %s\n", FILENAME, FNR, line
      found++; stack = 1; next
    }
    stack && /^[ \t]/ { print "    " plain($0); next }
    { stack = 0 }
    END { exit found ? 0 : 1 }
  ' "$@"
}

if [ "${1:-}" = "--scan" ]; then
  shift
  if scan "$@"; then exit 1; fi
  exit 0
fi

java=$1
shift
logs=$(mktemp -d "${TMPDIR:-/tmp}/jni-gate.XXXXXX")
trap 'rm -rf "$logs"' EXIT
export HALVERIN_JVM_LOG_DIR=$logs
env ${HALVERIN_GATE_PRELOAD:+LD_PRELOAD=$HALVERIN_GATE_PRELOAD} "$java" \
  -XX:+UnlockDiagnosticVMOptions -XX:+LogVMOutput "-XX:LogFile=$logs/jvm-%p.log" "$@"
rc=$?
shopt -s nullglob
files=("$logs"/*.log)
if [ ${#files[@]} -eq 0 ]; then
  echo "jni gate: no JVM wrote its VM output to $logs"
  exit $(( rc != 0 ? rc : 1 ))
fi
report=$(scan "${files[@]}")
if [ -n "$report" ]; then
  echo "jni gate: checked JNI warned in ${#files[@]} JVM(s) of this test:"
  printf '%s\n' "$report" | sed "s|^$logs/||"
  exit $(( rc != 0 ? rc : 1 ))
fi
echo "jni gate: ${#files[@]} JVM(s) checked, no JNI warning"
exit $rc
