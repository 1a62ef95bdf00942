#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# usage: bench/socket/run.sh [-h|--help] [BUILD_DIR] [ROUNDS]
# Loopback benchmark of readNative/writeNative against the JDK's SocketChannel with direct
# buffers, in one JVM, ROUNDS times (5). BUILD_DIR defaults to build/release.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../preamble.sh" "$@"
args_at_most 2
rounds=${ARGS[1]:-5}
args_number ROUNDS "$rounds" 1
. "$root/scripts/env.sh"
build=$(cd "${ARGS[0]:-$root/build/release}" && pwd)
jar=$build/java/halverin.jar
[ -f "$jar" ] || { echo "no $jar: build first (scripts/build.sh $build)" >&2; exit 1; }
out=$build/bench/socket
mkdir -p "$out"
"$JAVA_HOME/bin/javac" -d "$out" -cp "$jar" "$here/SocketBench.java"
exec "$JAVA_HOME/bin/java" -Djava.library.path="$build/lib" -cp "$jar:$out" SocketBench "$rounds"
