#!/usr/bin/env bash
# run.sh [BUILD_DIR] [ROUNDS] [MILLIONS] [SHAPES...]: ProHeapDump.dump(), unlimited and
# within the status page's limit, beside the JVM's GC.class_histogram and beside the floor
# of any heap walk (FollowReferences with an empty callback), on heaps of one shape each
# (default app, hashmap, objects and strings; 10 million live objects; 3 rounds), one JVM
# per shape: time, peak extra resident memory, and resident memory left a second after.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/env.sh"
build=${1:-$root/build/release}
rounds=${2:-3}
millions=${3:-10}
shift $(($# > 3 ? 3 : $#))
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(app hashmap objects strings)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
javac -d "$out" -cp "$build/java/halverin.jar" "$here/HeapDumpBench.java"
jdk=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
cc -O2 -shared -fPIC -I"$jdk/include" -I"$jdk/include/linux" -o "$out/libheapfloor.so" "$here/heap_floor.c"
for shape in "${shapes[@]}"; do
  # Up to about 60 bytes of heap per object (the map's table and boxes); twice that
  # leaves the collector room.
  heap=$((millions * 120 + 512))
  java -Xms${heap}m -Xmx${heap}m -XX:+AlwaysPreTouch -XX:+UseParallelGC -Djava.library.path="$build/lib" \
    -cp "$build/java/halverin.jar:$out" HeapDumpBench "$shape" "$millions" "$rounds" "$out/libheapfloor.so"
done
