# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts: run a step with its full output in a log file, print its progress in a
# line or a few, and show the log when it fails.

# show_log LOG WHAT: prints LOG between markers, the closing one saying what failed.
show_log() {
  echo "---- $1"
  cat "$1"
  echo "---- $2"
}

# logged LOG CMD...: CMD's output goes to LOG; on failure LOG is shown and CMD's status returned.
logged() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  local status=0
  "$@" >"$log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || show_log "$log" "failed (status $status): $*"
  return "$status"
}

# build_progress NAME LOG: keeps ninja's output (on standard input) in LOG and prints NAME's
# progress: one updating line on a terminal, elsewhere a line at each fifth of the steps.
build_progress() {
  local name=$1 log=$2 line pct shown=-1
  : >"$log"
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    [[ "$line" =~ ^\[([1-9][0-9]*)/([0-9]+)\] ]] || continue
    pct=$((BASH_REMATCH[1] * 100 / BASH_REMATCH[2]))
    if [ -t 1 ]; then
      printf '\r%s: build %3d%% (%s/%s)' "$name" "$pct" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
      shown=0
    elif [ $((pct / 20)) -gt "$shown" ]; then
      shown=$((pct / 20))
      printf '%s: build %3d%% (%s/%s)\n' "$name" "$pct" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    fi
  done
  if [ "$shown" -eq -1 ]; then
    echo "$name: build up to date"
  elif [ -t 1 ]; then
    echo
  fi
}
