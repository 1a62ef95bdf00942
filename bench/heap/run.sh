#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# usage: bench/heap/run.sh [-h|--help] [BUILD_DIR] [ROUNDS] [MILLIONS] [SHAPES...]
# ProHeapDump.dump(), unlimited and within the status page's limit, beside the JVM's
# GC.class_histogram and beside the floor of any heap walk (FollowReferences with an empty
# callback), on heaps of one shape each (default app, hashmap, objects and strings; 10 million
# live objects; 3 rounds), one JVM per shape: time, peak extra resident memory, and resident
# memory left a second after.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../preamble.sh" "$@"
build=${ARGS[0]:-$root/build/release}
rounds=${ARGS[1]:-3}
args_number ROUNDS "$rounds" 1
millions=${ARGS[2]:-10}
args_number MILLIONS "$millions" 1 1000
shapes=("${ARGS[@]:3}")
[ ${#shapes[@]} -gt 0 ] || shapes=(app hashmap objects strings)
for s in "${shapes[@]}"; do
  case $s in app | hashmap | objects | strings | arrays) ;; *) args_fail "unknown shape $s (shapes: app hashmap objects strings arrays)" ;; esac
done
[ -f "$build/java/halverin.jar" ] || { echo "$0: no $build/java/halverin.jar: build first (scripts/build.sh $build)" >&2; exit 1; }
. "$root/scripts/env.sh"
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
