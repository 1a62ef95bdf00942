#!/usr/bin/env bash
# run.sh [BUILD_DIR] [DEPTH]: the cost of one sample of each profile mode (wall, cpu, alloc)
# with 100 and 1000 live threads, beside Thread.getAllStackTraces(). BUILD_DIR defaults to
# build/release.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/env.sh"
build=$(cd "${1:-$root/build/release}" && pwd)
depth=${2:-64}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
javac -d "$out" -cp "$build/java/halverin.jar" "$here/ProfileBench.java"
java -Xss512k -Djava.library.path="$build/lib" -cp "$build/java/halverin.jar:$out" ProfileBench "$depth"
# The allocation profile's bytes against the JVM's allocated-bytes counters.
javac -d "$out" -cp "$build/java/halverin.jar" "$here/AllocTotals.java"
java -Djava.library.path="$build/lib" -cp "$build/java/halverin.jar:$out" AllocTotals
