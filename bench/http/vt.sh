#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# usage: bench/http/vt.sh [-h|--help] [BUILD_DIR]        (default build/release, built if needed)
# Virtual-thread transports on JDK 21+: the demo's native-vt (the parking connections) against
# jdk-vt (ServerSocket/SSLSocket on virtual threads) and the comparison transport (COMPARE, the
# native transport by default), all on the same JDK, at each count of server CPUs. The servers are
# up at once, pinned to the same CPUs, and take short alternating wrk bursts; each figure is the
# median over the rounds, each ratio the median of the per-round ratios; beside requests/s, the
# server's CPU and context switches (all its threads, from /proc) per request. Then the p99 latency
# at a fixed rate, half of jdk-vt's peak (wrk paced per connection), MANY concurrent keep-alive
# connections (one virtual thread each) per server with its resident memory and the listen-queue
# overflows while wrk opened them (the kernel's count: their connects are retried a second later,
# which shows in that row's p99), the resident memory
# with MANY idle TLS connections (taken first, on the fresh servers), and the count of JFR jdk.VirtualThreadPinned events
# (threshold 0) whose stack holds one of our classes. Writes a table to $OUT (default
# build/bench-vt-results.md) and prints it.
#
# Environment: VT_CPUS ("4 8"), ROUNDS (5), BURST (seconds, 5), WARMUP (seconds, 3), CONNS (64),
# WRK_THREADS (7), CLIENT_CPUS (8-14: fewer client threads than this leave the loops and native-vt
# waiting for wrk at 8 server CPUs), MANY (10000), PACED_CONNS (256), PACED_ROUNDS (3), COMPARE (native; the transport loops once
# merged), COMPARE_BUILD (the build directory of the compared transport, default BUILD_DIR: a tree
# of another branch can be compared), HALVERIN_JDK21 (the JDK to use; default the newest 21+ under
# /usr/lib/jvm and /opt).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../preamble.sh" "$@"
args_at_most 1
build=${ARGS[0]:-$root/build/release}
VT_CPUS=${VT_CPUS:-4 8}
BURST=${BURST:-5}
WARMUP=${WARMUP:-3}
WRK_THREADS=${WRK_THREADS:-7}
CLIENT_CPUS=${CLIENT_CPUS:-8-14}
bench_rig_defaults
MANY=${MANY:-10000}
PACED_CONNS=${PACED_CONNS:-256}
PACED_ROUNDS=${PACED_ROUNDS:-3}
COMPARE=${COMPARE:-native}
COMPARE_BUILD=${COMPARE_BUILD:-$build}
SERVERS=(native-vt jdk-vt "$COMPARE")
for v in ROUNDS BURST CONNS WRK_THREADS MANY PACED_CONNS PACED_ROUNDS; do args_number "$v" "${!v}" 1; done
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
# The paced run: each connection waits PACE_MS between requests.
cat >"$work/paced.lua" <<'LUA'
local pace = tonumber(os.getenv("PACE_MS") or "10")
function delay()
  return pace
end
dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")
LUA
# Idle TLS clients: N handshaken connections that then stay silent until the input ends.
cat >"$work/IdleTls.java" <<'JAVA'
import java.net.Socket;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.Executors;
import java.util.concurrent.Semaphore;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManager;
import javax.net.ssl.X509TrustManager;

public class IdleTls {
  public static void main(String[] a) throws Exception {
    int port = Integer.parseInt(a[0]);
    int n = Integer.parseInt(a[1]);
    TrustManager any = new X509TrustManager() {
      public void checkClientTrusted(X509Certificate[] c, String t) {}
      public void checkServerTrusted(X509Certificate[] c, String t) {}
      public X509Certificate[] getAcceptedIssuers() { return new X509Certificate[0]; }
    };
    SSLContext ctx = SSLContext.getInstance("TLS");
    ctx.init(null, new TrustManager[] {any}, null);
    List<Socket> open = Collections.synchronizedList(new ArrayList<>());
    Semaphore inFlight = new Semaphore(64);
    try (var ex = Executors.newVirtualThreadPerTaskExecutor()) {
      for (int i = 0; i < n; i++) {
        ex.submit(() -> {
          inFlight.acquire();
          try {
            SSLSocket s = (SSLSocket) ctx.getSocketFactory().createSocket("127.0.0.1", port);
            s.startHandshake();
            open.add(s);
          } finally {
            inFlight.release();
          }
          return null;
        });
      }
    }
    System.out.println("open " + open.size());
    while (System.in.read() >= 0) {}
  }
}
JAVA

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
# Context switches of all the process's threads, voluntary and not.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n + 0}'; }
hz=$(getconf CLK_TCK)

# burst SERVER_INDEX TLS SECONDS CONNS [SCRIPT]: prints
# "rps cpu_us_per_request errors switches_per_request p99_us"
burst() {
  local i=$1 scheme=http p before after sw0 sw1 line
  [ "$2" = 1 ] && scheme=https
  p=${pids[${SERVERS[$i]}]}
  before=$(ticks "$p")
  sw0=$(switches "$p")
  line=$(BENCH_LUA_DIR=$here taskset -c "$CLIENT_CPUS" wrk -t"$WRK_THREADS" -c"$4" -d"${3}s" --timeout 5s \
    -s "${5:-$here/report.lua}" "$scheme://127.0.0.1:$(port_of "$i" "$2")/1k.bin" | grep '^RESULT' || echo "RESULT 0 1 0 0 0 0 0 0 0 0")
  after=$(ticks "$p")
  sw1=$(switches "$p")
  awk -v t=$((after - before)) -v hz="$hz" -v sw=$((sw1 - sw0)) '{
    printf "%.0f %.1f %d %.3f %d\n", $2 / ($3 / 1e6), ($2 > 0 ? t * 1e6 / hz / $2 : 0), $4 + $5 + $6 + $7 + $8,
      ($2 > 0 ? sw / $2 : 0), $10 }' <<<"$line"
}
# field N of a result
field() { awk -v f="$1" '{print $f}'; }
# idle_tls_rss SERVER_INDEX: resident MiB of the server with MANY idle TLS connections open
idle_tls_rss() {
  local i=$1 p f
  p=${pids[${SERVERS[$i]}]}
  f=$work/idle.$i
  rm -f "$f"
  mkfifo "$f.in"
  taskset -c "$CLIENT_CPUS" "$jdk/bin/java" -Xss256k "$work/IdleTls.java" "$(port_of "$i" 1)" "$MANY" <"$f.in" >"$f" 2>&1 &
  local client=$!
  exec {hold}>"$f.in"
  for _ in $(seq 600); do
    grep -q '^open' "$f" 2>/dev/null && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.5
  done
  sleep 2
  echo "$(( $(awk '/^VmRSS/ {print $2}' "/proc/$p/status") / 1024 )) $(awk '/^open/ {print $2}' "$f")"
  exec {hold}>&-
  wait "$client" 2>/dev/null || true
  rm -f "$f.in"
}
# The kernel's count of connections dropped at a full listen queue (all listeners; the bursts run
# one at a time).
listen_overflows() {
  awk '/^TcpExt:/ {if (!c) {for (i = 1; i <= NF; i++) if ($i == "ListenOverflows") c = i} else {print $c; exit}}' /proc/net/netstat
}
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else print v[int((NR + 1) / 2)]}'; }

declare -A res rate
out=${OUT:-$root/build/bench-vt-results.md}
{
  echo "JDK: $jdk; compared transport: $COMPARE from $COMPARE_BUILD; $ROUNDS rounds of ${BURST} s bursts, $CONNS connections"
  echo
} >"$work/table.md"
for cpus in $VT_CPUS; do
  echo "== $cpus server CPUs: starting ${SERVERS[*]}"
  start_all "$cpus"
  # First, on servers fresh from their start: read after the bursts, the figure would be the Java
  # heap's high-water mark from them (the collector keeps what it grew) more than the connections'.
  for i in "${!SERVERS[@]}"; do
    res[$cpus.idletls.$i]=$(idle_tls_rss "$i")
    echo "  $MANY idle TLS connections, ${SERVERS[$i]}: RSS MiB and connections open: ${res[$cpus.idletls.$i]}"
  done
  for tls in 0 1; do
    w=$([ $tls = 1 ] && echo tls_1k || echo plain_1k)
    for i in "${!SERVERS[@]}"; do burst "$i" $tls "$WARMUP" "$CONNS" >/dev/null; done
    for r in $(seq "$ROUNDS"); do
      for i in "${!SERVERS[@]}"; do
        res[$cpus.$w.$i.$r]=$(burst "$i" $tls "$BURST" "$CONNS")
      done
      echo "  $w round $r: $(for i in "${!SERVERS[@]}"; do printf '%s=%s  ' "${SERVERS[$i]}" "${res[$cpus.$w.$i.$r]}"; done)"
    done
    # p99 at a fixed rate: half of jdk-vt's median peak, PACED_CONNS connections each pacing itself.
    peak=$(for r in $(seq "$ROUNDS"); do field 1 <<<"${res[$cpus.$w.1.$r]}"; done | median)
    rate[$cpus.$w]=$((peak / 2))
    pace=$(awk -v c="$PACED_CONNS" -v r="$((peak / 2))" 'BEGIN {p = r > 0 ? int(c * 1000 / r + 0.5) : 10; print (p < 1 ? 1 : p)}')
    for r in $(seq "$PACED_ROUNDS"); do
      for i in "${!SERVERS[@]}"; do
        res[$cpus.$w.paced.$i.$r]=$(PACE_MS=$pace burst "$i" $tls "$BURST" "$PACED_CONNS" "$work/paced.lua")
      done
      echo "  $w paced ${pace} ms/connection round $r: $(for i in "${!SERVERS[@]}"; do printf '%s=%s  ' "${SERVERS[$i]}" "${res[$cpus.$w.paced.$i.$r]}"; done)"
    done
  done
  # MANY concurrent keep-alive connections per server, resident memory read near the end of the burst.
  for i in "${!SERVERS[@]}"; do
    p=${pids[${SERVERS[$i]}]}
    ( sleep $((BURST + 5)); awk '/^VmRSS/ {print $2}' "/proc/$p/status" >"$work/rss.$i" ) &
    sampler=$!
    o0=$(listen_overflows)
    res[$cpus.many.$i]=$(burst "$i" 0 $((BURST + 7)) "$MANY")
    res[$cpus.overflows.$i]=$(($(listen_overflows) - o0))
    wait "$sampler" || true
    res[$cpus.rss.$i]=$(( $(cat "$work/rss.$i") / 1024 ))
    echo "  $MANY connections, ${SERVERS[$i]}: ${res[$cpus.many.$i]} (req/s cpu_us/req errors csw/req p99), RSS ${res[$cpus.rss.$i]} MiB, listen-queue overflows ${res[$cpus.overflows.$i]}"
  done
  stop_all
  for i in "${!SERVERS[@]}"; do
    f=$work/${SERVERS[$i]}-$cpus.jfr
    if [ -f "$f" ]; then
      "$jdk/bin/jfr" print --events jdk.VirtualThreadPinned "$f" >"$f.txt" 2>/dev/null || true
      res[$cpus.pinned.$i]=$(grep -c '^jdk.VirtualThreadPinned' "$f.txt" || true)
      res[$cpus.ours.$i]=$(awk '/^jdk.VirtualThreadPinned/ {if (hit) n++; hit = 0} /com\.quendo\./ && !/com\.quendo\.demo\./ {hit = 1}
        END {if (hit) n++; print n + 0}' "$f.txt")
    else
      res[$cpus.pinned.$i]="-"; res[$cpus.ours.$i]="-"
    fi
  done
  {
    echo "### $cpus server CPUs"
    echo
    echo "| workload | native-vt | jdk-vt | $COMPARE | native-vt/jdk-vt | native-vt/$COMPARE |"
    echo "|---|---:|---:|---:|---:|---:|"
    for w in plain_1k tls_1k; do
      for m in "1 req/s" "2 CPU us/req" "4 context switches/req"; do
        f=${m%% *}
        row="| $w keep-alive, ${m#* }"
        for i in 0 1 2; do
          row+=" | $(for r in $(seq "$ROUNDS"); do field "$f" <<<"${res[$cpus.$w.$i.$r]}"; done | median)"
        done
        for j in 1 2; do
          row+=" | $(for r in $(seq "$ROUNDS"); do
            paste -d' ' <(field "$f" <<<"${res[$cpus.$w.0.$r]}") <(field "$f" <<<"${res[$cpus.$w.$j.$r]}")
          done | awk '$2 > 0 {printf "%.3f\n", $1 / $2}' | median)"
        done
        echo "$row |"
      done
      row="| $w p99 us at ${rate[$cpus.$w]} req/s (half jdk-vt's peak)"
      for i in 0 1 2; do
        row+=" | $(for r in $(seq "$PACED_ROUNDS"); do field 5 <<<"${res[$cpus.$w.paced.$i.$r]}"; done | median)"
      done
      for j in 1 2; do
        row+=" | $(for r in $(seq "$PACED_ROUNDS"); do
          paste -d' ' <(field 5 <<<"${res[$cpus.$w.paced.0.$r]}") <(field 5 <<<"${res[$cpus.$w.paced.$j.$r]}")
        done | awk '$2 > 0 {printf "%.3f\n", $1 / $2}' | median)"
      done
      echo "$row |"
    done
    echo "| $MANY keep-alive connections, req/s | $(for i in 0 1 2; do printf '%s | ' "$(field 1 <<<"${res[$cpus.many.$i]}")"; done)- | - |"
    echo "| $MANY keep-alive connections, CPU us/req | $(for i in 0 1 2; do printf '%s | ' "$(field 2 <<<"${res[$cpus.many.$i]}")"; done)- | - |"
    echo "| $MANY keep-alive connections, p99 us | $(for i in 0 1 2; do printf '%s | ' "$(field 5 <<<"${res[$cpus.many.$i]}")"; done)- | - |"
    echo "| $MANY keep-alive connections, listen-queue overflows while connecting | ${res[$cpus.overflows.0]} | ${res[$cpus.overflows.1]} | ${res[$cpus.overflows.2]} | - | - |"
    echo "| $MANY keep-alive connections, RSS MiB | ${res[$cpus.rss.0]} | ${res[$cpus.rss.1]} | ${res[$cpus.rss.2]} | $(awk -v a="${res[$cpus.rss.0]}" -v b="${res[$cpus.rss.1]}" 'BEGIN {printf "%.2f", a / b}') | $(awk -v a="${res[$cpus.rss.0]}" -v b="${res[$cpus.rss.2]}" 'BEGIN {printf "%.2f", a / b}') |"
    t0=$(field 1 <<<"${res[$cpus.idletls.0]}"); t1=$(field 1 <<<"${res[$cpus.idletls.1]}"); t2=$(field 1 <<<"${res[$cpus.idletls.2]}")
    echo "| $MANY idle TLS connections, RSS MiB (connections open) | $t0 ($(field 2 <<<"${res[$cpus.idletls.0]}")) | $t1 ($(field 2 <<<"${res[$cpus.idletls.1]}")) | $t2 ($(field 2 <<<"${res[$cpus.idletls.2]}")) | $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}') | $(awk -v a="$t0" -v b="$t2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}') |"
    echo "| pinned events (all / with our classes) | ${res[$cpus.pinned.0]} / ${res[$cpus.ours.0]} | ${res[$cpus.pinned.1]} / ${res[$cpus.ours.1]} | ${res[$cpus.pinned.2]} / ${res[$cpus.ours.2]} | | |"
    echo
  } >>"$work/table.md"
done
cp "$work/table.md" "$out"
cat "$out"
