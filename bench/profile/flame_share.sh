#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# usage: bench/profile/flame_share.sh [-h|--help] [BUILD_DIR] [SECONDS] [CONNECTIONS]
# The demo server under wrk load (1 KB files over plain HTTP, SECONDS, 20, with CONNECTIONS,
# 64), then the share of each profile's weight that lies in stacks doing work rather than
# waiting, as the status page's flame graph draws them: per mode (cpu, wall) with the idle
# threads shown, and what remains with them hidden. BUILD_DIR defaults to build/release.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../preamble.sh" "$@"
args_at_most 3
seconds=${ARGS[1]:-20}
conns=${ARGS[2]:-64}
args_number SECONDS "$seconds" 1
args_number CONNECTIONS "$conns" 1
. "$root/scripts/env.sh"
build=$(cd "${ARGS[0]:-$root/build/release}" && pwd)
out=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$out"
}
trap cleanup EXIT
mkdir -p "$out/www"
head -c 1024 /dev/urandom >"$out/www/1k.bin"
port=$((20000 + RANDOM % 20000))
java -Djava.library.path="$build/lib" -cp "$build/java/halverin.jar:$build/java/halverin-demo.jar" \
  com.quendo.demo.Main --dir "$out/www" --port "$port" --tls-port -1 --sample-ms 10 >"$out/server.log" 2>&1 &
pid=$!
bench_wait_http "http://127.0.0.1:$port/1k.bin"
token=$(bench_status_token "$port")
curl -sf -X POST "http://127.0.0.1:$port/profile/reset?token=$token" -o /dev/null
wrk -t 4 -c "$conns" -d "${seconds}s" "http://127.0.0.1:$port/1k.bin" | grep -E "Requests/sec|Latency"
# Weight of a folded-stacks file, and of its lines whose leaf frame is one of the waits.
weigh() {
  awk -v what="$2" '{ w = $NF; total += w; n = split($0, f, ";"); leaf = f[n]; sub(/ [0-9]+$/, "", leaf)
    if (leaf ~ /SelectManagerJni\.(select|wait|poll)|nativeAccept|Profile\.nativeProfile|Unsafe\.park|Object\.wait|Thread\.sleep/) idle += w }
    END { printf "%-28s total %12d   in waits %5.1f%%   doing work %5.1f%%\n", what, total, total ? 100 * idle / total : 0,
      total ? 100 * (total - idle) / total : 0 }' "$1"
}
for mode in cpu wall; do
  curl -sf "http://127.0.0.1:$port/profile.collapsed?mode=$mode&idle=1" -o "$out/$mode-all.txt"
  curl -sf "http://127.0.0.1:$port/profile.collapsed?mode=$mode&idle=0" -o "$out/$mode-busy.txt"
  weigh "$out/$mode-all.txt" "$mode, idle shown"
  weigh "$out/$mode-busy.txt" "$mode, idle hidden"
done
echo "heaviest cpu stacks, idle hidden (leaf frame: weight):"
awk '{ n = split($0, f, ";"); leaf = f[n]; sub(/ [0-9]+$/, "", leaf); w[leaf] += $NF } END { for (l in w) print w[l], l }' \
  "$out/cpu-busy.txt" | sort -rn | head -12
curl -sf "http://127.0.0.1:$port/profile.json?mode=cpu" | grep -o '"sampler":{[^}]*}' | head -1
