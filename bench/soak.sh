#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# usage: bench/soak.sh [-h|--help] [MINUTES] [BUILD_DIR]     (30 minutes, build/release; built if needed)
# Soak run of the demo server on the native libraries (not part of CI):
# keep-alive, new-connection and hostile traffic at once, plain and TLS, for a
# given time, while the server's resident memory, descriptors and threads are
# sampled every few seconds (memory also outside the Java heap). Writes the
# samples, a plot and a verdict (flat or not) to $OUT (default build/soak-results; copy the
# summaries worth keeping, not the snapshots or logs, into bench/results/).
#
# Environment: SAMPLE_S (seconds between samples, 5), WORKERS (clients of each
# kind, 4), WARMUP_S (samples before this are left out of the verdict, 300:
# JIT compilation, heap sizing and allocator arenas settle in the first minutes),
# TOLERANCE (allowed growth from the first to the last quarter, 0.10),
# SOAK_JVM_OPTS (extra JVM options, split on blanks, e.g.
# "-XX:NativeMemoryTracking=summary"), SNAPSHOT_S (seconds between memory
# snapshots, 600). When native memory tracking is on, a baseline is taken at the
# end of warm-up and a summary and a diff against it every SNAPSHOT_S; with or
# without it, /proc/PID/smaps is kept beside each snapshot, under $OUT/snapshots.
# All traffic goes to 127.0.0.1; every client loop stops at the deadline.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/preamble.sh" "$@"
args_at_most 2
minutes=${ARGS[0]:-30}
build=${ARGS[1]:-$root/build/release}
SAMPLE_S=${SAMPLE_S:-5}
WORKERS=${WORKERS:-4}
WARMUP_S=${WARMUP_S:-300}
TOLERANCE=${TOLERANCE:-0.10}
OUT=${OUT:-${HALVERIN_BUILD_ROOT:-$root/build}/soak-results}
SNAPSHOT_S=${SNAPSHOT_S:-600}
read -r -a jvm_opts <<<"${SOAK_JVM_OPTS:-}"
args_number MINUTES "$minutes" 1
args_number SAMPLE_S "$SAMPLE_S" 1
args_number WORKERS "$WORKERS" 1
args_number WARMUP_S "$WARMUP_S" 0
[[ "$TOLERANCE" =~ ^[0-9]+(\.[0-9]+)?$ ]] || args_fail "TOLERANCE wants a fraction such as 0.10, not \"$TOLERANCE\""
args_number SNAPSHOT_S "$SNAPSHOT_S" 1

. "$root/scripts/env.sh"
"$root/scripts/setup.sh" bench
[ -f "$build/java/halverin-demo.jar" ] || JOBS=${JOBS:-4} "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
mkdir -p "$OUT"
work=$(mktemp -d /tmp/halverin-soak.XXXXXX)
pids=()
server=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # The server's exit status on SIGTERM must not stop the clean-up under set -e.
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
head -c 262144 /dev/urandom >"$work/www/256k.bin"
bash "$root/scripts/make_cert.sh" --rsa --days 2 "$work"

java -Xms128m -Xmx512m "${jvm_opts[@]}" -Djava.library.path="$build/lib" -cp "$build/java/halverin.jar:$build/java/halverin-demo.jar" \
  com.quendo.demo.Main --dir "$work/www" --host 127.0.0.1 --port 0 --tls-port 0 --cert "$work/cert.pem" \
  --key "$work/key.pem" --timeout-ms 5000 >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  grep -q "Ctrl-C" "$work/server.log" 2>/dev/null && break
  sleep 0.2
done
plain=$(sed -n 's|^  http://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/server.log" | head -1)
tls=$(sed -n 's|^  https://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/server.log" | head -1)
if [ -z "$plain" ] || [ -z "$tls" ]; then
  cat "$work/server.log"
  echo "the demo did not start" >&2
  exit 1
fi
# The Java heap's address range, asked once before sampling (the attach adds
# its one thread now, not during the run): resident memory inside it is the
# heap's, the rest is the JVM's and the libraries' native memory.
heap=$(jcmd "$server" GC.heap_info | grep -o '\[0x[0-9a-f]*, 0x[0-9a-f]*' | head -1 | tr -d '[,')
read -r heap_lo heap_hi <<<"$heap"
echo "demo pid $server: http $plain, https $tls; heap $heap_lo-$heap_hi; soak of $minutes min" | tee "$OUT/soak.log"
deadline=$(($(date +%s) + minutes * 60))
live() { [ "$(date +%s)" -lt "$deadline" ]; }

# Keep-alive: many requests over one connection per curl call.
keep_alive() {
  local scheme=$1 port=$2 urls=()
  for _ in $(seq 50); do urls+=("$scheme://127.0.0.1:$port/1k.bin"); done
  urls+=("$scheme://127.0.0.1:$port/256k.bin" "$scheme://127.0.0.1:$port/status")
  while live; do curl -sk --max-time 20 "${urls[@]}" >/dev/null || true; done
}
# A new connection for every request.
new_connections() {
  local scheme=$1 port=$2
  while live; do curl -sk --max-time 5 -o /dev/null "$scheme://127.0.0.1:$port/1k.bin" || true; done
}
# Peers that misbehave: garbage, a half request, a cut or dripped TLS hello,
# a TLS client that stalls after the handshake, one that resets.
hostile() {
  local n=0
  while live; do
    n=$((n + 1))
    case $((n % 6)) in
      0) { head -c 2000 /dev/urandom >/dev/tcp/127.0.0.1/$tls; } 2>/dev/null || true ;;
      1) { printf 'GET /1k.bin HTTP/1.1\r\nHost: x\r\n' >/dev/tcp/127.0.0.1/$plain; } 2>/dev/null || true ;;
      2) { printf '\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03' >/dev/tcp/127.0.0.1/$tls; } 2>/dev/null || true ;;
      3) (
        exec 3<>/dev/tcp/127.0.0.1/$tls || exit 0
        for b in 16 03 01 00 c8; do printf "\\x$b" >&3; sleep 0.2; done
        exec 3>&-
      ) 2>/dev/null || true ;;
      4) (sleep 3 | timeout 5 openssl s_client -connect 127.0.0.1:$tls -quiet >/dev/null 2>&1) || true ;;
      5) { head -c 100000 /dev/zero >/dev/tcp/127.0.0.1/$plain; } 2>/dev/null || true ;;
    esac
  done
}

for _ in $(seq "$WORKERS"); do
  keep_alive http "$plain" & pids+=($!)
  keep_alive https "$tls" & pids+=($!)
  new_connections http "$plain" & pids+=($!)
  new_connections https "$tls" & pids+=($!)
  hostile & pids+=($!)
done

# Resident kB of the mappings inside the Java heap's range.
heap_rss() {
  awk -v lo="$heap_lo" -v hi="$heap_hi" '
    function hex(s,   i, v, c) {
      sub(/^0x/, "", s); v = 0
      for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", substr(s, i, 1)) - 1; v = v * 16 + c }
      return v
    }
    BEGIN { l = hex(lo); h = hex(hi) }
    /^[0-9a-f]+-[0-9a-f]+ / { split($1, r, "-"); inside = hex(r[1]) >= l && hex(r[2]) <= h; next }
    /^Rss:/ && inside { kb += $2 }
    END { print kb + 0 }' /proc/$server/smaps
}

# A snapshot of the JVM's own accounting (when tracking is on) and of every
# mapping's resident size, so growth can be split between the JVM's areas and
# malloc by the libraries after the run.
nmt=0
case " ${SOAK_JVM_OPTS:-} " in *" -XX:NativeMemoryTracking="[sd]*) nmt=1 ;; esac
snapdir=$OUT/snapshots
rm -rf "$snapdir"
mkdir -p "$snapdir"
snapshot() {
  local tag=$1
  cp /proc/$server/smaps "$snapdir/$tag.smaps" 2>/dev/null || true
  if [ "$nmt" = 1 ]; then
    jcmd "$server" VM.native_memory summary >"$snapdir/$tag.nmt" 2>&1 || true
    [ "$tag" = warm ] && { jcmd "$server" VM.native_memory baseline >/dev/null 2>&1 || true; }
    case $tag in start | warm) ;; *) jcmd "$server" VM.native_memory summary.diff >"$snapdir/$tag.nmt-diff" 2>&1 || true ;; esac
  fi
  echo "$tag $(awk '/^VmRSS:/ {print $2}' /proc/$server/status)" >>"$snapdir/index.txt"
}
snapshot start
next_snap=$WARMUP_S
snap_tag=warm

csv=$OUT/samples.csv
echo "seconds,rss_kb,fds,threads,heap_rss_kb" >"$csv"
start=$(date +%s)
while live; do
  now=$(($(date +%s) - start))
  if [ "$now" -ge "$next_snap" ]; then
    snapshot "$snap_tag"
    next_snap=$((next_snap + SNAPSHOT_S))
    snap_tag=$(printf 't%05d' "$next_snap")
  fi
  rss=$(awk '/^VmRSS:/ {print $2}' /proc/$server/status)
  threads=$(awk '/^Threads:/ {print $2}' /proc/$server/status)
  fds=$(ls /proc/$server/fd | wc -l)
  echo "$now,$rss,$fds,$threads,$(heap_rss)" >>"$csv"
  sleep "$SAMPLE_S"
done
snapshot end
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
wait "${pids[@]}" 2>/dev/null || true
pids=()
# The server must still answer once the load is gone.
after=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$plain/1k.bin" || true)
after_tls=$(curl -sk --max-time 10 -o /dev/null -w '%{http_code}' "https://127.0.0.1:$tls/1k.bin" || true)
sleep "$SAMPLE_S"
idle_fds=$(ls /proc/$server/fd | wc -l)
idle_threads=$(awk '/^Threads:/ {print $2}' /proc/$server/status)

# Verdict: the mean of each figure over the last quarter of the run against the
# first quarter after warm-up, plus the descriptors once the clients are gone
# against the lowest seen under load (they must not stay behind). Memory is
# judged outside the Java heap, which the collector grows and shrinks at will;
# the whole RSS is reported beside it.
verdict=$(awk -F, -v warm="$WARMUP_S" -v tol="$TOLERANCE" -v idle_fds="$idle_fds" '
  BEGIN { n = 0 }
  NR > 1 && $1 >= warm { r[n] = $2 - $5; f[n] = $3; h[n] = $4; all[n] = $2; n++ }
  END {
    if (n < 8) { print "too short for a verdict (" n " samples after warm-up)"; exit }
    q = int(n / 4)
    for (i = 0; i < q; i++) { r1 += r[i]; f1 += f[i]; h1 += h[i]; x1 += all[i] }
    for (i = n - q; i < n; i++) { r2 += r[i]; f2 += f[i]; h2 += h[i]; x2 += all[i] }
    flat = 1
    split("native_rss_kb fds threads rss_kb", name, " ")
    a[1] = r1 / q; b[1] = r2 / q; a[2] = f1 / q; b[2] = f2 / q; a[3] = h1 / q; b[3] = h2 / q
    a[4] = x1 / q; b[4] = x2 / q
    for (k = 1; k <= 4; k++) {
      g = a[k] > 0 ? (b[k] - a[k]) / a[k] : 0
      line = line sprintf("%s %.0f -> %.0f (%+.1f%%); ", name[k], a[k], b[k], 100 * g)
      if (k < 4 && g > tol) flat = 0
    }
    minf = f[0]; for (i = 0; i < n; i++) if (f[i] < minf) minf = f[i]
    if (idle_fds > minf) flat = 0
    printf "%s: %sdescriptors after the load %d (lowest under load %d)\n", flat ? "FLAT" : "NOT FLAT", line, idle_fds, minf
  }' "$csv")

gnuplot <<PLOT
set terminal pngcairo size 1200,900 font ",10"
set output "$OUT/soak.png"
set datafile separator ","
set multiplot layout 3,1 title "demo server soak: $minutes min of keep-alive, new-connection and hostile traffic (plain and TLS)"
set grid
set key off
set xlabel "seconds"
set ylabel "RSS (MB)"
set key top left
plot "$csv" every ::1 using 1:(\$2/1024) with lines lw 2 title "whole process", \
  "" every ::1 using 1:((\$2-\$5)/1024) with lines lw 2 title "outside the Java heap"
set key off
set ylabel "descriptors"
plot "$csv" every ::1 using 1:3 with lines lw 2
set ylabel "threads"
plot "$csv" every ::1 using 1:4 with lines lw 2
unset multiplot
PLOT

{
  echo "soak of $minutes min, $(date -u '+%Y-%m-%d %H:%M UTC'), build ${build#"$root"/}"
  echo "clients: $WORKERS of each kind (keep-alive plain/TLS, new connection plain/TLS, hostile)"
  echo "requests answered after the load: http $after, https $after_tls; threads then $idle_threads"
  echo "$verdict"
} | tee "$OUT/verdict.txt"
# With native memory tracking, the split of the memory outside the heap by owner.
[ "$nmt" = 1 ] && { SNAPSHOT_S=$SNAPSHOT_S WARMUP_S=$WARMUP_S "$here/soak_attribute.sh" "$OUT" >/dev/null || true; }
[ "$after" = 200 ] && [ "$after_tls" = 200 ]
