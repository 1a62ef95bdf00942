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
