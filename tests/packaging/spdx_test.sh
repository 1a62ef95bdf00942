#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# spdx_test.sh SOURCE: scripts/spdx.sh on a small git tree of every kind of file it knows (the
# line in each language's comment form, after a #! line, modes kept, other files untouched,
# a second run changing nothing), then --check on SOURCE itself: every tracked source file
# carries the SPDX line.
. "$(dirname "$0")/common.sh"
src=$(realpath "$1")
spdx=$src/scripts/spdx.sh
tree=$work/tree
mkdir -p "$tree/sub"
cd "$tree"
git init -q .
printf 'int main() { return 0; }\n' >a.cpp
printf '#pragma once\n' >sub/b.h
printf 'class C {}\n' >sub/C.java
printf '#!/usr/bin/env bash\necho hi\n' >run.sh
chmod 755 run.sh
printf 'echo sourced\n' >lib.sh
printf 'project(x)\n' >CMakeLists.txt
printf 'set(A 1)\n' >sub/x.cmake
printf 'print(1)\n' >f.lua
printf '#!/bin/sh\nexit 0\n' >tool
chmod 755 tool
printf '// SPDX-License-Identifier: Apache-2.0\nint x;\n' >done.cpp
printf '#!/bin/sh\n# SPDX-License-Identifier: Apache-2.0\nexit 0\n' >done.sh
printf 'plain words\n' >notes.txt
printf '\0\0#!binary' >blob
ln -s a.cpp link.cpp
printf 'int untracked;\n' >untracked.cpp
git add a.cpp sub run.sh lib.sh CMakeLists.txt f.lua tool done.cpp done.sh notes.txt blob link.cpp
commit() { git -c user.name=test -c user.email=test@localhost -c commit.gpgsign=false commit -qam "$1"; }
commit start
before=$(bash "$spdx" --check "$tree" 2>&1) && st=0 || st=$?
check "--check fails and lists the files that lack the line" "status $st"$'\n'"$before" "status 1" \
  "spdx: 9 tracked source files lack" "  a.cpp" "  sub/b.h" "  sub/C.java" "  run.sh" "  lib.sh" "  CMakeLists.txt" \
  "  sub/x.cmake" "  f.lua" "  tool"
out=$(bash "$spdx" "$tree" 2>&1)
check "the first run adds the line to the nine" "$out" 'spdx: added "SPDX-License-Identifier: Apache-2.0" to 9 files'
tag="SPDX-License-Identifier: Apache-2.0"
heads=$(for f in a.cpp sub/b.h sub/C.java run.sh lib.sh CMakeLists.txt sub/x.cmake f.lua tool; do
  printf '%s: %s | %s\n' "$f" "$(sed -n 1p "$f")" "$(sed -n 2p "$f")"; done)
check "each in its language's comment form, after the #! line" "$heads" \
  "a.cpp: // $tag | int main() { return 0; }" "sub/b.h: // $tag | #pragma once" "sub/C.java: // $tag | class C {}" \
  "run.sh: #!/usr/bin/env bash | # $tag" "lib.sh: # $tag | echo sourced" "CMakeLists.txt: # $tag | project(x)" \
  "sub/x.cmake: # $tag | set(A 1)" "f.lua: -- $tag | print(1)" "tool: #!/bin/sh | # $tag"
check "scripts stay executable and still run" "$(stat -c '%a %n' run.sh tool; ./run.sh; ./tool && echo tool ran)" \
  "755 run.sh" "755 tool" "hi" "tool ran"
check "files that are not source, carry the line, are links or untracked stay as they were" \
  "$(git status --porcelain -- done.cpp done.sh notes.txt blob link.cpp; cat untracked.cpp; readlink link.cpp)" \
  "int untracked;"$'\n'"a.cpp"
[ -z "$(git status --porcelain -- done.cpp done.sh notes.txt blob link.cpp)" ] ||
  check_failed "... not one of them changed" "git status shows changes" "$(git status --porcelain)"
commit added
again=$(bash "$spdx" "$tree" 2>&1)
check "a second run changes nothing" "$again"$'\n'"changed: $(git status --porcelain | grep -v untracked || true)" \
  'spdx: added "SPDX-License-Identifier: Apache-2.0" to 0 files' "changed: "
[ -z "$(git status --porcelain | grep -v untracked || true)" ] || check_failed "... git sees no change" "it does" "$(git status --porcelain)"
check "--check passes once every file has it" "$(bash "$spdx" --check "$tree" 2>&1)" "spdx: every tracked source file carries"

cd "$src"
tree_out=$(bash "$spdx" --check "$src" 2>&1) && st=0 || st=$?
check "every tracked source file of the project carries the SPDX line (scripts/spdx.sh adds it)" \
  "status $st"$'\n'"$tree_out" "status 0"
[ "$fails" -eq 0 ] || exit 1
echo "all SPDX checks passed"
