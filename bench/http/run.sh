#!/usr/bin/env bash
# Runs the HTTP benchmarks on loopback with wrk: the demo server on the native
# libraries, the same server on the JDK's channels and SSLEngine, nginx, and
# Netty with its OpenSSL engine, all serving the same files with the same
# certificate. Writes a table to $OUT (default build/bench-http-results.md) and prints it.
#
#   bench/http/run.sh [BUILD_DIR]        (default build/release, built if needed)
#
# Environment: ROUNDS (3: every server is measured once per round, in turn, and
# the median of the rounds is reported), DURATION (seconds per measured run, 8), WARMUP (seconds, 3),
# CONNS (64), WRK_THREADS (4), SERVER_CPUS (0-7), CLIENT_CPUS (8-13),
# SERVER_THREADS (8), JAVA_THREADS (request threads of the demo, 2 * SERVER_THREADS), IDLE (idle connections for the memory figure, 1000),
# SERVERS (native jdk nginx netty).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/release}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-8}
WARMUP=${WARMUP:-3}
CONNS=${CONNS:-64}
WRK_THREADS=${WRK_THREADS:-4}
SERVER_CPUS=${SERVER_CPUS:-0-7}
CLIENT_CPUS=${CLIENT_CPUS:-8-13}
SERVER_THREADS=${SERVER_THREADS:-8}
JAVA_THREADS=${JAVA_THREADS:-$((SERVER_THREADS * 2))}
IDLE=${IDLE:-1000}
SERVERS=${SERVERS:-native jdk nginx netty}
PLAIN=18180
TLS=18543

. "$root/scripts/env.sh"
missing=()
for p in wrk nginx-light libnetty-java libnetty-tcnative-jni libnetty-tcnative-java; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ -f "$build/java/halverin.jar" ] || JOBS=${JOBS:-4} "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

work=$(mktemp -d /tmp/halverin-bench.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the files, the certificate, the peers' programs
mkdir -p "$work/www" "$work/cls" "$work/lib" "$work/nginx/logs"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
head -c 1048576 /dev/urandom >"$work/www/1m.bin"
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
netty_cp=$(ls /usr/share/java/netty-{buffer,codec,codec-http,common,handler,resolver,transport,tcnative}.jar | tr '\n' ':')
javac -d "$work/cls" -cp "$netty_cp" "$here/NettyFileServer.java" "$here/IdleClients.java"
# netty-tcnative checks that its file name is one of its own names.
cp /usr/lib/x86_64-linux-gnu/jni/libnetty-tcnative.so "$work/lib/libnetty_tcnative.so"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $SERVER_THREADS;
worker_rlimit_nofile 65536;
error_log $work/nginx/logs/error.log warn;
pid $work/nginx/nginx.pid;
user root;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$PLAIN;
    listen 127.0.0.1:$TLS ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
  }
}
CONF

jvm=(java -Xms256m -Xmx1g)
start_server() {
  local name=$1
  case $name in
    native | jdk)
      taskset -c "$SERVER_CPUS" "${jvm[@]}" -Djava.library.path="$build/lib" -cp "$build/java/halverin.jar:$build/java/halverin-demo.jar" \
        com.quendo.demo.Main --transport "$name" --dir "$work/www" --port $PLAIN --tls-port $TLS \
        --cert "$work/cert.pem" --key "$work/key.pem" --sample-ms 0 --threads "$JAVA_THREADS" \
        --timeout-ms 120000 \
        >"$work/$name.log" 2>&1 &
      ;;
    nginx)
      taskset -c "$SERVER_CPUS" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g "daemon off;" \
        >"$work/$name.log" 2>&1 &
      ;;
    netty)
      taskset -c "$SERVER_CPUS" "${jvm[@]}" -Djava.library.path="$work/lib" -cp "$work/cls:$netty_cp" \
        NettyFileServer "$work/www" $PLAIN $TLS "$work/cert.pem" "$work/key.pem" "$SERVER_THREADS" \
        >"$work/$name.log" 2>&1 &
      ;;
  esac
  pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$PLAIN/1k.bin" && return 0
    sleep 0.1
  done
  echo "$name did not start:" >&2
  cat "$work/$name.log" >&2
  return 1
}

stop_server() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  # Let the closed connections leave the listening ports before the next server binds them.
  sleep 1
}

# CPU time (user + system, in clock ticks) of the server and its child processes.
server_ticks() {
  local t=0 p
  for p in $pid $(pgrep -P "$pid" || true); do
    t=$((t + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo $t
}
hz=$(getconf CLK_TCK)

# wrk_run SECONDS CONNS THREADS SCRIPT URL [wrk options]:
# prints "rps p50_us p99_us p999_us errors cpu_us_per_request"
wrk_run() {
  local secs=$1 conns=$2 threads=$3 script=$4 url=$5
  shift 5
  local line before after
  before=$(server_ticks)
  line=$(BENCH_LUA_DIR=$here taskset -c "$CLIENT_CPUS" wrk -t"$threads" -c"$conns" -d"${secs}s" \
    --timeout 5s -s "$here/$script" "$@" "$url" | grep '^RESULT')
  after=$(server_ticks)
  awk -v ticks=$((after - before)) -v hz="$hz" '{
    printf "%.0f %s %s %s %d %.1f\n", $2 / ($3 / 1e6), $9, $10, $11, $4 + $5 + $6 + $7 + $8,
      ($2 > 0 ? ticks * 1e6 / hz / $2 : 0) }' <<<"$line"
}

workloads=(plain_1k tls_1k plain_1m tls_1m tls_handshake tls_paced)
declare -A result
measure() { # measure SERVER SECONDS ROUND
  local name=$1 secs=$2 round=$3 w out
  for w in "${workloads[@]}"; do
    case $w in
      plain_1k) out=$(wrk_run "$secs" "$CONNS" "$WRK_THREADS" report.lua "http://127.0.0.1:$PLAIN/1k.bin") ;;
      tls_1k) out=$(wrk_run "$secs" "$CONNS" "$WRK_THREADS" report.lua "https://127.0.0.1:$TLS/1k.bin") ;;
      plain_1m) out=$(wrk_run "$secs" "$CONNS" "$WRK_THREADS" report.lua "http://127.0.0.1:$PLAIN/1m.bin") ;;
      tls_1m) out=$(wrk_run "$secs" "$CONNS" "$WRK_THREADS" report.lua "https://127.0.0.1:$TLS/1m.bin") ;;
      tls_handshake) out=$(wrk_run "$secs" "$CONNS" "$WRK_THREADS" report.lua "https://127.0.0.1:$TLS/1k.bin" \
        -H "Connection: close") ;;
      tls_paced) out=$(wrk_run "$secs" 20 2 paced.lua "https://127.0.0.1:$TLS/1k.bin") ;;
    esac
    result[$name.$w.$round]=$out
    echo "  $w: $out (req/s p50_us p99_us p99.9_us errors cpu_us/req)"
  done
}

idle_memory() {
  local name=$1 client line
  java -cp "$work/cls" IdleClients $TLS 1 "$IDLE" /1k.bin 120 >"$work/idle.out" 2>&1 &
  client=$!
  for _ in $(seq 1200); do
    grep -q '^OPEN' "$work/idle.out" && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  line=$(grep '^OPEN' "$work/idle.out" || echo "OPEN 0")
  # Every nginx process counts; the JVM servers are one process.
  local rss=0 hwm=0 p
  for p in $pid $(pgrep -P "$pid" || true); do
    rss=$((rss + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status")))
    hwm=$((hwm + $(awk '/^VmHWM/ {print $2}' "/proc/$p/status")))
  done
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  result[$name.idle]="${line#OPEN } $((rss / 1024)) $((hwm / 1024))"
  echo "  idle: ${result[$name.idle]} (connections, RSS MiB, peak RSS MiB)"
}

for round in $(seq "$ROUNDS"); do
  for s in $SERVERS; do
    echo "== $s, round $round"
    start_server "$s"
    measure "$s" "$WARMUP" warmup >/dev/null
    measure "$s" "$DURATION" "$round"
    stop_server
  done
done
for s in $SERVERS; do
  echo "== $s, idle connections"
  start_server "$s"
  idle_memory "$s"
  stop_server
done

# The median of the rounds, field by field (errors: the sum).
for s in $SERVERS; do
  for w in "${workloads[@]}"; do
    med=()
    for i in 1 2 3 4 6; do
      med+=("$(for r in $(seq "$ROUNDS"); do awk -v i=$i '{print $i}' <<<"${result[$s.$w.$r]}"; done |
        sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')")
    done
    errs=$(for r in $(seq "$ROUNDS"); do awk '{print $5}' <<<"${result[$s.$w.$r]}"; done | awk '{n += $1} END {print n}')
    # Fields: rps p50 p99 p999 errors cpu_us/req.
    result[$s.$w]="${med[0]} ${med[1]} ${med[2]} ${med[3]} $errs ${med[4]}"
  done
done

# ---- the table
field() { # field SERVER WORKLOAD INDEX
  local v=${result[$1.$2]:-}
  [ -n "$v" ] && awk -v i="$3" '{print $i}' <<<"$v" || echo "-"
}
ratio() {
  awk -v a="$1" -v b="$2" -v inv="${3:-0}" 'BEGIN {
    if (a == "-" || b == "-" || a == 0 || b == 0) { print "-"; exit }
    printf "%.2f", inv ? b / a : a / b }'
}
out=${OUT:-$root/build/bench-http-results.md}
{
  echo "| workload | native | jdk | nginx | netty | native/jdk | native/nginx | native/netty |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  row() { # row LABEL WORKLOAD INDEX LOWER_IS_BETTER
    local n j x t
    n=$(field native "$2" "$3"); j=$(field jdk "$2" "$3"); x=$(field nginx "$2" "$3"); t=$(field netty "$2" "$3")
    echo "| $1 | $n | $j | $x | $t | $(ratio "$n" "$j" "$4") | $(ratio "$n" "$x" "$4") | $(ratio "$n" "$t" "$4") |"
  }
  row "plain 1 KB keep-alive, req/s" plain_1k 1 0
  row "TLS 1 KB keep-alive, req/s" tls_1k 1 0
  row "plain 1 MB keep-alive, req/s" plain_1m 1 0
  row "TLS 1 MB keep-alive, req/s" tls_1m 1 0
  row "TLS handshakes/s (new connection per request)" tls_handshake 1 0
  row "TLS 1 KB at ~2000 req/s: p50 latency, us" tls_paced 2 1
  row "TLS 1 KB at ~2000 req/s: p99 latency, us" tls_paced 3 1
  row "TLS 1 KB at ~2000 req/s: p99.9 latency, us" tls_paced 4 1
  row "RSS with $IDLE idle TLS keep-alive connections, MiB" idle 2 1
  row "peak RSS (start + $IDLE idle TLS connections), MiB" idle 3 1
  echo
  echo "Server CPU time per request (user + system, all its threads and processes), us; lower is better."
  echo "This figure depends least on what else runs on the machine."
  echo
  echo "| workload | native | jdk | nginx | netty | jdk/native | nginx/native | netty/native |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  row "plain 1 KB keep-alive" plain_1k 6 1
  row "TLS 1 KB keep-alive" tls_1k 6 1
  row "plain 1 MB keep-alive" plain_1m 6 1
  row "TLS 1 MB keep-alive" tls_1m 6 1
  row "TLS handshake (new connection per request)" tls_handshake 6 1
  echo
  echo "Errors (connect+read+write+status+timeout), summed over the rounds:"
  for s in $SERVERS; do
    printf -- "- %s:" "$s"
    for w in "${workloads[@]}"; do printf " %s=%s" "$w" "$(field "$s" "$w" 5)"; done
    echo
  done
  echo
  echo "Ratios: above 1 means the native transport is better (for latency and memory: lower than the peer's)."
  echo "Each figure is the median of $ROUNDS rounds; in a round every server runs every workload once with"
  echo "wrk -t$WRK_THREADS -c$CONNS -d${DURATION}s (paced: -t2 -c20, 10 ms between requests per connection), after a"
  echo "${WARMUP}s warm-up of every workload; servers on CPUs $SERVER_CPUS, wrk on CPUs $CLIENT_CPUS."
} >"$out"
cat "$out"
