#!/usr/bin/env bash
# usage: bench/http/vt.sh [-h|--help] [BUILD_DIR]        (default build/release, built if needed)
# Virtual-thread transports on JDK 21+: the demo's native-vt (the parking connections) against
# jdk-vt (ServerSocket/SSLSocket on virtual threads) and the comparison transport (COMPARE, the
# native transport by default), all on the same JDK, at each count of server CPUs. The servers are
# up at once, pinned to the same CPUs, and take short alternating wrk bursts; each figure is the
# median over the rounds, each ratio the median of the per-round ratios. Then MANY concurrent
# keep-alive connections (one virtual thread each) per server, with its resident memory, and the
# count of JFR jdk.VirtualThreadPinned events (threshold 0) whose stack holds one of our classes
# with natives. Writes a table to $OUT (default build/bench-vt-results.md) and prints it.
#
# Environment: VT_CPUS ("4 8"), ROUNDS (5), BURST (seconds, 5), WARMUP (seconds, 3), CONNS (64),
# WRK_THREADS (4), CLIENT_CPUS (8-13), MANY (10000), COMPARE (native; the transport loops once
# merged), COMPARE_BUILD (the build directory of the compared transport, default BUILD_DIR: a tree
# of another branch can be compared), HALVERIN_JDK21 (the JDK to use; default the newest 21+ under
# /usr/lib/jvm and /opt).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/args.sh"
usage=$(args_header_usage "$0")
args_parse "$@"
args_at_most 1
build=${ARGS[0]:-$root/build/release}
VT_CPUS=${VT_CPUS:-4 8}
ROUNDS=${ROUNDS:-5}
BURST=${BURST:-5}
WARMUP=${WARMUP:-3}
CONNS=${CONNS:-64}
WRK_THREADS=${WRK_THREADS:-4}
CLIENT_CPUS=${CLIENT_CPUS:-8-13}
MANY=${MANY:-10000}
COMPARE=${COMPARE:-native}
COMPARE_BUILD=${COMPARE_BUILD:-$build}
SERVERS=(native-vt jdk-vt "$COMPARE")
for v in ROUNDS BURST CONNS WRK_THREADS MANY; do args_number "$v" "${!v}" 1; done
args_number WARMUP "$WARMUP" 0
args_cpu_list CLIENT_CPUS "$CLIENT_CPUS"
for n in $VT_CPUS; do args_number "VT_CPUS's count" "$n" 1; done

. "$root/scripts/env.sh"
. "$root/scripts/jdk.sh"
jdk=${HALVERIN_JDK21:-$(jdk_newest 21)}
if [ -z "$jdk" ]; then
  echo "vt bench: SKIPPED: no JDK 21 or later installed"
  exit 0
fi
command -v wrk >/dev/null || { echo "vt bench: wrk is missing (bench/http/run.sh installs it)"; exit 1; }
[ -f "$build/java/halverin-demo.jar" ] || JOBS=${JOBS:-4} "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

work=$(mktemp -d /tmp/halverin-vt-bench.XXXXXX)
declare -A pids
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat >"$work/pinned.jfc" <<'JFC'
<?xml version="1.0" encoding="UTF-8"?>
<configuration version="2.0" label="pinned">
  <event name="jdk.VirtualThreadPinned">
    <setting name="enabled">true</setting>
    <setting name="stackTrace">true</setting>
    <setting name="threshold">0 ms</setting>
  </event>
</configuration>
JFC

port_of() { # port_of INDEX TLS(0|1)
  echo $((18280 + $1 + 400 * $2))
}
start_all() { # start_all CPUS
  local i s
  for i in "${!SERVERS[@]}"; do
    s=${SERVERS[$i]}
    b=$build
    [ "$i" = 2 ] && b=$COMPARE_BUILD
    taskset -c "0-$(($1 - 1))" "$jdk/bin/java" -Xms256m -Xmx1g --enable-native-access=ALL-UNNAMED \
      "-XX:StartFlightRecording=filename=$work/$s-$1.jfr,settings=$work/pinned.jfc" \
      -Djava.library.path="$b/lib" -cp "$b/java/halverin.jar:$b/java/halverin-demo.jar" \
      com.quendo.demo.Main --transport "$s" --dir "$work/www" --port "$(port_of "$i" 0)" --tls-port "$(port_of "$i" 1)" \
      --cert "$work/cert.pem" --key "$work/key.pem" --sample-ms 0 --threads $(($1 * 2)) --selectors "$1" \
      --timeout-ms 120000 >"$work/$s-$1.log" 2>&1 &
    pids[$s]=$!
  done
  for i in "${!SERVERS[@]}"; do
    for _ in $(seq 150); do
      curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$(port_of "$i" 0)/1k.bin" && continue 2
      sleep 0.1
    done
    echo "${SERVERS[$i]} did not start:" >&2
    cat "$work/${SERVERS[$i]}-$1.log" >&2
    exit 1
  done
}
stop_all() {
  local s
  for s in "${SERVERS[@]}"; do
    # jcmd-free: a plain TERM lets the JVM write its flight recording on the way out.
    kill "${pids[$s]}" 2>/dev/null || true
    wait "${pids[$s]}" 2>/dev/null || true
    unset "pids[$s]"
  done
  sleep 1
}
ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
hz=$(getconf CLK_TCK)

# burst SERVER_INDEX TLS SECONDS CONNS: prints "rps cpu_us_per_request errors"
burst() {
  local i=$1 scheme=http p before after line
  [ "$2" = 1 ] && scheme=https
  p=${pids[${SERVERS[$i]}]}
  before=$(ticks "$p")
  line=$(BENCH_LUA_DIR=$here taskset -c "$CLIENT_CPUS" wrk -t"$WRK_THREADS" -c"$4" -d"${3}s" --timeout 5s \
    -s "$here/report.lua" "$scheme://127.0.0.1:$(port_of "$i" "$2")/1k.bin" | grep '^RESULT' || echo "RESULT 0 1 0 0 0 0 0 0 0 0")
  after=$(ticks "$p")
  awk -v t=$((after - before)) -v hz="$hz" '{
    printf "%.0f %.1f %d\n", $2 / ($3 / 1e6), ($2 > 0 ? t * 1e6 / hz / $2 : 0), $4 + $5 + $6 + $7 + $8 }' <<<"$line"
}
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else print v[int((NR + 1) / 2)]}'; }

declare -A res
out=${OUT:-$root/build/bench-vt-results.md}
{
  echo "JDK: $jdk; compared transport: $COMPARE from $COMPARE_BUILD; $ROUNDS rounds of ${BURST} s bursts, $CONNS connections"
  echo
} >"$work/table.md"
for cpus in $VT_CPUS; do
  echo "== $cpus server CPUs: starting ${SERVERS[*]}"
  start_all "$cpus"
  for tls in 0 1; do
    w=$([ $tls = 1 ] && echo tls_1k || echo plain_1k)
    for i in "${!SERVERS[@]}"; do burst "$i" $tls "$WARMUP" "$CONNS" >/dev/null; done
    for r in $(seq "$ROUNDS"); do
      for i in "${!SERVERS[@]}"; do
        res[$cpus.$w.$i.$r]=$(burst "$i" $tls "$BURST" "$CONNS")
      done
      echo "  $w round $r: $(for i in "${!SERVERS[@]}"; do printf '%s=%s  ' "${SERVERS[$i]}" "${res[$cpus.$w.$i.$r]}"; done)"
    done
  done
  # MANY concurrent keep-alive connections per server, resident memory read near the end of the burst.
  for i in "${!SERVERS[@]}"; do
    p=${pids[${SERVERS[$i]}]}
    ( sleep $((BURST + 5)); awk '/^VmRSS/ {print $2}' "/proc/$p/status" >"$work/rss.$i" ) &
    sampler=$!
    res[$cpus.many.$i]=$(burst "$i" 0 $((BURST + 7)) "$MANY")
    wait "$sampler" || true
    res[$cpus.rss.$i]=$(( $(cat "$work/rss.$i") / 1024 ))
    echo "  $MANY connections, ${SERVERS[$i]}: ${res[$cpus.many.$i]} (req/s cpu_us/req errors), RSS ${res[$cpus.rss.$i]} MiB"
  done
  stop_all
  for i in "${!SERVERS[@]}"; do
    f=$work/${SERVERS[$i]}-$cpus.jfr
    if [ -f "$f" ]; then
      "$jdk/bin/jfr" print --events jdk.VirtualThreadPinned "$f" >"$f.txt" 2>/dev/null || true
      res[$cpus.pinned.$i]=$(grep -c '^jdk.VirtualThreadPinned' "$f.txt" || true)
      res[$cpus.ours.$i]=$(awk '/^jdk.VirtualThreadPinned/ {if (hit) n++; hit = 0} /com\.quendo\.(jni\.(JniSocketImpl|JniServerSocketImpl|SelectManagerJni)|vfs\.OpenSSLFactory)\./ {hit = 1}
        END {if (hit) n++; print n + 0}' "$f.txt")
    else
      res[$cpus.pinned.$i]="-"; res[$cpus.ours.$i]="-"
    fi
  done
  {
    echo "### $cpus server CPUs"
    echo
    echo "| workload | native-vt | jdk-vt | $COMPARE | native-vt/jdk-vt | native-vt/$COMPARE | CPU us/req native-vt | jdk-vt | $COMPARE |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    for w in plain_1k tls_1k; do
      row="| $w keep-alive, req/s"
      for i in 0 1 2; do
        row+=" | $(for r in $(seq "$ROUNDS"); do awk '{print $1}' <<<"${res[$cpus.$w.$i.$r]}"; done | median)"
      done
      for j in 1 2; do
        row+=" | $(for r in $(seq "$ROUNDS"); do
          paste -d' ' <(awk '{print $1}' <<<"${res[$cpus.$w.0.$r]}") <(awk '{print $1}' <<<"${res[$cpus.$w.$j.$r]}")
        done | awk '$2 > 0 {printf "%.3f\n", $1 / $2}' | median)"
      done
      for i in 0 1 2; do
        row+=" | $(for r in $(seq "$ROUNDS"); do awk '{print $2}' <<<"${res[$cpus.$w.$i.$r]}"; done | median)"
      done
      echo "$row |"
    done
    echo "| $MANY keep-alive connections, req/s | $(for i in 0 1 2; do printf '%s | ' "$(awk '{print $1}' <<<"${res[$cpus.many.$i]}")"; done)- | - | $(for i in 0 1 2; do printf '%s | ' "$(awk '{print $2}' <<<"${res[$cpus.many.$i]}")"; done | sed 's/ $//')"
    echo "| $MANY keep-alive connections, RSS MiB | ${res[$cpus.rss.0]} | ${res[$cpus.rss.1]} | ${res[$cpus.rss.2]} | $(awk -v a="${res[$cpus.rss.0]}" -v b="${res[$cpus.rss.1]}" 'BEGIN {printf "%.2f", a / b}') | $(awk -v a="${res[$cpus.rss.0]}" -v b="${res[$cpus.rss.2]}" 'BEGIN {printf "%.2f", a / b}') | | | |"
    echo "| pinned events (all / with our natives) | ${res[$cpus.pinned.0]} / ${res[$cpus.ours.0]} | ${res[$cpus.pinned.1]} / ${res[$cpus.ours.1]} | ${res[$cpus.pinned.2]} / ${res[$cpus.ours.2]} | | | | | |"
    echo
  } >>"$work/table.md"
done
cp "$work/table.md" "$out"
cat "$out"
