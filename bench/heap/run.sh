#!/usr/bin/env bash
# run.sh [BUILD_DIR] [MEGABYTES] [ROUNDS]: times nativeHeapDump beside the JVM's
# GC.class_histogram on a heap of small objects (default 1024 MB, 3 rounds).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/env.sh"
build=${1:-$root/build/release}
mb=${2:-1024}
rounds=${3:-3}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
javac -d "$out" -cp "$build/java/halverin.jar" "$here/HeapDumpBench.java"
# The walk tags every live object, which costs native memory beside the heap.
java -Xms$((mb * 3))m -Xmx$((mb * 3))m -XX:+UseParallelGC -Djava.library.path="$build/lib" \
  -cp "$build/java/halverin.jar:$out" HeapDumpBench "$mb" "$rounds"
