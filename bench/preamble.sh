# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts under bench/, right after `set -euo pipefail`, with the script's own
# arguments: sets `root` to the source tree, reads the script's header comment as its usage and
# parses its command line (scripts/args.sh), leaving the words in ARGS.
# shellcheck shell=bash disable=SC2034
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/args.sh"
usage=$(args_header_usage "$0")
args_parse "$@"

# bench_wait_http URL: waits, for ten seconds at the most, until URL answers. A server that is not
# up by then shows in the figures that follow.
bench_wait_http() {
  for _ in $(seq 100); do
    curl -sf "$1" -o /dev/null && return
    sleep 0.1
  done
}

# bench_status_token PORT: the token of the demo server's status page on PORT, for its POSTs.
bench_status_token() {
  curl -sf "http://127.0.0.1:$1/status" | sed -n 's/.*name="status-token" content="\([0-9a-f]*\)".*/\1/p'
}

# The background servers a bench started, by name; bench_stop_all ends every one and waits for it.
declare -A pids=()
bench_stop_all() {
  local s
  for s in "${!pids[@]}"; do kill "${pids[$s]}" 2>/dev/null || true; done
  for s in "${!pids[@]}"; do wait "${pids[$s]}" 2>/dev/null || true; done
  pids=()
}

# bench_nginx_conf DIR WORKERS SERVER: writes DIR/nginx.conf, the nginx every bench compares
# with: sendfile with tcp_nopush (the head corked with the file's start), its default
# sendfile_max_chunk and output buffers, long keep-alive, no access log; SERVER is its server block.
bench_nginx_conf() {
  cat >"$1/nginx.conf" <<CONF
worker_processes $2;
worker_rlimit_nofile 65536;
error_log $1/logs/error.log warn;
pid $1/nginx.pid;
user root;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  default_type application/octet-stream;
  client_body_temp_path $1/tmp;
  $3
}
CONF
}

# bench_rig_defaults: the wrk rig's settings that the environment did not give: ROUNDS (5),
# DURATION (seconds a burst, 3), WARMUP (seconds, 2), CONNS (64), WRK_THREADS (4), CLIENT_CPUS (8-13).
bench_rig_defaults() {
  ROUNDS=${ROUNDS:-5}
  DURATION=${DURATION:-3}
  WARMUP=${WARMUP:-2}
  CONNS=${CONNS:-64}
  WRK_THREADS=${WRK_THREADS:-4}
  CLIENT_CPUS=${CLIENT_CPUS:-8-13}
}

# bench_await_server NAME URL LOG: waits, for ten seconds at the most, until the server NAME answers
# URL; otherwise shows its LOG and fails.
bench_await_server() {
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "$2" && return 0
    sleep 0.1
  done
  echo "$1 did not start:" >&2
  cat "$3" >&2
  return 1
}
