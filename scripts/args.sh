# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2154
# Sourced by the scripts: their command lines. The script sets `usage` to its help text first.
#   args_parse "$@"   -h/--help prints the usage on standard output and exits 0; "--" ends the
#                     options; any other word that starts with "-" is an unknown option (exit 2).
#                     The other words are left in the array ARGS, in order.
#   args_at_most N    more than N words in ARGS is an error (exit 2)
#   args_number NAME VALUE [MIN [MAX]]   VALUE must be a whole number from MIN (default 0) to MAX
#   args_fail MESSAGE prints "SCRIPT: MESSAGE" and where the usage is on standard error, exit 2
# Everything here runs before a script installs, builds or starts anything.

args_fail() {
  printf '%s: %s\n' "$0" "$1" >&2
  printf '%s --help shows the usage\n' "$0" >&2
  exit 2
}

args_parse() {
  ARGS=()
  while [ $# -gt 0 ]; do
    case $1 in
      -h | --help)
        printf '%s\n' "$usage"
        exit 0
        ;;
      --)
        shift
        ARGS+=("$@")
        break
        ;;
      -?*) args_fail "unknown option $1" ;;
      *) ARGS+=("$1") ;;
    esac
    shift
  done
}

args_at_most() {
  [ "${#ARGS[@]}" -le "$1" ] || args_fail "too many arguments: ${ARGS[*]:$1} (it takes at most $1)"
}

args_number() {
  local name=$1 value=$2 min=${3:-0} max=${4:-} n range
  range="of at least $min"
  [ -z "$max" ] || range="from $min to $max"
  # At most nine digits, read as decimal whatever its leading zeros.
  if [[ "$value" =~ ^(-?)([0-9]{1,9})$ ]]; then
    n=$((10#${BASH_REMATCH[2]}))
    [ -z "${BASH_REMATCH[1]}" ] || n=$((-n))
    if [ "$n" -ge "$min" ] && { [ -z "$max" ] || [ "$n" -le "$max" ]; }; then
      return 0
    fi
  fi
  args_fail "$name wants a whole number $range, not \"$value\""
}

# args_header_usage FILE: the comment block at the top of FILE (after the #! line and the licence
# line), without the leading "# ", for scripts whose header is their usage.
args_header_usage() {
  awk 'NR == 1 && /^#!/ {next} /^# SPDX-License-Identifier:/ {next} /^#/ {sub(/^# ?/, ""); print; next} {exit}' "$1"
}

# args_cpu_list NAME VALUE: VALUE must be a CPU list as taskset takes it (0-3,6).
args_cpu_list() {
  [[ "$2" =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] || args_fail "$1 wants a CPU list such as 0-3,6, not \"$2\""
}
