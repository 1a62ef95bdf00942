# SPDX-License-Identifier: Apache-2.0
# Sourced by the packaging tests: a scratch directory, the JVM command, an s_server peer on
# loopback serving a scratch file over TLS, and checks on output.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
java=${JAVA:-java}
# The sanitizer build's libraries need the sanitizer runtime preloaded in the JVM alone.
# -Xcheck:jni as in every other JVM the tests start; check() fails on its warnings.
jvm=("$java" -XX:-UsePerfData -Xcheck:jni)
if [ -n "${HALVERIN_ASAN_PRELOAD:-}" ]; then
  jvm=(env "LD_PRELOAD=$HALVERIN_ASAN_PRELOAD" "${jvm[@]}")
fi
# Outside /tmp (which tests mount noexec) and outside the source tree.
work=$(mktemp -d /var/tmp/halverin-packaging.XXXXXX)
server_pid=
cleanup_common() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup_common EXIT

fails=0
check() { # check NAME OUTPUT TEXT...: every TEXT occurs in OUTPUT
  [ -z "${VERBOSE:-}" ] || printf "%s\n" "$2"
  local name=$1 out=$2
  shift 2
  if [[ "$out" == *"WARNING in native method"* || "$out" == *"WARNING: JNI local refs"* ]]; then
    check_failed "$name" "the JVM printed a JNI warning" "$out"
    return
  fi
  for t in "$@"; do
    if [[ "$out" != *"$t"* ]]; then
      check_failed "$name" "output lacks \"$t\"" "$out"
      return
    fi
  done
  echo "ok   $name"
}
check_failed() { # check_failed NAME WHY OUTPUT: reports one failed check with its output indented
  echo "FAIL $1: $2:"
  printf '%s\n' "$3" | sed 's/^/    /'
  fails=$((fails + 1))
}

# run_logged WHAT CMD...: CMD's output goes to the file $log, shown when CMD fails, which ends
# the test.
run_logged() {
  local what=$1
  shift
  if ! "$@" >>"$log" 2>&1; then
    cat "$log"
    echo "FAIL $what"
    exit 1
  fi
}

# installed PACKAGE...: true when every PACKAGE is installed on this machine.
installed() { dpkg-query -W -f='${Status}\n' "$@" 2>/dev/null | grep -q "install ok installed"; }

# A self-signed certificate for localhost, trusted by the probes through SSL_CERT_FILE, and a
# file of random bytes for s_server -WWW to serve.
make_peer_files() {
  mkdir -p "$work/www"
  bash "$here/../../scripts/make_cert.sh" --ec --days 1 "$work"
  head -c 200000 /dev/urandom >"$work/www/data.bin"
  export SSL_CERT_FILE=$work/cert.pem
}

# serve N: s_server for N connections on a free loopback port; sets $port.
serve() {
  # The log exists before the server starts: the polling below must not race
  # the background shell's redirection (a sed on a missing file ends the test).
  : >"$work/server.log"
  (cd "$work/www" && exec openssl s_server -accept 127.0.0.1:0 -cert "$work/cert.pem" -key "$work/key.pem" \
    -WWW -naccept "$1" >"$work/server.log" 2>&1) &
  server_pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log")
    [ -z "$port" ] || return 0
    sleep 0.1
  done
  echo "s_server did not start:"
  cat "$work/server.log"
  exit 1
}
