#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# usage: bench/profile/run.sh [-h|--help] [BUILD_DIR] [DEPTH]
# The cost of one sample of each profile mode (wall, cpu, alloc) with 100 and 1000 live threads
# of stack DEPTH (64), beside Thread.getAllStackTraces(); then the allocation profile's bytes
# against the JVM's counters. BUILD_DIR defaults to build/release.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../preamble.sh" "$@"
args_at_most 2
depth=${ARGS[1]:-64}
args_number DEPTH "$depth" 1
. "$root/scripts/env.sh"
build=$(cd "${ARGS[0]:-$root/build/release}" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
javac -d "$out" -cp "$build/java/halverin.jar" "$here/ProfileBench.java"
java -Xss512k -Djava.library.path="$build/lib" -cp "$build/java/halverin.jar:$out" ProfileBench "$depth"
# The allocation profile's bytes against the JVM's allocated-bytes counters.
javac -d "$out" -cp "$build/java/halverin.jar" "$here/AllocTotals.java"
java -Djava.library.path="$build/lib" -cp "$build/java/halverin.jar:$out" AllocTotals
