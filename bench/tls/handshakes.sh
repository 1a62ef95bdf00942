#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# usage: bench/tls/handshakes.sh [-h|--help] [BUILD_DIR]        (default build/release, built if needed)
# Full TLS handshakes where the server is the limit: the servers on the first n CPUs for each n of
# CPU_COUNTS, openssl s_time -new clients on CLIENT_CPUS. All servers are up at once on the same
# CPUs and take short alternating bursts; each figure is the median over the rounds, each ratio
# the median of the per-round ratios. Reported per server: handshakes/s and server CPU per
# handshake (user + system of all its processes, from /proc/PID/stat); beside them the signing
# rate of `openssl speed rsa2048` on CPU 0 in the same run, and a burst with twice the clients
# that shows whether the clients were the limit. The servers: the demo on the native libraries
# (native) and on the JDK's SSLEngine (jdk), nginx as installed (nginx), nginx with
# ssl_ecdh_curve X25519:prime256v1 (nginx-x25519), and at one CPU the single-threaded
# OpenSSL-only server of tls_handshakes (floor, X25519 and P-256 only, so that a P-384 share gets a
# HelloRetryRequest as the native server's configured order gives). Writes a table to $OUT (default
# build/bench-handshakes.md) and prints it.
#
# With WORKLOAD=conn, the clients are instead wrk -t4 with CONNS connections, each request on a
# new TLS connection ("Connection: close", 1 KB file), and the floor takes no part.
#
# Environment: CPU_COUNTS ("1 2"), ROUNDS (5), DURATION (seconds per burst, 4), WARMUP (2),
# CLIENT_CPUS (4-13), CLIENTS (parallel s_time processes, 4 per client CPU), WORKLOAD (hs or conn),
# CONNS (wrk connections of conn, 64), SERVERS (native jdk nginx nginx-x25519 floor).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../preamble.sh" "$@"
args_at_most 1
build=${ARGS[0]:-$root/build/release}
CPU_COUNTS=${CPU_COUNTS:-1 2}
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-4}
WARMUP=${WARMUP:-2}
CLIENT_CPUS=${CLIENT_CPUS:-4-13}
cpu_count() { awk -F, '{n = 0; for (i = 1; i <= NF; i++) { split($i, r, "-"); n += (r[2] == "" ? 1 : r[2] - r[1] + 1) } print n}' <<<"$1"; }
CLIENTS=${CLIENTS:-$((4 * $(cpu_count "$CLIENT_CPUS")))}
SERVERS=${SERVERS:-native jdk nginx nginx-x25519 floor}
WORKLOAD=${WORKLOAD:-hs}
CONNS=${CONNS:-64}
case $WORKLOAD in hs | conn) ;; *) args_fail "WORKLOAD is hs or conn, not \"$WORKLOAD\"" ;; esac
OUT=${OUT:-$root/build/bench-handshakes.md}
for v in ROUNDS DURATION CLIENTS CONNS; do args_number "$v" "${!v}" 1; done
args_number WARMUP "$WARMUP" 0
args_cpu_list CLIENT_CPUS "$CLIENT_CPUS"
for n in $CPU_COUNTS; do args_number "CPU_COUNTS's count" "$n" 1; done

. "$root/scripts/env.sh"
"$root/scripts/setup.sh" bench-http
[ -f "$build/java/halverin.jar" ] || JOBS=${JOBS:-4} "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target tls_handshakes >/dev/null

work=$(mktemp -d /tmp/halverin-handshakes.XXXXXX)
trap 'bench_stop_all; rm -rf "$work"' EXIT
mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
bash "$root/scripts/make_cert.sh" --rsa "$work"
server_list=($SERVERS)
port_of() { local i; for i in "${!server_list[@]}"; do [ "${server_list[$i]}" = "$1" ] && echo $((19443 + i)) && return; done; }

nginx_conf() { # nginx_conf NAME WORKERS [ssl_ecdh_curve]
  mkdir -p "$work/$1/logs"
  cat >"$work/$1/nginx.conf" <<CONF
worker_processes $2;
worker_rlimit_nofile 65536;
error_log $work/$1/logs/error.log warn;
pid $work/$1/nginx.pid;
user root;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $work/$1/tmp;
  server {
    listen 127.0.0.1:$(port_of "$1") ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ${3:+ssl_ecdh_curve $3;}
    root $work/www;
  }
}
CONF
}

start_server() { # start_server NAME CPUS THREADS
  local name=$1 cpus=$2 n=$3 port
  port=$(port_of "$name")
  case $name in
    native | jdk)
      taskset -c "$cpus" java -Xms256m -Xmx1g -Djava.library.path="$build/lib" \
        -cp "$build/java/halverin.jar:$build/java/halverin-demo.jar" com.quendo.demo.Main --transport "$name" \
        --dir "$work/www" --port $((port + 100)) --tls-port "$port" --cert "$work/cert.pem" --key "$work/key.pem" \
        --sample-ms 0 --threads $((n * 2)) --selectors "$n" --timeout-ms 120000 --stats-ms 60000 \
        >"$work/$name.log" 2>&1 &
      ;;
    nginx | nginx-x25519)
      nginx_conf "$name" "$n" "$([ "$name" = nginx-x25519 ] && echo X25519:prime256v1)"
      taskset -c "$cpus" nginx -p "$work/$name" -c "$work/$name/nginx.conf" -g "daemon off;" >"$work/$name.log" 2>&1 &
      ;;
    floor)
      taskset -c "$cpus" "$build/bin/tls_handshakes" serve "$port" "$work/cert.pem" "$work/key.pem" \
        --groups X25519:P-256 >"$work/$name.log" 2>&1 &
      ;;
  esac
  pids[$name]=$!
  for _ in $(seq 100); do
    echo | timeout 2 openssl s_client -connect "127.0.0.1:$port" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "$name did not start:" >&2
  cat "$work/$name.log" >&2
  return 1
}

server_ticks() { # all the server's processes (nginx's workers are children of its master)
  local t=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    t=$((t + $(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13} END {if (NR == 0) print 0}')))
  done
  echo $t
}
hz=$(getconf CLK_TCK)

# burst SERVER SECONDS CLIENTS: "handshakes/s cpu_us_per_handshake" (or requests, each on a new
# connection, with WORKLOAD=conn and CLIENTS wrk connections)
burst() {
  if [ "$WORKLOAD" = conn ]; then
    burst_conn "$@"
    return
  fi
  local server=$1 secs=$2 clients=$3 p=${pids[$1]} t0 t1 start end i cl=()
  t0=$(server_ticks "$p")
  start=$(date +%s.%N)
  for i in $(seq "$clients"); do
    taskset -c "$CLIENT_CPUS" openssl s_time -connect "127.0.0.1:$(port_of "$server")" -new -time "$secs" 2>/dev/null |
      grep 'connections in .* real seconds' >"$work/stime.$i" &
    cl+=($!)
  done
  wait "${cl[@]}" || true
  end=$(date +%s.%N)
  t1=$(server_ticks "$p")
  cat "$work"/stime.* | awk -v ticks=$((t1 - t0)) -v hz="$hz" -v a="$start" -v b="$end" '
    { n += $1 } END { printf "%.0f %.1f\n", n / (b - a), (n > 0 ? ticks * 1e6 / hz / n : 0) }'
  rm -f "$work"/stime.*
}

burst_conn() {
  local server=$1 secs=$2 conns=$3 p=${pids[$1]} t0 t1 line
  t0=$(server_ticks "$p")
  line=$(BENCH_LUA_DIR=$root/bench/http taskset -c "$CLIENT_CPUS" wrk -t4 -c"$conns" -d"${secs}s" --timeout 5s \
    -s "$root/bench/http/report.lua" -H "Connection: close" "https://127.0.0.1:$(port_of "$server")/1k.bin" |
    grep '^RESULT')
  t1=$(server_ticks "$p")
  awk -v ticks=$((t1 - t0)) -v hz="$hz" '{
    printf "%.0f %.1f\n", $2 / ($3 / 1e6), ($2 > 0 ? ticks * 1e6 / hz / $2 : 0) }' <<<"$line"
}

med() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

declare -A res
{
  if [ "$WORKLOAD" = conn ]; then
    echo "### A new TLS connection per request ($(date -u +%Y-%m-%d), $ROUNDS rounds of ${DURATION} s bursts)"
    echo
    echo "wrk -t4 -c$CONNS on CPUs $CLIENT_CPUS, \"Connection: close\", 1 KB file; \"handshakes/s\" are requests/s. The clients'"
  else
    echo "### Full TLS handshakes, server the limit ($(date -u +%Y-%m-%d), $ROUNDS rounds of ${DURATION} s bursts)"
    echo
    echo "openssl s_time -new, $CLIENTS clients on CPUs $CLIENT_CPUS. The clients'"
  fi
  echo "groups as the system's OpenSSL configuration sets them. Median handshakes/s and server CPU µs per handshake;"
  echo "ratios are medians of per-round ratios."
  echo
} >"$OUT"
for n in $CPU_COUNTS; do
  cpus=0-$((n - 1))
  speed=$(taskset -c 0 openssl speed -seconds 3 rsa2048 2>/dev/null | awk '/^rsa 2048/ {print $6}')
  here_servers=()
  for s in $SERVERS; do
    [ "$s" = floor ] && { [ "$n" -gt 1 ] || [ "$WORKLOAD" = conn ]; } && continue
    here_servers+=("$s")
  done
  clients=$CLIENTS
  [ "$WORKLOAD" = conn ] && clients=$CONNS
  echo "== $n server CPU(s): ${here_servers[*]}; rsa2048 signs/s on CPU 0: $speed"
  for s in "${here_servers[@]}"; do start_server "$s" "$cpus" "$n"; done
  for s in "${here_servers[@]}"; do burst "$s" "$WARMUP" "$clients" >/dev/null; done
  for r in $(seq "$ROUNDS"); do
    k=$(((r - 1) % ${#here_servers[@]}))
    for s in "${here_servers[@]:$k}" "${here_servers[@]:0:$k}"; do
      res[$n.$r.$s]=$(burst "$s" "$DURATION" "$clients")
      echo "  round $r $s: ${res[$n.$r.$s]}"
    done
  done
  double=$(burst native "$DURATION" $((clients * 2)))
  echo "  native with $((clients * 2)) clients: $double"
  bench_stop_all
  {
    echo "#### $n server CPU(s); rsa2048 signs/s on CPU 0: $speed"
    echo
    echo "| server | handshakes/s | CPU µs/handshake | CPUs busy | of the signing rate | hs/s vs nginx | CPU vs nginx | hs/s vs nginx-x25519 | CPU vs nginx-x25519 |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    for s in "${here_servers[@]}"; do
      hs=$(for r in $(seq "$ROUNDS"); do echo "${res[$n.$r.$s]}" | awk '{print $1}'; done | med)
      cpu=$(for r in $(seq "$ROUNDS"); do echo "${res[$n.$r.$s]}" | awk '{print $2}'; done | med)
      share=$(awk -v a="$hs" -v b="$speed" -v n="$n" 'BEGIN {if (b > 0) printf "%.1f%%", 100 * a / n / b; else print "-"}')
      # The CPU time the server got of the n it may use: other work on the same CPUs takes the rest.
      busy=$(awk -v a="$hs" -v b="$cpu" 'BEGIN {printf "%.2f", a * b / 1e6}')
      line="| $s | $hs | $cpu | $busy | $share"
      for base in nginx nginx-x25519; do
        for col in 1 2; do
          line+=" | $(for r in $(seq "$ROUNDS"); do echo "${res[$n.$r.$s]} ${res[$n.$r.$base]:-0 0}" |
            awk -v c="$col" '$(c + 2) > 0 {printf "%.3f\n", $c / $(c + 2)}'; done | med)"
        done
      done
      echo "$line |"
    done
    echo
    echo "native with twice the clients ($((clients * 2))): $(awk '{print $1}' <<<"$double") handshakes/s, $(awk '{print $2}' <<<"$double") CPU µs each."
    echo
  } >>"$OUT"
done
cat "$OUT"
