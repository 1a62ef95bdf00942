#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# usage: bench/http/run.sh [-h|--help] [BUILD_DIR]        (default build/release, built if needed)
# Runs the HTTP benchmarks on loopback with wrk: the demo server on the native
# libraries, the same server on the JDK's channels and SSLEngine, nginx, and
# Netty with its OpenSSL engine, all serving the same files with the same
# certificate. Writes a table to $OUT (default build/bench-http-results.md) and prints it.
#
# Environment: ROUNDS (5: every server runs one short burst per round, the servers' bursts
# alternating, and the median of the per-burst ratios is reported), DURATION (seconds per burst, 3),
# WARMUP (seconds, 2),
# CONNS (64), WRK_THREADS (4), SERVER_CPUS (0-7), CLIENT_CPUS (8-13),
# SERVER_THREADS (the number of SERVER_CPUS), JAVA_THREADS (request threads of the demo, 2 * SERVER_THREADS),
# IDLE (idle connections for the memory figure, 1000), SERVERS (native jdk nginx netty; uring adds the io_uring loops, native being the epoll ones),
# WORKLOADS (all of: plain_1k tls_1k plain_1m tls_1m tls_handshake tls_paced hs_full hs_full12 hs_resumed;
# also plain_c1 tls_c1 (wrk -c1 latency) and plain_close (a new plain connection per request)),
# STIME_CLIENTS (parallel openssl s_time clients of hs_full and hs_resumed, 12),
# SCALING (server CPU counts of the scaling table, "1 2 4 8"; empty for none; the servers then run
# on CPUs 0 to count-1 with as many threads), SCALE_WORKLOADS (plain_1k tls_1k tls_handshake hs_full).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../preamble.sh" "$@"
args_at_most 1
build=${ARGS[0]:-$root/build/release}
bench_rig_defaults
SERVER_CPUS=${SERVER_CPUS:-0-7}
# The number of CPUs in a taskset list such as 0-3,6.
cpu_count() { awk -F, '{n = 0; for (i = 1; i <= NF; i++) { split($i, r, "-"); n += (r[2] == "" ? 1 : r[2] - r[1] + 1) } print n}' <<<"$1"; }
SERVER_THREADS=${SERVER_THREADS:-$(cpu_count "$SERVER_CPUS")}
JAVA_THREADS=${JAVA_THREADS:-$((SERVER_THREADS * 2))}
WORKLOADS=${WORKLOADS:-plain_1k tls_1k plain_1m tls_1m tls_handshake tls_paced hs_full hs_full12 hs_resumed}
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

# ---- how the servers are compared
#
# Every server of a configuration is up at once, pinned to the same CPUs (an idle server costs
# them nothing), each on ports of its own. Each workload runs in ROUNDS short bursts of DURATION
# seconds that alternate between the servers, so a change in the machine's load (it is shared)
# falls on all of them alike; a ratio between two servers is the median of the ratios of their
# bursts within a round. Besides requests/s and latency, every burst records the server's CPU
# time and its context switches (voluntary and involuntary, summed over all its threads and
# processes from /proc/PID/task/*/status), per request.
# The main configuration runs on SERVER_CPUS; the scaling table on CPUs 0 to n-1 for each n of
# SCALING (the main configuration stands for its own CPU count). The demo's status page samples
# /proc/net/tcp for its charts; once a minute here, since nginx and Netty sample nothing. Resident memory is read with
# IDLE idle TLS keep-alive connections open to one server at a time.
work=$(mktemp -d /tmp/halverin-bench.XXXXXX)
cleanup() {
  bench_stop_all
  rm -rf "$work"
}
trap cleanup EXIT
server_list=($SERVERS)
# plain_port SERVER / tls_port SERVER: each server listens on ports of its own.
index_of() { local i; for i in "${!server_list[@]}"; do [ "${server_list[$i]}" = "$1" ] && echo "$i" && return; done; echo 0; }
plain_port() { echo $((PLAIN + $(index_of "$1"))); }
tls_port() { echo $((TLS + $(index_of "$1"))); }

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
  bench_nginx_conf "$work/nginx" "$1" "server {
    listen 127.0.0.1:$(plain_port nginx);
    listen 127.0.0.1:$(tls_port nginx) ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
  }"
}

jvm=(java -Xms256m -Xmx1g)
# start_server NAME CPUS THREADS: starts it in the background and waits until it answers.
start_server() {
  local name=$1 cpus=$2 threads=$3 plain tls
  plain=$(plain_port "$name")
  tls=$(tls_port "$name")
  case $name in
    native | jdk | native-shared | native-per-loop | uring)
      # native-shared and native-per-loop: the native transport with the listener layout named,
      # whatever its default. native is the epoll loops, uring the io_uring ones.
      local transport=${name%%-*} layout=(--io epoll)
      [ "$name" = "$transport" ] || layout=(--listeners "${name#native-}" --io epoll)
      [ "$name" = uring ] && transport=native layout=(--io uring)
      taskset -c "$cpus" "${jvm[@]}" -Djava.library.path="$build/lib" -cp "$build/java/halverin.jar:$build/java/halverin-demo.jar" \
        com.quendo.demo.Main --transport "$transport" "${layout[@]}" --dir "$work/www" --port "$plain" --tls-port "$tls" \
        --cert "$work/cert.pem" --key "$work/key.pem" --sample-ms 0 --threads $((threads * 2)) \
        --selectors "$threads" --timeout-ms 120000 --stats-ms 60000 \
        >"$work/$name.log" 2>&1 &
      ;;
    nginx)
      nginx_conf "$threads"
      taskset -c "$cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g "daemon off;" \
        >"$work/$name.log" 2>&1 &
      ;;
    netty)
      taskset -c "$cpus" "${jvm[@]}" -Djava.library.path="$work/lib" -cp "$work/cls:$netty_cp" \
        NettyFileServer "$work/www" "$plain" "$tls" "$work/cert.pem" "$work/key.pem" "$threads" \
        >"$work/$name.log" 2>&1 &
      ;;
  esac
  pids[$name]=$!
  bench_await_server "$name" "http://127.0.0.1:$plain/1k.bin" "$work/$name.log"
}

start_all() { # start_all CPUS THREADS
  local s
  for s in $SERVERS; do start_server "$s" "$1" "$2"; done
  # Let the closed connections of the last configuration leave before a burst counts.
  sleep 1
}

# The server's processes: nginx's workers are children of its master.
server_procs() { echo "$1" $(pgrep -P "$1" || true); }
# CPU time (user + system, in clock ticks) and context switches of a server, all its processes.
server_ticks() {
  local t=0 p
  for p in $(server_procs "$1"); do
    t=$((t + $(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13} END {if (NR == 0) print 0}')))
  done
  echo $t
}
server_switches() {
  local p
  for p in $(server_procs "$1"); do cat /proc/"$p"/task/*/status 2>/dev/null; done |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {n += $2} END {print n + 0}'
}
hz=$(getconf CLK_TCK)

# System calls the server's processes enter while COMMAND runs (perf's raw_syscalls tracepoint), or
# "-" where perf cannot count them; the count goes to the file $work/syscalls.
syscalls_during() { # syscalls_during PID COMMAND...
  local p=$1 procs
  shift
  procs=$(server_procs "$p" | tr ' ' ,)
  perf stat -x, -e raw_syscalls:sys_enter -p "$procs" -o "$work/syscalls.perf" -- "$@" || "$@"
  awk -F, '$3 ~ /raw_syscalls/ && $1 ~ /^[0-9]+$/ {n += $1; ok = 1} END {print (ok ? n : "-")}' \
    "$work/syscalls.perf" 2>/dev/null >"$work/syscalls" || echo - >"$work/syscalls"
  rm -f "$work/syscalls.perf"
}

# wrk_run SERVER SECONDS CONNS THREADS SCRIPT URL [wrk options]: prints "rps p50_us p99_us p999_us
# errors cpu_us_per_request switches_per_request syscalls_per_request"
wrk_run() {
  local server=$1 secs=$2 conns=$3 threads=$4 script=$5 url=$6 p=${pids[$1]}
  shift 6
  local line t0 t1 c0 c1 sc
  t0=$(server_ticks "$p"); c0=$(server_switches "$p")
  syscalls_during "$p" env BENCH_LUA_DIR="$here" taskset -c "$CLIENT_CPUS" wrk -t"$threads" -c"$conns" -d"${secs}s" \
    --timeout 5s -s "$here/$script" "$@" "$url" >"$work/wrk.out" 2>/dev/null
  line=$(grep '^RESULT' "$work/wrk.out")
  t1=$(server_ticks "$p"); c1=$(server_switches "$p")
  sc=$(cat "$work/syscalls")
  awk -v ticks=$((t1 - t0)) -v cs=$((c1 - c0)) -v hz="$hz" -v sc="$sc" '{
    printf "%.0f %s %s %s %d %.1f %.3f %s\n", $2 / ($3 / 1e6), $9, $10, $11, $4 + $5 + $6 + $7 + $8,
      ($2 > 0 ? ticks * 1e6 / hz / $2 : 0), ($2 > 0 ? cs / $2 : 0),
      (sc != "-" && $2 > 0 ? sprintf("%.3f", sc / $2) : "-") }' <<<"$line"
}

# stime_run SERVER SECONDS S_TIME_OPTIONS... (-new: full handshakes, -reuse: resumed ones) with
# STIME_CLIENTS parallel openssl s_time clients: "handshakes/s - - - errors cpu_us/hs switches/hs"
stime_run() {
  local server=$1 secs=$2 p=${pids[$1]} t0 t1 c0 c1 start end i cl=()
  shift 2
  t0=$(server_ticks "$p"); c0=$(server_switches "$p")
  start=$(date +%s.%N)
  for i in $(seq "$STIME_CLIENTS"); do
    taskset -c "$CLIENT_CPUS" openssl s_time -connect "127.0.0.1:$(tls_port "$server")" "$@" -time "$secs" 2>/dev/null |
      grep 'connections in .* real seconds' >"$work/stime.$i" &
    cl+=($!)
  done
  wait "${cl[@]}" || true
  end=$(date +%s.%N)
  t1=$(server_ticks "$p"); c1=$(server_switches "$p")
  cat "$work"/stime.* | awk -v ticks=$((t1 - t0)) -v cs=$((c1 - c0)) -v hz="$hz" \
    -v secs="$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" -v clients="$STIME_CLIENTS" '
    { n += $1; done++ } END {
    printf "%.0f - - - %d %.1f %.3f\n", n / secs, clients - done, (n > 0 ? ticks * 1e6 / hz / n : 0), (n > 0 ? cs / n : 0) }'
  rm -f "$work"/stime.*
}

# burst SERVER SECONDS WORKLOAD: one measurement.
burst() {
  local s=$1 secs=$2 w=$3 plain tls
  plain="http://127.0.0.1:$(plain_port "$s")"
  tls="https://127.0.0.1:$(tls_port "$s")"
  case $w in
    plain_1k) wrk_run "$s" "$secs" "$CONNS" "$WRK_THREADS" report.lua "$plain/1k.bin" ;;
    tls_1k) wrk_run "$s" "$secs" "$CONNS" "$WRK_THREADS" report.lua "$tls/1k.bin" ;;
    plain_1m) wrk_run "$s" "$secs" "$CONNS" "$WRK_THREADS" report.lua "$plain/1m.bin" ;;
    plain_c1) wrk_run "$s" "$secs" 1 1 report.lua "$plain/1k.bin" ;;
    tls_c1) wrk_run "$s" "$secs" 1 1 report.lua "$tls/1k.bin" ;;
    plain_close) wrk_run "$s" "$secs" "$CONNS" "$WRK_THREADS" report.lua "$plain/1k.bin" -H "Connection: close" ;;
    tls_1m) wrk_run "$s" "$secs" "$CONNS" "$WRK_THREADS" report.lua "$tls/1m.bin" ;;
    tls_handshake) wrk_run "$s" "$secs" "$CONNS" "$WRK_THREADS" report.lua "$tls/1k.bin" -H "Connection: close" ;;
    tls_paced) wrk_run "$s" "$secs" 20 2 paced.lua "$tls/1k.bin" ;;
    hs_full) stime_run "$s" "$secs" -new ;;
    hs_full12) stime_run "$s" "$secs" -new -tls1_2 ;;
    # s_time stops reading once its handshake is done, so it never sees a TLS 1.3 ticket:
    # it resumes TLS 1.2 sessions by their id.
    hs_resumed) stime_run "$s" "$secs" -reuse -tls1_2 ;;
    *) echo "unknown workload $w" >&2; exit 1 ;;
  esac
}

declare -A result
# run_config CONFIG CPUS THREADS WORKLOAD...: all servers up at once; every workload in ROUNDS
# rounds of one burst per server (the order turns from round to round); per-burst results under
# CONFIG.WORKLOAD.ROUND.SERVER.
run_config() {
  local cfg=$1 cpus=$2 threads=$3 w r s k order
  shift 3
  echo "== $cfg: servers on CPUs $cpus, $threads threads each"
  start_all "$cpus" "$threads"
  for w in "$@"; do
    for s in $SERVERS; do burst "$s" "$WARMUP" "$w" >/dev/null; done
    for r in $(seq "$ROUNDS"); do
      order=("${server_list[@]:$(((r - 1) % ${#server_list[@]}))}" "${server_list[@]:0:$(((r - 1) % ${#server_list[@]}))}")
      for s in "${order[@]}"; do
        k="$cfg.$w.$r.$s"
        result[$k]=$(burst "$s" "$DURATION" "$w")
        echo "  $w round $r $s: ${result[$k]}"
      done
    done
  done
  bench_stop_all
}

idle_memory() { # idle_memory: each server in turn with IDLE idle TLS keep-alive connections
  local s client line rss hwm p
  echo "== idle connections ($IDLE)"
  start_all "$SERVER_CPUS" "$SERVER_THREADS"
  for s in $SERVERS; do
    java -cp "$work/cls" IdleClients "$(tls_port "$s")" 1 "$IDLE" /1k.bin 300 >"$work/idle.out" 2>&1 &
    client=$!
    for _ in $(seq 3000); do
      grep -q '^OPEN' "$work/idle.out" && break
      kill -0 "$client" 2>/dev/null || break
      sleep 0.1
    done
    sleep 2
    line=$(grep '^OPEN' "$work/idle.out" || echo "OPEN 0")
    # Every nginx process counts; the JVM servers are one process.
    rss=0 hwm=0
    for p in $(server_procs "${pids[$s]}"); do
      rss=$((rss + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status")))
      hwm=$((hwm + $(awk '/^VmHWM/ {print $2}' "/proc/$p/status")))
    done
    kill "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true
    result[idle.$s]="${line#OPEN } $((rss / 1024)) $((hwm / 1024))"
    echo "  $s: ${result[idle.$s]} (connections, RSS MiB, peak RSS MiB)"
    sleep 2
  done
  bench_stop_all
}

read -r -a workloads <<<"$WORKLOADS"
read -r -a scale_workloads <<<"$SCALE_WORKLOADS"
main_cpus=$(cpu_count "$SERVER_CPUS")
run_config main "$SERVER_CPUS" "$SERVER_THREADS" "${workloads[@]}"
for n in $SCALING; do
  [ "$n" = "$main_cpus" ] && [ "$SERVER_CPUS" = "0-$((n - 1))" ] && continue
  run_config "cpus$n" "0-$((n - 1))" "$n" "${scale_workloads[@]}"
done
[ "$IDLE" -gt 0 ] && idle_memory

# ---- the tables
# The configuration that holds a CPU count's figures.
cfg_of() { [ "$1" = "$main_cpus" ] && [ "$SERVER_CPUS" = "0-$(($1 - 1))" ] && echo main || echo "cpus$1"; }
# med CONFIG WORKLOAD SERVER FIELD: the median over the rounds of one field of one server.
med() {
  local r v
  for r in $(seq "$ROUNDS"); do
    v=${result[$1.$2.$r.$3]:-}
    [ -n "$v" ] && awk -v i="$4" '$i != "-" {print $i}' <<<"$v"
  done | sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
# mratio CONFIG WORKLOAD A B FIELD [INVERT]: the median of the per-round ratios A/B (B/A inverted).
mratio() {
  local r a b
  for r in $(seq "$ROUNDS"); do
    a=$(awk -v i="$5" '{print $i}' <<<"${result[$1.$2.$r.$3]:-}")
    b=$(awk -v i="$5" '{print $i}' <<<"${result[$1.$2.$r.$4]:-}")
    awk -v a="$a" -v b="$b" -v inv="${6:-0}" 'BEGIN { if (a != "" && b != "" && a != "-" && b != "-" && a > 0 && b > 0) print (inv ? b / a : a / b) }'
  done | sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else if (NR % 2) printf "%.2f\n", v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
errors() { # errors CONFIG WORKLOAD SERVER: summed over the rounds
  local r
  for r in $(seq "$ROUNDS"); do awk '{print $5}' <<<"${result[$1.$2.$r.$3]:-0 0 0 0 0}"; done | awk '{n += $1} END {print n}'
}
has_server() { [[ " $SERVERS " == *" $1 "* ]]; }
label() {
  case $1 in
    plain_1k) echo "plain 1 KB keep-alive, req/s" ;;
    tls_1k) echo "TLS 1 KB keep-alive, req/s" ;;
    plain_1m) echo "plain 1 MB keep-alive, req/s" ;;
    plain_c1) echo "plain 1 KB, one connection (wrk -c1): p50 latency, us" ;;
    tls_c1) echo "TLS 1 KB, one connection (wrk -c1): p50 latency, us" ;;
    plain_close) echo "new plain connection per request, req/s" ;;
    tls_1m) echo "TLS 1 MB keep-alive, req/s" ;;
    tls_handshake) echo "new TLS connection per request (wrk resumes), req/s" ;;
    tls_paced) echo "TLS 1 KB at ~2000 req/s: p99 latency, us" ;;
    hs_full) echo "full handshakes/s (s_time -new; Netty TLS 1.2)" ;;
    hs_full12) echo "full TLS 1.2 handshakes/s (s_time -new -tls1_2)" ;;
    hs_resumed) echo "resumed TLS 1.2 handshakes/s (s_time -reuse -tls1_2)" ;;
  esac
}
# The figure compared: requests/s, or the p99 (field 3, lower is better) of the paced workload.
fieldof() { case $1 in tls_paced) echo 3 ;; plain_c1 | tls_c1) echo 2 ;; *) echo 1 ;; esac; }
invof() { case $1 in tls_paced | plain_c1 | tls_c1) echo 1 ;; *) echo 0 ;; esac; }
out=${OUT:-$root/build/bench-http-results.md}
peers=()
for s in $SERVERS; do [ "$s" != native ] && [ "$s" != uring ] && peers+=("$s"); done
{
  table() { # table CONFIG WORKLOAD...
    local cfg=$1 w s f inv hdr sep
    shift
    hdr="| workload |"; sep="|---|"
    for s in $SERVERS; do hdr+=" $s |"; sep+="---:|"; done
    for s in "${peers[@]}"; do hdr+=" native/$s |"; sep+="---:|"; done
    echo "$hdr"; echo "$sep"
    for w in "$@"; do
      f=$(fieldof "$w"); inv=$(invof "$w")
      printf "| %s |" "$(label "$w")"
      for s in $SERVERS; do printf " %s |" "$(med "$cfg" "$w" "$s" "$f")"; done
      for s in "${peers[@]}"; do printf " %s |" "$(mratio "$cfg" "$w" native "$s" "$f" "$inv")"; done
      echo
    done
  }
  per_request() { # per_request CONFIG FIELD WORKLOAD...: CPU us (6) or context switches (7) per request
    local cfg=$1 f=$2 w s hdr sep
    shift 2
    hdr="| workload |"; sep="|---|"
    for s in $SERVERS; do hdr+=" $s |"; sep+="---:|"; done
    for s in "${peers[@]}"; do hdr+=" $s/native |"; sep+="---:|"; done
    echo "$hdr"; echo "$sep"
    for w in "$@"; do
      printf "| %s |" "${w}"
      for s in $SERVERS; do printf " %s |" "$(med "$cfg" "$w" "$s" "$f")"; done
      for s in "${peers[@]}"; do printf " %s |" "$(mratio "$cfg" "$w" "$s" native "$f")"; done
      echo
    done
  }
  echo "### Main configuration: servers on CPUs $SERVER_CPUS ($SERVER_THREADS threads each)"
  echo
  echo "Medians of $ROUNDS interleaved bursts of ${DURATION}s; a ratio is the median of the per-burst ratios"
  echo "(above 1: the native transport better; for latency, its p99 lower)."
  echo
  table main "${workloads[@]}"
  echo
  echo "Server CPU time per request (user + system, all threads and processes), us:"
  echo
  per_request main 6 "${workloads[@]}"
  echo
  echo "Context switches per request (voluntary + involuntary, all threads and processes):"
  echo
  per_request main 7 "${workloads[@]}"
  echo
  echo "System calls per request (perf's raw_syscalls:sys_enter over all the server's threads):"
  echo
  per_request main 8 "${workloads[@]}"
  if has_server uring && has_server native; then
    uring_table() { # uring_table CONFIG WORKLOAD...: the io_uring loops against the epoll ones
      local cfg=$1 w f inv
      shift
      echo "| workload | epoll | io_uring | io_uring/epoll (1/x for latency) | CPU us/req epoll | io_uring | ratio | syscalls/req epoll | io_uring | cs/req epoll | io_uring |"
      echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
      for w in "$@"; do
        f=$(fieldof "$w"); inv=$(invof "$w")
        printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n" "$(label "$w")" \
          "$(med "$cfg" "$w" native "$f")" "$(med "$cfg" "$w" uring "$f")" "$(mratio "$cfg" "$w" uring native "$f" "$inv")" \
          "$(med "$cfg" "$w" native 6)" "$(med "$cfg" "$w" uring 6)" "$(mratio "$cfg" "$w" uring native 6)" \
          "$(med "$cfg" "$w" native 8)" "$(med "$cfg" "$w" uring 8)" "$(med "$cfg" "$w" native 7)" "$(med "$cfg" "$w" uring 7)"
      done
    }
    echo
    echo "io_uring loops (uring) against the epoll loops (native), main configuration:"
    echo
    uring_table main "${workloads[@]}"
    for n in $SCALING; do
      [ "$(cfg_of "$n")" = main ] && continue
      echo
      echo "io_uring against epoll on $n CPUs:"
      echo
      uring_table "$(cfg_of "$n")" "${scale_workloads[@]}"
    done
  fi
  if [ -n "$SCALING" ]; then
    echo
    echo "### Scaling: servers on CPUs 0 to n-1 with n threads (nginx workers, Netty event loops, native loops)"
    echo
    hdr="| workload | CPUs |"; sep="|---|---:|"
    for s in $SERVERS; do hdr+=" $s |"; sep+="---:|"; done
    for s in "${peers[@]}"; do hdr+=" native/$s |"; sep+="---:|"; done
    hdr+=" CPU us/req native | nginx | cs/req native | nginx |"; sep+="---:|---:|---:|---:|"
    echo "$hdr"; echo "$sep"
    for w in "${scale_workloads[@]}"; do
      for n in $SCALING; do
        c=$(cfg_of "$n")
        printf "| %s | %s |" "$w" "$n"
        for s in $SERVERS; do printf " %s |" "$(med "$c" "$w" "$s" 1)"; done
        for s in "${peers[@]}"; do printf " %s |" "$(mratio "$c" "$w" native "$s" 1)"; done
        printf " %s | %s | %s | %s |\n" "$(med "$c" "$w" native 6)" "$(med "$c" "$w" nginx 6)" \
          "$(med "$c" "$w" native 7)" "$(med "$c" "$w" nginx 7)"
      done
    done
    if [[ " $SCALING " == *" 4 "* && " $SCALING " == *" 8 "* ]]; then
      echo
      printf "8 CPUs against 4 (medians of separate runs):"
      for w in "${scale_workloads[@]}"; do
        printf " %s native %s, nginx %s;" "$w" \
          "$(awk -v a="$(med "$(cfg_of 8)" "$w" native 1)" -v b="$(med "$(cfg_of 4)" "$w" native 1)" 'BEGIN {if (a > 0 && b > 0) printf "%.2f", a / b; else print "-"}')" \
          "$(awk -v a="$(med "$(cfg_of 8)" "$w" nginx 1)" -v b="$(med "$(cfg_of 4)" "$w" nginx 1)" 'BEGIN {if (a > 0 && b > 0) printf "%.2f", a / b; else print "-"}')"
      done
      echo
    fi
  fi
  if [ "$IDLE" -gt 0 ]; then
    echo
    echo "### Memory with $IDLE idle TLS keep-alive connections (all servers up, one holding them at a time)"
    echo
    echo "| server | connections open | RSS MiB | peak RSS MiB |"
    echo "|---|---:|---:|---:|"
    for s in $SERVERS; do echo "| $s | ${result[idle.$s]// / | } |"; done
  fi
  echo
  echo "Errors (connect+read+write+status+timeout; s_time: clients that reported nothing), summed over the bursts:"
  for s in $SERVERS; do
    printf -- "- %s:" "$s"
    for w in "${workloads[@]}"; do printf " %s=%s" "$w" "$(errors main "$w" "$s")"; done
    echo
  done
  echo
  echo "wrk -t$WRK_THREADS -c$CONNS (paced: -t2 -c20, 10 ms between requests per connection); a ${WARMUP}s warm-up"
  echo "burst per server and workload; $STIME_CLIENTS parallel openssl s_time clients; clients on CPUs $CLIENT_CPUS."
  echo "TLS: TLS 1.3 wherever the server speaks it (nginx with ssl_protocols TLSv1.2 TLSv1.3); Netty with the"
  echo "packaged tcnative speaks TLS 1.2 only, hence the TLS 1.2 rows. The machine ($(nproc) CPUs) is shared with"
  echo "other work: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end of the run."
} >"$out"
cat "$out"
# The virtual-thread transports on JDK 21+ beside them (their own table; VT_BENCH=0 skips it).
[ "${VT_BENCH:-1}" = 0 ] || OUT=${VT_OUT:-$root/build/bench-vt-results.md} "$here/vt.sh" "$build"
