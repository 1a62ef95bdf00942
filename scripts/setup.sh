#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages of the lists in scripts/packages.d/ that are missing: one line for
# each package as apt sets it up. apt's own output goes to a log (build/setup.log, or
# $HALVERIN_BUILD_ROOT/setup.log), shown when it fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/progress.sh"
. "$here/args.sh"
lists=$(cd "$here/packages.d" && echo *.txt | sed "s/\.txt//g")
usage="usage: scripts/setup.sh [LIST...]
Installs what is missing of the named package lists of scripts/packages.d/ (LIST.txt); without
names, of every list the test command needs (all but the bench* lists).
Lists: $lists"
args_parse "$@"
files=()
for name in "${ARGS[@]}"; do
  [ -f "$here/packages.d/$name.txt" ] || args_fail "no package list \"$name\" (lists: $lists)"
  files+=("$here/packages.d/$name.txt")
done
if [ ${#files[@]} -eq 0 ]; then
  for f in "$here"/packages.d/*.txt; do
    [[ "$(basename "$f")" == bench* ]] || files+=("$f")
  done
fi
mapfile -t wanted < <(cat "${files[@]}" | sed 's/#.*//' | awk 'NF {print $1}' | sort -u)
# Packages named PACKAGE:ARCH come from another architecture through Debian multiarch: dpkg must
# know that architecture before apt can see its packages.
for arch in $(printf '%s\n' "${wanted[@]}" | sed -n 's/^[^:]*:\([a-z0-9]*\)$/\1/p' | sort -u); do
  if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "setup: adding the architecture $arch to dpkg (multiarch)"
    $([ "$(id -u)" -eq 0 ] || echo sudo) dpkg --add-architecture "$arch"
  fi
done
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: nothing to install ($(printf '%s' "${#wanted[@]} package"; [ ${#wanted[@]} -eq 1 ] || printf s) listed, all installed)"
  exit 0
fi
root=$(cd "$here/.." && pwd)
log=${HALVERIN_BUILD_ROOT:-$root/build}/setup.log
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "setup: installing ${#missing[@]} packages (apt's output: $log)"
logged "$log" "${sudo[@]}" apt-get update
# report: one line for each wanted package that apt sets up, then the count of the others.
report() {
  local line count=0 others=0
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    [[ "$line" =~ ^Setting\ up\ ([^ :]+)(:[^ ]+)?\ \((.*)\) ]] || continue
    # A multiarch package is listed with its architecture (libssl-dev:arm64).
    if [[ " ${missing[*]} " == *" ${BASH_REMATCH[1]} "* || " ${missing[*]} " == *" ${BASH_REMATCH[1]}${BASH_REMATCH[2]} "* ]]; then
      count=$((count + 1))
      echo "setup: [$count/${#missing[@]}] ${BASH_REMATCH[1]} ${BASH_REMATCH[3]}"
    else
      others=$((others + 1))
    fi
  done
  [ "$others" -eq 0 ] || echo "setup: and $others packages they need"
}
status=0
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends -o Dpkg::Use-Pty=0 \
  "${missing[@]}" 2>&1 | report || status=$?
if [ "$status" -ne 0 ]; then
  show_log "$log" "setup: apt-get install failed"
  exit "$status"
fi
