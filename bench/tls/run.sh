#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# usage: bench/tls/run.sh [-h|--help] [BUILD_DIR] [MEGABYTES] [SECONDS]
#        bench/tls/run.sh BUILD_DIR bulk MEGABYTES
#        bench/tls/run.sh BUILD_DIR leak N
# TLS over loopback through the natives and through the JDK in one run (bulk throughput of
# MEGABYTES, 512, and server handshakes full and resumed for SECONDS each, 5). BUILD_DIR defaults
# to build/release.
# With "bulk": only the bulk runs, five times each.
# With "leak": N native client connections to a native server, with the process's resident size
# every N/10 connections.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../preamble.sh" "$@"
args_at_most 3
case ${ARGS[1]:-} in
  bulk) args_number MEGABYTES "${ARGS[2]:-}" 1 ;;
  leak) args_number N "${ARGS[2]:-}" 1 ;;
  *)
    args_number MEGABYTES "${ARGS[1]:-512}" 1
    args_number SECONDS "${ARGS[2]:-5}" 1
    ;;
esac
. "$root/scripts/env.sh"
build=$(cd "${ARGS[0]:-$root/build/release}" && pwd)
mb=${ARGS[1]:-512}
secs=${ARGS[2]:-5}
work=$(mktemp -d /tmp/halverin-tls-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
sh "$root/tests/fixtures/tls/make_pki.sh" "$work/pki" >/dev/null
openssl pkcs12 -export -in "$work/pki/server-ec.pem" -inkey "$work/pki/server-ec.key" \
  -certfile "$work/pki/inter.pem" -passout pass:changeit -out "$work/pki/server.p12"
keytool -importcert -noprompt -alias root -file "$work/pki/root.pem" -keystore "$work/pki/trust.p12" \
  -storetype PKCS12 -storepass changeit >/dev/null 2>&1
javac -d "$work/classes" -cp "$build/java/halverin.jar" "$here/TlsBench.java"
# The native client trusts OpenSSL's default store, here the test root.
SSL_CERT_FILE="$work/pki/root.pem" java -Xms64m -Xmx64m -XX:+AlwaysPreTouch -Djava.library.path="$build/lib" \
  -cp "$build/java/halverin.jar:$work/classes" TlsBench "$work/pki" "$mb" "$secs"
