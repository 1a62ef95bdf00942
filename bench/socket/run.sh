#!/usr/bin/env bash
# run.sh [BUILD_DIR] [ROUNDS]: loopback benchmark of readNative/writeNative
# against the JDK's SocketChannel with direct buffers, in one JVM.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/env.sh"
build=$(cd "${1:-$root/build/release}" && pwd)
rounds=${2:-5}
jar=$build/java/halverin.jar
[ -f "$jar" ] || { echo "no $jar: build first (scripts/build.sh $build)" >&2; exit 1; }
out=$build/bench/socket
mkdir -p "$out"
"$JAVA_HOME/bin/javac" -d "$out" -cp "$jar" "$here/SocketBench.java"
exec "$JAVA_HOME/bin/java" -Djava.library.path="$build/lib" -cp "$jar:$out" SocketBench "$rounds"
