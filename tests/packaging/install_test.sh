#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# install_test.sh BUILD VERSION TRIPLET: `cmake --install` into a DESTDIR, for the prefix /usr
# (Debian's multiarch JNI directory) and for another prefix; the staged tree holds exactly the
# three libraries, the classes' jar with its symbolic link and each package's copyright and
# changelog, and a program runs from the staged tree.
. "$(dirname "$0")/common.sh"
build=$1 version=$2 triplet=$3
while read -r prefix jni; do
  dest=$work/dest$(echo "$prefix" | tr / _)
  log=$dest.log
  run_logged "cmake --install --prefix $prefix" env DESTDIR="$dest" cmake --install "$build" --prefix "$prefix"
  root=$dest${prefix%/}
  want=$(printf '%s\n' "$jni/libhalverin.so" "$jni/libhalverinssl.so" "$jni/libhalverinssl_npn.so" \
    "share/java/halverin-$version.jar" "share/java/halverin.jar -> halverin-$version.jar" \
    share/doc/libhalverin-{jni,java}/{copyright,changelog.gz} | sort)
  got=$(cd "$root" && find . \( -type f -printf '%P\n' \) -o \( -type l -printf '%P -> %l\n' \) | sort)
  check "prefix $prefix: the staged tree" "$(diff <(echo "$want") <(echo "$got") && echo same)" same
  classes=$("${JAR_TOOL:-jar}" tf "$root/share/java/halverin-$version.jar")
  check "prefix $prefix: the installed jar holds the classes, not the demo or the libraries" \
    "$(grep -c '^com/quendo/jni/NativeLoader.class$' <<<"$classes"):$(grep -c -e '^com/quendo/demo/' -e '^META-INF/native/' <<<"$classes" || true)" \
    "1:0"
  out=$("${jvm[@]}" -Djava.library.path="$root/$jni" -cp "$root/share/java/halverin.jar" "$here/LoadProbe.java" ssl 2>&1 || true)
  check "prefix $prefix: a program loads the staged libraries" "$out" loaded "(java.library.path)" \
    "$root/$jni/libhalverinssl_npn.so"
done <<EOF2
/usr lib/$triplet/jni
/opt/halverin lib/jni
EOF2
[ "$fails" -eq 0 ] || exit 1
echo "all install checks passed"
