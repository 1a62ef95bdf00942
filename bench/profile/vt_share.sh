#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# usage: bench/profile/vt_share.sh [-h|--help] [BUILD_DIR]      (default build/release)
# The CPU profile of a virtual-thread demo server under wrk: the share of the cpu mode's weight
# that lies in frames below a virtual thread's own entry (java.lang.VirtualThread.run), that is
# in the request handling each connection's virtual thread runs, beside the share left on
# carrier stacks that end at the continuation's entry, and the sampler's cost per sample. The
# server runs on SERVER_CPUS, wrk on CLIENT_CPUS; raw profiles stay under OUT_DIR.
#
# Environment: TRANSPORT (native-vt), DURATION (seconds, 15), CONNS (64), SAMPLE_MS (10), SERVER_CPUS (0-3),
# CLIENT_CPUS (4-7), OUT_DIR (build/bench-vt-share), HALVERIN_JDK21 (default the newest 21+).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../preamble.sh" "$@"
args_at_most 1
build=$(cd "${ARGS[0]:-$root/build/release}" && pwd)
TRANSPORT=${TRANSPORT:-native-vt}
DURATION=${DURATION:-15}
CONNS=${CONNS:-64}
SAMPLE_MS=${SAMPLE_MS:-10}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
OUT_DIR=${OUT_DIR:-$root/build/bench-vt-share}
for v in DURATION CONNS SAMPLE_MS; do args_number "$v" "${!v}" 1; done
args_cpu_list SERVER_CPUS "$SERVER_CPUS"
args_cpu_list CLIENT_CPUS "$CLIENT_CPUS"
. "$root/scripts/env.sh"
. "$root/scripts/jdk.sh"
jdk=${HALVERIN_JDK21:-$(jdk_newest 21)}
[ -n "$jdk" ] || { echo "no JDK 21 or later installed"; exit 1; }
mkdir -p "$OUT_DIR/www"
out=$(cd "$OUT_DIR" && pwd)
head -c 1024 /dev/urandom >"$out/www/1k.bin"
pid=
cleanup() { [ -z "$pid" ] || { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; }; }
trap cleanup EXIT
port=$((20000 + RANDOM % 20000))
taskset -c "$SERVER_CPUS" "$jdk/bin/java" --enable-native-access=ALL-UNNAMED -Djava.library.path="$build/lib" \
  -cp "$build/java/halverin.jar:$build/java/halverin-demo.jar" com.quendo.demo.Main --transport "$TRANSPORT" \
  --dir "$out/www" --port "$port" --tls-port -1 --sample-ms "$SAMPLE_MS" >"$out/server.log" 2>&1 &
pid=$!
bench_wait_http "http://127.0.0.1:$port/1k.bin"
token=$(bench_status_token "$port")
# A warm-up burst first: the profile then holds the steady state only.
taskset -c "$CLIENT_CPUS" wrk -t 4 -c "$CONNS" -d 3s "http://127.0.0.1:$port/1k.bin" >/dev/null
curl -sf -X POST "http://127.0.0.1:$port/profile/reset?token=$token" -o /dev/null
taskset -c "$CLIENT_CPUS" wrk -t 4 -c "$CONNS" -d "${DURATION}s" "http://127.0.0.1:$port/1k.bin" \
  | grep -E "Requests/sec" | tee "$out/wrk.txt"
for idle in 1 0; do
  curl -sf "http://127.0.0.1:$port/profile.collapsed?mode=cpu&idle=$idle" -o "$out/cpu-idle$idle.txt"
done
curl -sf "http://127.0.0.1:$port/profile.json?mode=cpu" | grep -o '"sampler":{[^}]*}' | head -1 >"$out/sampler.txt"
# Shares of one folded file: below a virtual thread's entry, on a carrier at the continuation's
# entry (a leaf in jdk.internal.vm.Continuation), and the rest.
share() {
  awk -v what="$2" '{ w = $NF; total += w; line = $0; sub(/ [0-9]+$/, "", line); n = split(line, f, ";")
      below = 0; for (i = 1; i < n; i++) if (f[i] == "java.lang.VirtualThread.run") below = 1
      if (below) vt += w; else if (f[n] ~ /^jdk\.internal\.vm\.Continuation\./) cont += w }
    END { printf "%-22s total %14d   below VirtualThread.run %5.1f%%   carrier at Continuation %5.1f%%   other %5.1f%%\n",
      what, total, total ? 100 * vt / total : 0, total ? 100 * cont / total : 0, total ? 100 * (total - vt - cont) / total : 0 }' "$1"
}
share "$out/cpu-idle1.txt" "cpu, idle shown"
share "$out/cpu-idle0.txt" "cpu, idle hidden"
echo "heaviest cpu stacks by leaf (idle hidden):"
awk '{ line = $0; sub(/ [0-9]+$/, "", line); n = split(line, f, ";"); w[f[n]] += $NF } END { for (l in w) print w[l], l }' \
  "$out/cpu-idle0.txt" | sort -rn | head -10
echo "sampler: $(cat "$out/sampler.txt")"
