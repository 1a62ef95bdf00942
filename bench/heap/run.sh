#!/usr/bin/env bash
# run.sh [BUILD_DIR] [ROUNDS] [MILLIONS...]: ProHeapDump.dump() beside the JVM's
# GC.class_histogram on heaps of small objects (default 1, 10 and 40 million
# live objects, 3 rounds each), one JVM per size: time, peak extra resident
# memory and resident memory left after, against the histogram and the targets.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/env.sh"
build=${1:-$root/build/release}
rounds=${2:-3}
shift $(($# > 2 ? 2 : $#))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 10 40)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
javac -d "$out" -cp "$build/java/halverin.jar" "$here/HeapDumpBench.java"
for m in "${sizes[@]}"; do
  # About 26 bytes of heap per object; three times that leaves the collector room.
  heap=$((m * 80 + 512))
  java -Xms${heap}m -Xmx${heap}m -XX:+AlwaysPreTouch -XX:+UseParallelGC -Djava.library.path="$build/lib" \
    -cp "$build/java/halverin.jar:$out" HeapDumpBench "$m" "$rounds"
done
