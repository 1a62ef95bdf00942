#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# usage: bench/http/files.sh [-h|--help] [BUILD_DIR]      (default build/release, built if needed)
# Plain keep-alive files on loopback, interleaved: the demo on the native loops (as it is, and
# with the file's head sent apart from the file: native-split, or with N MiB of a file per turn
# of the loop rather than 1: native-turnN), the demo on
# the JDK's channels, and nginx (sendfile on, tcp_nopush on), all up at once on the same CPUs
# with ports of their own (19xxx). Every workload runs ROUNDS rounds of one burst of DURATION
# seconds per server, the order turning from round to round; a ratio is the median of the
# per-round ratios. Each burst also records the server's CPU time (utime + stime of all its
# processes, from /proc/PID/stat) per request. Raw lines go to $OUT (default
# build/bench-files.txt), the summary to standard output.
#
# Environment: ROUNDS (5), DURATION (3), WARMUP (2), CONNS (64), WRK_THREADS (4),
# CLIENT_CPUS (8-13), CPU_COUNTS (server CPU counts, "4 8": the servers on CPUs 0 to n-1 with n
# threads), SERVERS (native native-split jdk nginx), WORKLOADS (plain_1m plain_1k).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../preamble.sh" "$@"
args_at_most 1
build=${ARGS[0]:-$root/build/release}
bench_rig_defaults
CPU_COUNTS=${CPU_COUNTS:-4 8}
SERVERS=${SERVERS:-native native-split jdk nginx}
WORKLOADS=${WORKLOADS:-plain_1m plain_1k}
OUT=${OUT:-$root/build/bench-files.txt}
for v in ROUNDS DURATION CONNS WRK_THREADS; do args_number "$v" "${!v}" 1; done
args_number WARMUP "$WARMUP" 0
args_cpu_list CLIENT_CPUS "$CLIENT_CPUS"
for n in $CPU_COUNTS; do args_number "CPU_COUNTS's count" "$n" 1; done

. "$root/scripts/env.sh"
[ -f "$build/java/halverin.jar" ] || JOBS=${JOBS:-4} "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

work=$(mktemp -d /tmp/halverin-files.XXXXXX)
trap 'bench_stop_all; rm -rf "$work"' EXIT
server_list=($SERVERS)
port_of() { local i; for i in "${!server_list[@]}"; do [ "${server_list[$i]}" = "$1" ] && echo $((19180 + i)) && return; done; }

# The files live in /tmp's page cache; every burst reads them from there.
mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/tmp"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
head -c 1048576 /dev/urandom >"$work/www/1m.bin"
bash "$root/scripts/make_cert.sh" --rsa "$work" >/dev/null 2>&1

start_server() { # start_server NAME CPUS THREADS
  local name=$1 cpus=$2 threads=$3 port props=()
  port=$(port_of "$name")
  case $name in
    native | native-* | jdk)
      # Variants of the native loops: native-split sends a file's head apart from the file,
      # native-turnN lets one connection send N MiB of a file per turn of its loop.
      case $name in
        native-split) props=(-Dhalverin.demo.headWithFile=false) ;;
        native-turn*) props=(-Dhalverin.demo.fileTurn=$((${name#native-turn} << 20))) ;;
      esac
      taskset -c "$cpus" java -Xms256m -Xmx1g "${props[@]}" -Djava.library.path="$build/lib" \
        -cp "$build/java/halverin.jar:$build/java/halverin-demo.jar" com.quendo.demo.Main \
        --transport "${name%%-*}" --dir "$work/www" --port "$port" --tls-port $((port + 100)) \
        --cert "$work/cert.pem" --key "$work/key.pem" --sample-ms 0 --threads $((threads * 2)) \
        --selectors "$threads" --timeout-ms 120000 --stats-ms 60000 >"$work/$name.log" 2>&1 &
      ;;
    nginx)
      # As bench/http/run.sh: sendfile with tcp_nopush (the head corked with the file's start),
      # nginx's default sendfile_max_chunk (2m) and output buffers.
      bench_nginx_conf "$work/nginx" "$threads" "server { listen 127.0.0.1:$port; root $work/www; }"
      taskset -c "$cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g "daemon off;" >"$work/$name.log" 2>&1 &
      ;;
    *) echo "unknown server $name" >&2; exit 2 ;;
  esac
  pids[$name]=$!
  bench_await_server "$name" "http://127.0.0.1:$port/1k.bin" "$work/$name.log"
}

hz=$(getconf CLK_TCK)
server_ticks() { # all processes of a server: nginx's workers are children of its master
  local t=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    t=$((t + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo $t
}

burst() { # burst SERVER SECONDS WORKLOAD: "req/s cpu_us_per_request"
  local s=$1 secs=$2 file t0 t1 line
  case $3 in plain_1m) file=1m.bin ;; plain_1k) file=1k.bin ;; *) echo "unknown workload $3" >&2; exit 2 ;; esac
  t0=$(server_ticks "${pids[$s]}")
  line=$(BENCH_LUA_DIR=$here taskset -c "$CLIENT_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"${secs}s" --timeout 5s \
    -s "$here/report.lua" "http://127.0.0.1:$(port_of "$s")/$file" | grep '^RESULT')
  t1=$(server_ticks "${pids[$s]}")
  awk -v ticks=$((t1 - t0)) -v hz="$hz" '{printf "%.0f %.1f\n", $2 / ($3 / 1e6), ($2 > 0 ? ticks * 1e6 / hz / $2 : 0)}' <<<"$line"
}

mkdir -p "$(dirname "$OUT")"
: >"$OUT"
for n in $CPU_COUNTS; do
  cpus=0-$((n - 1))
  for s in $SERVERS; do start_server "$s" "$cpus" "$n"; done
  sleep 1
  for w in $WORKLOADS; do
    for s in $SERVERS; do burst "$s" "$WARMUP" "$w" >/dev/null; done
    for r in $(seq "$ROUNDS"); do
      k=$(((r - 1) % ${#server_list[@]}))
      for s in "${server_list[@]:$k}" "${server_list[@]:0:$k}"; do
        echo "$n $w $r $s $(burst "$s" "$DURATION" "$w")" | tee -a "$OUT"
      done
    done
  done
  bench_stop_all
  sleep 1
done

# The summary: per CPU count and workload, the median req/s and CPU per request of each server
# and the median per-round ratio of the first server to each other.
echo
echo "| CPUs | workload | server | req/s | CPU µs/req | ${server_list[0]}/server |"
echo "|---:|---|---|---:|---:|---:|"
awk -v first="${server_list[0]}" '
  function median(list, a, n, i, j, t) { n = split(list, a, " "); for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n == 0 ? "-" : (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2) }
  { k = $1 SUBSEP $2; rps[k, $3, $4] = $5; rs[k, $4] = rs[k, $4] " " $5; cpu[k, $4] = cpu[k, $4] " " $6
    if (!(k in seen)) { seen[k] = 1; keys[++nk] = k } if (!(($4) in sv)) { sv[$4] = 1; srv[++ns] = $4 } if ($3 > rounds) rounds = $3 }
  END { for (i = 1; i <= nk; i++) { split(keys[i], kk, SUBSEP); for (j = 1; j <= ns; j++) { s = srv[j]; ratios = ""
        for (r = 1; r <= rounds; r++) if (rps[keys[i], r, s] > 0) ratios = ratios " " rps[keys[i], r, first] / rps[keys[i], r, s]
        printf "| %s | %s | %s | %.0f | %s | %.2f |\n", kk[1], kk[2], s, median(rs[keys[i], s]), median(cpu[keys[i], s]), median(ratios) } } }' "$OUT"
