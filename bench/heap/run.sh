#!/usr/bin/env bash
# bench/heap/run.sh [-h|--help] [BUILD_DIR] [ROUNDS] [MILLIONS...]: ProHeapDump.dump() beside the JVM's
# GC.class_histogram on heaps of small objects (default 1, 10 and 40 million
# live objects, 3 rounds each), one JVM per size: time, peak extra resident
# memory and resident memory left after, against the histogram and the targets.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/args.sh"
usage=$(args_header_usage "$0")
args_parse "$@"
build=${ARGS[0]:-$root/build/release}
rounds=${ARGS[1]:-3}
args_number ROUNDS "$rounds" 1
sizes=("${ARGS[@]:2}")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 10 40)
for m in "${sizes[@]}"; do args_number MILLIONS "$m" 1 1000; done
[ -f "$build/java/halverin.jar" ] || { echo "$0: no $build/java/halverin.jar: build first (scripts/build.sh $build)" >&2; exit 1; }
. "$root/scripts/env.sh"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
javac -d "$out" -cp "$build/java/halverin.jar" "$here/HeapDumpBench.java"
for m in "${sizes[@]}"; do
  # About 26 bytes of heap per object; three times that leaves the collector room.
  heap=$((m * 80 + 512))
  java -Xms${heap}m -Xmx${heap}m -XX:+AlwaysPreTouch -XX:+UseParallelGC -Djava.library.path="$build/lib" \
    -cp "$build/java/halverin.jar:$out" HeapDumpBench "$m" "$rounds"
done
