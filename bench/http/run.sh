#!/usr/bin/env bash
# Runs the HTTP benchmarks on loopback with wrk: the demo server on the native
# libraries, the same server on the JDK's channels and SSLEngine, nginx, and
# Netty with its OpenSSL engine, all serving the same files with the same
# certificate. Writes a table to $OUT (default build/bench-http-results.md) and prints it.
#
#   bench/http/run.sh [-h|--help] [BUILD_DIR]        (default build/release, built if needed)
#
# Environment: ROUNDS (3: every server is measured once per round, in turn, and
# the median of the rounds is reported), DURATION (seconds per measured run, 8), WARMUP (seconds, 3),
# CONNS (64), WRK_THREADS (4), SERVER_CPUS (0-7), CLIENT_CPUS (8-13),
# SERVER_THREADS (the number of SERVER_CPUS), JAVA_THREADS (request threads of the demo, 2 * SERVER_THREADS),
# IDLE (idle connections for the memory figure, 1000), SERVERS (native jdk nginx netty),
# WORKLOADS (all of: plain_1k tls_1k plain_1m tls_1m tls_handshake tls_paced hs_full hs_resumed),
# STIME_CLIENTS (parallel openssl s_time clients of hs_full and hs_resumed, 12),
# SCALING (server CPU counts of the scaling table, "1 2 4 8"; empty for none; the servers then run
# on CPUs 0 to count-1 with as many threads), SCALE_WORKLOADS (plain_1k tls_1k tls_handshake hs_full).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/args.sh"
usage=$(args_header_usage "$0")
args_parse "$@"
args_at_most 1
build=${ARGS[0]:-$root/build/release}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-8}
WARMUP=${WARMUP:-3}
CONNS=${CONNS:-64}
WRK_THREADS=${WRK_THREADS:-4}
SERVER_CPUS=${SERVER_CPUS:-0-7}
CLIENT_CPUS=${CLIENT_CPUS:-8-13}
# The number of CPUs in a taskset list such as 0-3,6.
cpu_count() { awk -F, '{n = 0; for (i = 1; i <= NF; i++) { split($i, r, "-"); n += (r[2] == "" ? 1 : r[2] - r[1] + 1) } print n}' <<<"$1"; }
SERVER_THREADS=${SERVER_THREADS:-$(cpu_count "$SERVER_CPUS")}
JAVA_THREADS=${JAVA_THREADS:-$((SERVER_THREADS * 2))}
WORKLOADS=${WORKLOADS:-plain_1k tls_1k plain_1m tls_1m tls_handshake tls_paced hs_full hs_resumed}
STIME_CLIENTS=${STIME_CLIENTS:-12}
SCALING=${SCALING-1 2 4 8}
SCALE_WORKLOADS=${SCALE_WORKLOADS:-plain_1k tls_1k tls_handshake hs_full}
IDLE=${IDLE:-1000}
SERVERS=${SERVERS:-native jdk nginx netty}
PLAIN=18180
TLS=18543
for v in ROUNDS DURATION CONNS WRK_THREADS SERVER_THREADS JAVA_THREADS STIME_CLIENTS; do args_number "$v" "${!v}" 1; done
for v in WARMUP IDLE; do args_number "$v" "${!v}" 0; done
for v in SERVER_CPUS CLIENT_CPUS; do args_cpu_list "$v" "${!v}"; done
for n in $SCALING; do args_number "SCALING's count" "$n" 1; done

. "$root/scripts/env.sh"
"$root/scripts/setup.sh" bench-http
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
bash "$root/scripts/make_cert.sh" --rsa "$work"
netty_cp=$(ls /usr/share/java/netty-{buffer,codec,codec-http,common,handler,resolver,transport,tcnative}.jar | tr '\n' ':')
javac -d "$work/cls" -cp "$netty_cp" "$here/NettyFileServer.java" "$here/IdleClients.java"
# netty-tcnative checks that its file name is one of its own names.
cp /usr/lib/x86_64-linux-gnu/jni/libnetty-tcnative.so "$work/lib/libnetty_tcnative.so"
nginx_conf() { # nginx_conf WORKERS
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $1;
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
}

jvm=(java -Xms256m -Xmx1g)
# start_server NAME [CPUS THREADS]
start_server() {
  local name=$1 cpus=${2:-$SERVER_CPUS} threads=${3:-$SERVER_THREADS} java_threads
  java_threads=$([ "$threads" = "$SERVER_THREADS" ] && echo "$JAVA_THREADS" || echo $((threads * 2)))
  case $name in
    native | jdk)
      taskset -c "$cpus" "${jvm[@]}" -Djava.library.path="$build/lib" -cp "$build/java/halverin.jar:$build/java/halverin-demo.jar" \
        com.quendo.demo.Main --transport "$name" --dir "$work/www" --port $PLAIN --tls-port $TLS \
        --cert "$work/cert.pem" --key "$work/key.pem" --sample-ms 0 --threads "$java_threads" \
        --timeout-ms 120000 \
        >"$work/$name.log" 2>&1 &
      ;;
    nginx)
      nginx_conf "$threads"
      taskset -c "$cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g "daemon off;" \
        >"$work/$name.log" 2>&1 &
      ;;
    netty)
      taskset -c "$cpus" "${jvm[@]}" -Djava.library.path="$work/lib" -cp "$work/cls:$netty_cp" \
        NettyFileServer "$work/www" $PLAIN $TLS "$work/cert.pem" "$work/key.pem" "$threads" \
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

# stime_run SECONDS S_TIME_OPTIONS... (-new: full handshakes, -reuse: resumed ones) with STIME_CLIENTS
# parallel openssl s_time clients: prints "handshakes/s - - - errors cpu_us_per_handshake"
stime_run() {
  local secs=$1 before after start end i pids=()
  shift
  before=$(server_ticks)
  start=$(date +%s.%N)
  for i in $(seq "$STIME_CLIENTS"); do
    taskset -c "$CLIENT_CPUS" openssl s_time -connect "127.0.0.1:$TLS" "$@" -time "$secs" 2>/dev/null |
      grep 'connections in .* real seconds' >"$work/stime.$i" &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  end=$(date +%s.%N)
  after=$(server_ticks)
  cat "$work"/stime.* | awk -v ticks=$((after - before)) -v hz="$hz" -v secs="$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" \
    -v clients="$STIME_CLIENTS" '{ n += $1; done++ } END {
    printf "%.0f - - - %d %.1f\n", n / secs, clients - done, (n > 0 ? ticks * 1e6 / hz / n : 0) }'
  rm -f "$work"/stime.*
}

declare -A result
measure() { # measure KEY SECONDS WORKLOAD...: results under KEY.WORKLOAD
  local key=$1 secs=$2 w out
  shift 2
  for w in "$@"; do
    case $w in
      plain_1k) out=$(wrk_run "$secs" "$CONNS" "$WRK_THREADS" report.lua "http://127.0.0.1:$PLAIN/1k.bin") ;;
      tls_1k) out=$(wrk_run "$secs" "$CONNS" "$WRK_THREADS" report.lua "https://127.0.0.1:$TLS/1k.bin") ;;
      plain_1m) out=$(wrk_run "$secs" "$CONNS" "$WRK_THREADS" report.lua "http://127.0.0.1:$PLAIN/1m.bin") ;;
      tls_1m) out=$(wrk_run "$secs" "$CONNS" "$WRK_THREADS" report.lua "https://127.0.0.1:$TLS/1m.bin") ;;
      tls_handshake) out=$(wrk_run "$secs" "$CONNS" "$WRK_THREADS" report.lua "https://127.0.0.1:$TLS/1k.bin" \
        -H "Connection: close") ;;
      tls_paced) out=$(wrk_run "$secs" 20 2 paced.lua "https://127.0.0.1:$TLS/1k.bin") ;;
      hs_full) out=$(stime_run "$secs" -new) ;;
      # s_time stops reading once its handshake is done, so it never sees a TLS 1.3 ticket:
      # it resumes TLS 1.2 sessions by their id.
      hs_resumed) out=$(stime_run "$secs" -reuse -tls1_2) ;;
      *) echo "unknown workload $w" >&2; exit 1 ;;
    esac
    result[$key.$w]=$out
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
  result[main.$name.idle]="${line#OPEN } $((rss / 1024)) $((hwm / 1024))"
  echo "  idle: ${result[main.$name.idle]} (connections, RSS MiB, peak RSS MiB)"
}

# run_config CONFIG CPUS THREADS WORKLOAD...: every server, ROUNDS times, then the medians under CONFIG.
run_config() {
  local cfg=$1 cpus=$2 threads=$3 round s w i med errs
  shift 3
  for round in $(seq "$ROUNDS"); do
    for s in $SERVERS; do
      echo "== $s, $cfg (CPUs $cpus), round $round"
      start_server "$s" "$cpus" "$threads"
      measure "$cfg.$s.warmup" "$WARMUP" "$@" >/dev/null
      measure "$cfg.$s.$round" "$DURATION" "$@"
      stop_server
    done
  done
  # The median of the rounds, field by field (errors: the sum).
  for s in $SERVERS; do
    for w in "$@"; do
      med=()
      for i in 1 2 3 4 6; do
        med+=("$(for r in $(seq "$ROUNDS"); do awk -v i=$i '{print $i}' <<<"${result[$cfg.$s.$r.$w]}"; done |
          sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')")
      done
      errs=$(for r in $(seq "$ROUNDS"); do awk '{print $5}' <<<"${result[$cfg.$s.$r.$w]}"; done | awk '{n += $1} END {print n}')
      # Fields: rps p50 p99 p999 errors cpu_us/req.
      result[$cfg.$s.$w]="${med[0]} ${med[1]} ${med[2]} ${med[3]} $errs ${med[4]}"
    done
  done
}

read -r -a workloads <<<"$WORKLOADS"
read -r -a scale_workloads <<<"$SCALE_WORKLOADS"
run_config main "$SERVER_CPUS" "$SERVER_THREADS" "${workloads[@]}"
for n in $SCALING; do
  run_config "cpus$n" "0-$((n - 1))" "$n" "${scale_workloads[@]}"
done
for s in $SERVERS; do
  echo "== $s, idle connections"
  start_server "$s"
  idle_memory "$s"
  stop_server
done

# ---- the tables
field() { # field CONFIG.SERVER WORKLOAD INDEX
  local v=${result[$1.$2]:-}
  [ -n "$v" ] && awk -v i="$3" '{print $i}' <<<"$v" || echo "-"
}
ratio() {
  awk -v a="$1" -v b="$2" -v inv="${3:-0}" 'BEGIN {
    if (a == "-" || b == "-" || a == 0 || b == 0) { print "-"; exit }
    printf "%.2f", inv ? b / a : a / b }'
}
has() { [[ " ${workloads[*]} idle " == *" $1 "* ]]; }
out=${OUT:-$root/build/bench-http-results.md}
{
  echo "| workload | native | jdk | nginx | netty | native/jdk | native/nginx | native/netty |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  row() { # row LABEL WORKLOAD INDEX LOWER_IS_BETTER
    has "$2" || return 0
    local n j x t
    n=$(field main.native "$2" "$3"); j=$(field main.jdk "$2" "$3"); x=$(field main.nginx "$2" "$3"); t=$(field main.netty "$2" "$3")
    echo "| $1 | $n | $j | $x | $t | $(ratio "$n" "$j" "$4") | $(ratio "$n" "$x" "$4") | $(ratio "$n" "$t" "$4") |"
  }
  row "plain 1 KB keep-alive, req/s" plain_1k 1 0
  row "TLS 1 KB keep-alive, req/s" tls_1k 1 0
  row "plain 1 MB keep-alive, req/s" plain_1m 1 0
  row "TLS 1 MB keep-alive, req/s" tls_1m 1 0
  row "TLS new connection per request (resumed by wrk), req/s" tls_handshake 1 0
  row "full TLS handshakes/s (s_time -new)" hs_full 1 0
  row "resumed TLS 1.2 handshakes/s (s_time -reuse)" hs_resumed 1 0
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
  row "TLS new connection per request" tls_handshake 6 1
  row "full TLS handshake" hs_full 6 1
  row "resumed TLS handshake" hs_resumed 6 1
  if [ -n "$SCALING" ]; then
    echo
    echo "Scaling: the servers on CPUs 0 to n-1 with n threads (nginx workers, Netty event loops; the demo"
    echo "with 2n request threads and one selecting thread per CPU). req/s, and server CPU us per request."
    echo
    echo "| workload | CPUs | native | jdk | nginx | netty | native/nginx | native/jdk | CPU/req native | nginx | jdk |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for w in "${scale_workloads[@]}"; do
      for n in $SCALING; do
        local_n=$(field "cpus$n.native" "$w" 1); local_j=$(field "cpus$n.jdk" "$w" 1)
        local_x=$(field "cpus$n.nginx" "$w" 1); local_t=$(field "cpus$n.netty" "$w" 1)
        echo "| $w | $n | $local_n | $local_j | $local_x | $local_t | $(ratio "$local_n" "$local_x") |" \
          "$(ratio "$local_n" "$local_j") | $(field "cpus$n.native" "$w" 6) | $(field "cpus$n.nginx" "$w" 6) |" \
          "$(field "cpus$n.jdk" "$w" 6) |"
      done
    done
  fi
  echo
  echo "Errors (connect+read+write+status+timeout; s_time: clients that reported nothing), summed over the rounds:"
  for s in $SERVERS; do
    printf -- "- %s:" "$s"
    for w in "${workloads[@]}"; do printf " %s=%s" "$w" "$(field "main.$s" "$w" 5)"; done
    echo
  done
  echo
  echo "Ratios: above 1 means the native transport is better (for latency and memory: lower than the peer's)."
  echo "Each figure is the median of $ROUNDS rounds; in a round every server runs every workload once with"
  echo "wrk -t$WRK_THREADS -c$CONNS -d${DURATION}s (paced: -t2 -c20, 10 ms between requests per connection), after a"
  echo "${WARMUP}s warm-up of every workload; servers on CPUs $SERVER_CPUS, wrk on CPUs $CLIENT_CPUS. Handshakes/s:"
  echo "$STIME_CLIENTS parallel openssl s_time clients for ${DURATION}s, without (-new, TLS 1.3) and with (-reuse, TLS 1.2)"
  echo "resumption."
} >"$out"
cat "$out"
# The virtual-thread transports on JDK 21+ beside them (their own table; VT_BENCH=0 skips it).
[ "${VT_BENCH:-1}" = 0 ] || OUT=${VT_OUT:-$root/build/bench-vt-results.md} "$here/vt.sh" "$build"
