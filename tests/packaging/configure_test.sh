#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# configure_test.sh SOURCE: `cmake -S SOURCE -B DIR` on its own, with JAVA_HOME unset and only the
# system's PATH: the JDK comes from the javac found there, through its symbolic links. The
# packages' maintainer given there is the one CPack writes into them.
. "$(dirname "$0")/common.sh"
src=$1
javac=$(PATH=/usr/bin:/bin command -v javac) || { echo "no javac on /usr/bin:/bin"; exit 77; }
jdk=$(dirname "$(dirname "$(readlink -f "$javac")")")
log=$work/configure.log
run_logged "configure without JAVA_HOME" env -u JAVA_HOME PATH=/usr/bin:/bin cmake -S "$src" -B "$work/build" -G Ninja \
  -DHALVERIN_TESTS=OFF "-DHALVERIN_MAINTAINER=Packaging Test <packaging-test@example.org>"
check "configure without JAVA_HOME takes the JDK of $javac" \
  "$(grep -E '^(JAVA_HOME|JAVA_INCLUDE_PATH):' "$work/build/CMakeCache.txt")" \
  "JAVA_HOME:PATH=$jdk" "JAVA_INCLUDE_PATH:PATH=$jdk/include"
check "the maintainer set at configure time goes into the packages" \
  "$(grep -E '^set\(CPACK_DEBIAN_PACKAGE_MAINTAINER' "$work/build/CPackConfig.cmake")" \
  'set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Packaging Test <packaging-test@example.org>")'
check "a Release build has no -Werror unless asked for" \
  "$(grep -E '^HALVERIN_WERROR:' "$work/build/CMakeCache.txt")" "HALVERIN_WERROR:BOOL=OFF"
[ "$fails" -eq 0 ] || exit 1
