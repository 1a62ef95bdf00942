#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# command_line_test.sh SOURCE JAVA CLASSPATH LIBDIR: the command lines of the scripts and of the
# demo server. -h/--help prints the usage on standard output and exits 0; an unknown option, a
# malformed number or a stray argument is named on standard error with status 2. Either way the
# script ends before it installs, builds or starts anything: its build root stays empty. Then
# the demo's listen failures name the system's reason and suggest --port 0, on both transports.
set -euo pipefail
src=$1 java=$2 cp=$3 libdir=$4
work=$(mktemp -d /var/tmp/halverin-cli.XXXXXX)
first=
cleanup() {
  [ -z "$first" ] || { kill "$first" 2>/dev/null; wait "$first" 2>/dev/null; } || true
  rm -rf "$work"
}
trap cleanup EXIT
demo=("$java" -XX:-UsePerfData -XX:TieredStopAtLevel=1 -Djava.library.path="$libdir" -cp "$cp" com.quendo.demo.Main)
fails=0
# case NAME STATUS STDOUT-TEXT STDERR-TEXT CMD...: CMD, run from an empty directory with an empty
# build root, exits with STATUS, its output holds each text ("" for none expected), and it left
# nothing in the build root. Apart from CMD it starts no process while the case passes: the table
# is long, and CTest runs it beside every other suite on a loaded machine.
root=$work/root
mkdir -p "$root"
case_() {
  local name=$1 want=$2 out_text=$3 err_text=$4
  shift 4
  local rc=0
  (cd "$root" && HALVERIN_BUILD_ROOT=$root/build HALVERIN_FUZZ_BUILD=$root/fuzz "$@") >"$work/out" 2>"$work/err" ||
    rc=$?
  local out= err= left entries
  IFS= read -r -d '' out <"$work/out" || true
  IFS= read -r -d '' err <"$work/err" || true
  shopt -s nullglob dotglob
  entries=("$root"/*)
  shopt -u nullglob dotglob
  left=${entries[*]:0:3}
  left=${left//"$root"\//}
  # What a failing case left goes before the next one runs.
  [ -z "$left" ] || { rm -rf "$root" && mkdir -p "$root"; }
  local why=
  [ "$rc" -eq "$want" ] || why="status $rc, not $want"
  # A text that starts with ^ is the first line of the output, whole or up to a blank.
  if [[ "$out_text" == ^* ]]; then
    local first_line=${out%%$'\n'*}
    [[ "$first_line" == "${out_text#^}" || "$first_line" == "${out_text#^} "* ]] ||
      why="${why:+$why; }the first line of standard output is not \"${out_text#^} ...\""
  else
    [[ -z "$out_text" || "$out" == *"$out_text"* ]] || why="${why:+$why; }standard output lacks \"$out_text\""
  fi
  [[ -z "$err_text" || "$err" == *"$err_text"* ]] || why="${why:+$why; }standard error lacks \"$err_text\""
  [ "$want" -ne 0 ] || [ -z "$err" ] || why="${why:+$why; }it wrote to standard error"
  [ -z "$left" ] || why="${why:+$why; }it left $left in its build root"
  if [ -z "$why" ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: $why"
    sed 's/^/    out: /' "$work/out"
    sed 's/^/    err: /' "$work/err"
    fails=$((fails + 1))
  fi
}
s=$src/scripts b=$src/bench
case_ "test.sh --help" 0 "usage: scripts/test.sh" "" bash "$s/test.sh" --help
case_ "test.sh -h" 0 "usage: scripts/test.sh" "" bash "$s/test.sh" -h
case_ "test.sh --bogus" 2 "" "unknown option --bogus" bash "$s/test.sh" --bogus
case_ "test.sh takes no arguments" 2 "" "too many arguments: release" bash "$s/test.sh" release
case_ "test.sh HALVERIN_FUZZ_SECONDS=x" 2 "" "HALVERIN_FUZZ_SECONDS wants a whole number" \
  env HALVERIN_FUZZ_SECONDS=x bash "$s/test.sh"
case_ "fuzz.sh --help" 0 "usage: scripts/fuzz.sh [SECONDS] [NAME...]" "" bash "$s/fuzz.sh" --help
case_ "fuzz.sh --bogus" 2 "" "unknown option --bogus" bash "$s/fuzz.sh" 10 --bogus
case_ "fuzz.sh with a malformed time" 2 "" "SECONDS wants a whole number of at least 1, not \"--10\"" \
  bash "$s/fuzz.sh" -- --10
case_ "fuzz.sh with an unknown harness" 2 "" "no fuzz harness \"nonesuch\"" bash "$s/fuzz.sh" 5 nonesuch
case_ "demo.sh --help lists the server's options" 0 "--tls-port N" "" bash "$s/demo.sh" --port 1 --help
case_ "demo.sh --bogus" 2 "" "unknown option --bogus" bash "$s/demo.sh" --bogus
case_ "demo.sh with a malformed port" 2 "" "--port wants a whole number, not \"80x\"" bash "$s/demo.sh" --port 80x
case_ "demo.sh with a missing value" 2 "" "--dir wants a value" bash "$s/demo.sh" --log-handshakes --dir
case_ "setup.sh --help" 0 "usage: scripts/setup.sh [LIST...]" "" bash "$s/setup.sh" --help
case_ "setup.sh with an unknown list" 2 "" "no package list \"nonesuch\"" bash "$s/setup.sh" nonesuch
case_ "build.sh --help" 0 "usage: scripts/build.sh DIR" "" bash "$s/build.sh" --help
case_ "build.sh without a directory" 2 "" "the first argument is the build directory" bash "$s/build.sh" -DX=1
case_ "make_cert.sh --help" 0 "usage: scripts/make_cert.sh" "" bash "$s/make_cert.sh" --help
case_ "make_cert.sh with malformed days" 2 "" "--days wants a whole number from 1 to 36500, not \"1d\"" \
  bash "$s/make_cert.sh" --days 1d out
case_ "bench/http/run.sh --help" 0 "bench/http/run.sh [-h|--help] [BUILD_DIR]" "" bash "$b/http/run.sh" --help
case_ "bench/http/run.sh --bogus" 2 "" "unknown option --bogus" bash "$b/http/run.sh" --bogus
case_ "bench/http/run.sh ROUNDS=3x" 2 "" "ROUNDS wants a whole number of at least 1, not \"3x\"" \
  env ROUNDS=3x bash "$b/http/run.sh"
case_ "bench/http/run.sh SERVER_CPUS=all" 2 "" "SERVER_CPUS wants a CPU list" env SERVER_CPUS=all bash "$b/http/run.sh"
case_ "bench/http/vt.sh --help" 0 "bench/http/vt.sh [-h|--help] [BUILD_DIR]" "" bash "$b/http/vt.sh" --help
case_ "bench/http/vt.sh --bogus" 2 "" "unknown option --bogus" bash "$b/http/vt.sh" --bogus
case_ "bench/http/files.sh --help" 0 "bench/http/files.sh [-h|--help] [BUILD_DIR]" "" bash "$b/http/files.sh" --help
case_ "bench/http/files.sh --bogus" 2 "" "unknown option --bogus" bash "$b/http/files.sh" --bogus
case_ "bench/http/files.sh ROUNDS=3x" 2 "" "ROUNDS wants a whole number of at least 1, not \"3x\"" \
  env ROUNDS=3x bash "$b/http/files.sh"
case_ "bench/heap/run.sh --help" 0 "bench/heap/run.sh [-h|--help]" "" bash "$b/heap/run.sh" --help
case_ "bench/heap/run.sh --bogus" 2 "" "unknown option --bogus" bash "$b/heap/run.sh" --bogus
case_ "bench/heap/run.sh with malformed rounds" 2 "" "ROUNDS wants a whole number of at least 1, not \"two\"" \
  bash "$b/heap/run.sh" build two
case_ "bench/soak.sh --help" 0 "bench/soak.sh [-h|--help] [MINUTES] [BUILD_DIR]" "" bash "$b/soak.sh" --help
case_ "bench/soak.sh --bogus" 2 "" "unknown option --bogus" bash "$b/soak.sh" --bogus
case_ "bench/soak.sh with malformed minutes" 2 "" "MINUTES wants a whole number of at least 1, not \"1h\"" \
  bash "$b/soak.sh" 1h
case_ "bench/soak.sh TOLERANCE=ten" 2 "" "TOLERANCE wants a fraction" env TOLERANCE=ten bash "$b/soak.sh" 1

# Every command in scripts/ and bench/: -h and --help print a usage whose first line names the
# script, and an unknown option is named, with status 2, wherever it stands.
commands=(scripts/build.sh scripts/demo.sh scripts/fuzz.sh scripts/make_cert.sh scripts/setup.sh
  scripts/test.sh scripts/test_jdk.sh bench/soak.sh bench/soak_attribute.sh bench/heap/run.sh
  bench/http/run.sh bench/http/files.sh bench/http/vt.sh bench/profile/run.sh bench/profile/flame_share.sh
  bench/socket/run.sh bench/tls/run.sh bench/tls/handshakes.sh bench/profile/vt_share.sh scripts/arm64.sh
  scripts/spdx.sh)
for c in "${commands[@]}"; do
  case_ "$c --help" 0 "^usage: $c" "" bash "$src/$c" --help
  case_ "$c -h" 0 "^usage: $c" "" bash "$src/$c" -h
  case_ "$c --no-such-option" 2 "" "unknown option --no-such-option" bash "$src/$c" --no-such-option
  # After a first word that the script takes (demo.sh takes options only).
  first_word=build
  [ "$c" != scripts/demo.sh ] || first_word=--log-handshakes
  case_ "$c $first_word --no-such-option" 2 "" "unknown option --no-such-option" \
    bash "$src/$c" "$first_word" --no-such-option
done
# The table above holds every command; the sourced helpers are no commands: no #! line, no
# execute bit, and their header says that the scripts source them.
while IFS= read -r f; do
  rel=${f#"$src"/}
  if head -3 "$f" | grep -q '^# Sourced by the scripts'; then
    [ "$(head -c 2 "$f")" != "#!" ] && [ ! -x "$f" ] && echo "ok   $rel is a sourced helper" ||
      { echo "FAIL $rel says it is sourced but has a #! line or the execute bit"; fails=$((fails + 1)); }
  elif [[ " ${commands[*]} " == *" $rel "* ]]; then
    [ -x "$f" ] || { echo "FAIL $rel is a command without the execute bit"; fails=$((fails + 1)); }
  else
    echo "FAIL $rel is neither in the table of commands nor a sourced helper"
    fails=$((fails + 1))
  fi
done < <(find "$s" "$b" -name '*.sh' -type f | sort)
# Malformed numbers and stray words, each named before anything runs.
case_ "build.sh DIR with a stray word" 2 "" "unexpected argument Release" bash "$s/build.sh" out Release
case_ "test_jdk.sh with two build trees" 2 "" "too many arguments: b (it takes at most 1)" bash "$s/test_jdk.sh" a b
case_ "test_jdk.sh JOBS=two" 2 "" "JOBS wants a whole number of at least 1, not \"two\"" env JOBS=two bash "$s/test_jdk.sh"
case_ "bench/socket/run.sh with malformed rounds" 2 "" "ROUNDS wants a whole number of at least 1, not \"five\"" \
  bash "$b/socket/run.sh" build five
case_ "bench/socket/run.sh with a stray word" 2 "" "too many arguments: x" bash "$b/socket/run.sh" build 5 x
case_ "bench/tls/run.sh with malformed megabytes" 2 "" "MEGABYTES wants a whole number of at least 1, not \"512MB\"" \
  bash "$b/tls/run.sh" build 512MB 5
case_ "bench/tls/run.sh with malformed seconds" 2 "" "SECONDS wants a whole number of at least 1, not \"0\"" \
  bash "$b/tls/run.sh" build 512 0
case_ "bench/tls/run.sh bulk without megabytes" 2 "" "MEGABYTES wants a whole number of at least 1, not \"\"" \
  bash "$b/tls/run.sh" build bulk
case_ "bench/tls/run.sh leak with a malformed count" 2 "" "N wants a whole number of at least 1, not \"1e6\"" \
  bash "$b/tls/run.sh" build leak 1e6
case_ "bench/tls/handshakes.sh ROUNDS=five" 2 "" "ROUNDS wants a whole number of at least 1, not \"five\"" \
  env ROUNDS=five bash "$b/tls/handshakes.sh"
case_ "bench/tls/handshakes.sh CLIENT_CPUS=all" 2 "" "CLIENT_CPUS wants a CPU list" env CLIENT_CPUS=all bash "$b/tls/handshakes.sh"
case_ "bench/profile/run.sh with a malformed depth" 2 "" "DEPTH wants a whole number of at least 1, not \"deep\"" \
  bash "$b/profile/run.sh" build deep
case_ "bench/profile/flame_share.sh with malformed seconds" 2 "" "SECONDS wants a whole number of at least 1, not \"20s\"" \
  bash "$b/profile/flame_share.sh" build 20s
case_ "bench/profile/flame_share.sh with malformed connections" 2 "" \
  "CONNECTIONS wants a whole number of at least 1, not \"-64\"" bash "$b/profile/flame_share.sh" build 20 -- -64
case_ "bench/profile/flame_share.sh with a stray word" 2 "" "too many arguments: x" bash "$b/profile/flame_share.sh" build 1 1 x
case_ "bench/soak_attribute.sh with a stray word" 2 "" "too many arguments: x" bash "$b/soak_attribute.sh" out x
case_ "bench/soak_attribute.sh SNAPSHOT_S=10m" 2 "" "SNAPSHOT_S wants a whole number of at least 1, not \"10m\"" \
  env SNAPSHOT_S=10m bash "$b/soak_attribute.sh" out
case_ "bench/heap/run.sh with an unknown shape" 2 "" "unknown shape trees" bash "$b/heap/run.sh" build 1 1 trees
case_ "bench/http/vt.sh ROUNDS=0" 2 "" "ROUNDS wants a whole number of at least 1, not \"0\"" env ROUNDS=0 bash "$b/http/vt.sh"
case_ "bench/http/vt.sh with a stray word" 2 "" "too many arguments: x" bash "$b/http/vt.sh" build x

case_ "demo --help" 0 "usage: demo [options]" "" "${demo[@]}" --help
case_ "demo -h" 0 "  --tls-port N" "" "${demo[@]}" --port 1 -h
case_ "demo --bogus" 2 "" "demo: unknown option --bogus" "${demo[@]}" --bogus
case_ "demo with a malformed port" 2 "" "demo: --port wants a whole number from -1 to 65535, not \"http\"" \
  "${demo[@]}" --port http
case_ "demo with a missing value" 2 "" "demo: --threads wants a value" "${demo[@]}" --threads
case_ "demo with a stray argument" 2 "" "demo: unexpected argument www" "${demo[@]}" www

# A demo on a free port, then one on that same port for each transport and listener.
"${demo[@]}" --port 0 --tls-port -1 --sample-ms 0 --dir "$work" >"$work/first.log" 2>&1 &
first=$!
port=
for _ in $(seq 300); do
  port=$(sed -n 's|^  http://127\.0\.0\.1:\([0-9]*\)/$|\1|p' "$work/first.log")
  [ -n "$port" ] || ! kill -0 "$first" 2>/dev/null || { sleep 0.1; continue; }
  break
done
if [ -z "$port" ]; then
  echo "FAIL the first demo did not start:"
  sed 's/^/    /' "$work/first.log"
  exit 1
fi
in_use="Address already in use; another program listens there: choose another port, or"
case_ "demo, native transport, plain port in use" 1 "" \
  "demo: cannot listen on 127.0.0.1:$port (--port): $in_use --port 0 for any free one" \
  "${demo[@]}" --transport native --port "$port" --tls-port -1 --sample-ms 0
case_ "demo, jdk transport, plain port in use" 1 "" \
  "demo: cannot listen on 127.0.0.1:$port (--port): $in_use --port 0 for any free one" \
  "${demo[@]}" --transport jdk --port "$port" --tls-port -1 --sample-ms 0
case_ "demo, native transport, TLS port in use" 1 "" \
  "demo: cannot listen on 127.0.0.1:$port (--tls-port): $in_use --tls-port 0 for any free one" \
  "${demo[@]}" --transport native --port -1 --tls-port "$port" --cert-dir "$work/tls" --sample-ms 0
[ "$fails" -eq 0 ] || exit 1
echo "all command-line checks passed"
