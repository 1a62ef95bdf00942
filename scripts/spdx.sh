#!/usr/bin/env bash
# spdx.sh [--check] [DIR]: puts the line "SPDX-License-Identifier: Apache-2.0" at the top of every
# source file git tracks in DIR (default: this repository) that lacks it, in the comment form of
# the file's language and after its #! line where it has one. Running it again changes nothing.
# With --check it changes nothing and lists the files that lack the line (exit 1 if any).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/args.sh"
usage="usage: scripts/spdx.sh [--check] [DIR]
Adds the Apache-2.0 SPDX line to the tracked source files of the git work tree DIR (default: this
repository) that lack it; --check only lists them and fails if there are any."
check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
args_parse "$@"
args_at_most 1
root=${ARGS[0]:-$here/..}
root=$(cd "$root" && pwd)
tag="SPDX-License-Identifier: Apache-2.0"

starts_with_shebang() { [ "$(head -c 2 "$1" | tr -d '\0')" = "#!" ]; }

# Sets c to the comment that opens a line in FILE's language; empty for a file that is not source.
comment_for() {
  case $1 in
    *.c | *.cc | *.cpp | *.h | *.hpp | *.java) c="//" ;;
    *.sh | *.bash | *.cmake | */CMakeLists.txt | CMakeLists.txt | *.py | *.pl | *.rb) c="#" ;;
    *.lua) c="--" ;;
    # An extensionless script: its #! line says it is source, and its language uses #.
    *) c=""; if [[ ${1##*/} != *.* ]] && starts_with_shebang "$root/$1"; then c="#"; fi ;;
  esac
}

files=()
comments=()
while IFS= read -r -d '' f; do
  [ -f "$root/$f" ] && [ ! -L "$root/$f" ] || continue
  comment_for "$f"
  [ -n "$c" ] || continue
  files+=("$f")
  comments+=("$c")
done < <(git -C "$root" ls-files -z)

# A file carries the line when one of its first three lines names the identifier; one awk run
# reads them all.
declare -A tagged=()
if [ ${#files[@]} -gt 0 ]; then
  while IFS= read -r f; do tagged[$f]=1; done < <(cd "$root" &&
    awk 'FNR <= 3 && /SPDX-License-Identifier:/ {print FILENAME; nextfile} FNR > 3 {nextfile}' "${files[@]}")
fi

missing=()
for k in "${!files[@]}"; do
  f=${files[$k]}
  [ -z "${tagged[$f]:-}" ] || continue
  missing+=("$f")
  [ "$check" -eq 0 ] || continue
  c=${comments[$k]}
  path=$root/$f
  tmp=$(mktemp "$path.spdx.XXXXXX")
  if starts_with_shebang "$path"; then
    { head -n 1 "$path"; echo "$c $tag"; tail -n +2 "$path"; } >"$tmp"
  else
    { echo "$c $tag"; cat "$path"; } >"$tmp"
  fi
  # Keep the file's mode (executable scripts stay executable).
  chmod --reference="$path" "$tmp"
  mv "$tmp" "$path"
done

if [ "$check" -eq 1 ]; then
  if [ ${#missing[@]} -gt 0 ]; then
    echo "spdx: ${#missing[@]} tracked source files lack \"$tag\" (scripts/spdx.sh adds it):"
    printf '  %s\n' "${missing[@]}"
    exit 1
  fi
  echo "spdx: every tracked source file carries \"$tag\""
else
  echo "spdx: added \"$tag\" to ${#missing[@]} files"
fi
