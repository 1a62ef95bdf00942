#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds everything, and starts the demo HTTP server
# on the native libraries: plain and TLS listeners on loopback, static files and
# a status page. It prints its URLs; Ctrl-C stops it. Options are passed to the
# server (--help lists them); without --dir it serves a small sample directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/args.sh"
# The server's options, from the usage text in its source: the command line is checked before
# anything is installed or built, and the server checks the values' ranges again.
server_usage=$(awk '/String USAGE = /{on = 1; next} on && /^ *"/ {
    line = $0; sub(/^ *"/, "", line); last = line ~ /"\);$/; sub(/",?\)?;?$/, "", line); gsub(/\\"/, "\"", line)
    print line; if (last) exit }' "$root/java/com/quendo/demo/Options.java")
usage="usage: scripts/demo.sh [OPTION...]
Installs what is missing, builds build/release and starts the demo server with these options.
Without --dir it serves a sample directory (build/release/demo/www), and without --cert it
keeps its self-signed certificate in build/release/demo/tls.
${server_usage#*$'\n'}"
# Each option with its value's placeholder (none for a flag), from the lines of the usage.
declare -A placeholder=()
while IFS= read -r line; do
  [[ "$line" =~ ^\ \ (-[^ ].*) ]] || continue
  read -ra words <<<"${BASH_REMATCH[1]%%  *}"
  for ((i = 0; i < ${#words[@]}; i++)); do
    w=${words[i]%,}
    [[ "$w" == --* ]] || continue
    next=${words[i + 1]:-}
    if [[ -n "$next" && "$next" != -* ]]; then placeholder[$w]=$next; else placeholder[$w]=; fi
  done
done <<<"$server_usage"
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  a=${args[i]}
  case $a in
    -h | --help) args_parse --help ;;
  esac
  [[ -v "placeholder[$a]" ]] || { [[ "$a" == -* ]] && args_fail "unknown option $a"; } ||
    args_fail "unexpected argument $a (every setting is an option)"
  [ -n "${placeholder[$a]}" ] || continue
  [ $((i + 1)) -lt ${#args[@]} ] || args_fail "$a wants a value"
  i=$((i + 1))
  [ "${placeholder[$a]}" != N ] || [[ "${args[i]}" =~ ^-?[0-9]+$ ]] ||
    args_fail "$a wants a whole number, not \"${args[i]}\""
done
"$here/setup.sh"
. "$here/env.sh"
out=${HALVERIN_BUILD_ROOT:-$root/build}/release
"$here/build.sh" "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "demo: starting the server"
demo=$out/demo
args=("$@")
if [[ " $* " != *" --dir "* ]]; then
  www=$demo/www
  mkdir -p "$www"
  [ -f "$www/1k.bin" ] || head -c 1024 /dev/urandom >"$www/1k.bin"
  [ -f "$www/1m.bin" ] || head -c 1048576 /dev/urandom >"$www/1m.bin"
  if [ ! -f "$www/index.html" ]; then
    cat >"$www/index.html" <<'HTML'
<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>halverin demo</title></head>
<body><h1>halverin demo server</h1>
<p>Served by a Java server whose sockets, TLS and sendfile are native code.</p>
<ul><li><a href="/status">status page</a> (<a href="/status.json">as JSON</a>)</li>
<li><a href="/1k.bin">1k.bin</a>, <a href="/1m.bin">1m.bin</a></li></ul></body></html>
HTML
  fi
  args=(--dir "$www" "${args[@]}")
fi
if [[ " $* " != *" --cert-dir "* && " $* " != *" --cert "* ]]; then
  args=(--cert-dir "$demo/tls" "${args[@]}")
fi
exec "${HALVERIN_JAVA:-java}" --enable-native-access=ALL-UNNAMED -Djava.library.path="$out/lib" -cp "$out/java/halverin.jar:$out/java/halverin-demo.jar" com.quendo.demo.Main "${args[@]}"
