#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# deb_test.sh SOURCE VERSION TRIPLET: the Debian packages, as a packager makes them: a fresh
# Release build of SOURCE (no tests, the project's default maintainer), then cpack makes
# libhalverin-jni and libhalverin-java, lintian finds no error or warning in them, apt-get
# installs them, the TLS program runs with the system's library path alone
# (-cp /usr/share/java/halverin.jar), and the packages are purged again, also when a check
# fails. Needs root; leaves a machine alone that has the packages installed already.
. "$(dirname "$0")/common.sh"
src=$1 version=$2 triplet=$3
[ "$(id -u)" -eq 0 ] || { echo "not root: the packages are not installed"; exit 77; }
command -v apt-get >/dev/null || { echo "no apt-get here"; exit 77; }
command -v lintian >/dev/null || { echo "FAIL lintian is missing (scripts/packages.d/packaging.txt lists it)"; exit 1; }
pkgs=(libhalverin-java libhalverin-jni)
for p in "${pkgs[@]}"; do
  if installed "$p"; then
    echo "$p is installed on this machine already: not touching it"
    exit 77
  fi
done
# apt's download helper runs as the user _apt and must be able to read the packages.
chmod 755 "$work"
log=$work/build.log
build=$work/build
run_logged "configure the Release build" env -u DEBEMAIL -u DEBFULLNAME cmake -S "$src" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DHALVERIN_TESTS=OFF
run_logged "build the Release build" cmake --build "$build" -j "${JOBS:-2}"
log=$work/apt.log
run_logged "cpack" cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs"
jni_deb=$work/debs/libhalverin-jni_${version}_$(dpkg --print-architecture).deb
java_deb=$work/debs/libhalverin-java_${version}_all.deb
check "the jni package: libraries in /usr/lib/$triplet/jni, OpenSSL 3 as a dependency" \
  "$(dpkg-deb -c "$jni_deb"; dpkg-deb -f "$jni_deb" Depends)" \
  "./usr/lib/$triplet/jni/libhalverin.so" "./usr/lib/$triplet/jni/libhalverinssl.so" \
  "./usr/lib/$triplet/jni/libhalverinssl_npn.so" "libssl3" \
  "./usr/share/doc/libhalverin-jni/copyright" "./usr/share/doc/libhalverin-jni/changelog.gz"
check "the java package: the jar in /usr/share/java, depending on the jni package" \
  "$(dpkg-deb -c "$java_deb"; dpkg-deb -f "$java_deb" Depends)" \
  "./usr/share/java/halverin-$version.jar" "./usr/share/java/halverin.jar -> halverin-$version.jar" \
  "libhalverin-jni (= $version)" \
  "./usr/share/doc/libhalverin-java/copyright" "./usr/share/doc/libhalverin-java/changelog.gz"
# Every error and warning fails; the informational tags are shown with them.
tags=$(lintian --display-info --fail-on error,warning "$jni_deb" "$java_deb" 2>&1) && lint=clean || lint=failed
tags=$(grep -v '^running with root privileges' <<<"$tags" || true)
check "lintian: no error or warning in either package" "lintian $lint${tags:+:$'\n'$tags}" "lintian clean"
[ -z "$tags" ] || printf '%s\n' "$tags" | sed 's/^/    lintian: /'
check "the changelog's latest entry is this version" \
  "$(dpkg-deb --fsys-tarfile "$jni_deb" | tar -xO ./usr/share/doc/libhalverin-jni/changelog.gz | gzip -dc | head -1)" \
  "halverin ($version) "
check "the copyright file is machine-readable and names the Apache-2.0 licence" \
  "$(dpkg-deb --fsys-tarfile "$jni_deb" | tar -xO ./usr/share/doc/libhalverin-jni/copyright)" \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "License: Apache-2.0" \
  "/usr/share/common-licenses/Apache-2.0"
check "the jar in the java package carries the licence" \
  "$(dpkg-deb --fsys-tarfile "$java_deb" | tar -xO "./usr/share/java/halverin-$version.jar" >"$work/installed.jar" &&
    unzip -l "$work/installed.jar")" "META-INF/LICENSE"
check "the default maintainer is a real address" "$(dpkg-deb -f "$jni_deb" Maintainer; dpkg-deb -f "$java_deb" Maintainer)" \
  "Halverin Maintainers <halverin@quendo.com>"$'\n'"Halverin Maintainers <halverin@quendo.com>"

# One test at a time on this machine changes its packages; whatever happens, they go again.
exec 9>/var/lock/halverin-deb-test.lock
flock -w 300 9
purge() {
  installed "${pkgs[@]}" && DEBIAN_FRONTEND=noninteractive apt-get purge -y -o DPkg::Lock::Timeout=120 \
    "${pkgs[@]}" >>"$log" 2>&1
  cleanup_common
}
trap purge EXIT
run_logged "apt-get install" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  -o DPkg::Lock::Timeout=120 "$java_deb" "$jni_deb"

make_peer_files
mkdir -p "$work/run"
cd "$work/run"
unset CLASSPATH
serve 1
out=$("${jvm[@]}" -cp /usr/share/java/halverin.jar "$here/TlsFileProbe.java" "$port" "$work/www/data.bin" 2>&1) || true
check "installed: the program runs with -cp /usr/share/java/halverin.jar alone" "$out" match \
  "halverin: /usr/lib/$triplet/jni/libhalverin.so (java.library.path)" \
  "halverinssl_npn: /usr/lib/$triplet/jni/libhalverinssl_npn.so (java.library.path)"

run_logged "apt-get purge" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -o DPkg::Lock::Timeout=120 "${pkgs[@]}"
left=$(ls /usr/share/java/halverin* /usr/lib/"$triplet"/jni/libhalverin* 2>/dev/null || true)
check "purged: nothing of the packages is left" "left:${left:-nothing}" "left:nothing"
[ "$fails" -eq 0 ] || exit 1
echo "all package checks passed"
