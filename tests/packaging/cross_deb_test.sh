#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# cross_deb_test.sh BUILD VERSION TRIPLET: the Debian packages of a cross build (BUILD, built
# already): cpack makes libhalverin-jni for the target's architecture and libhalverin-java,
# the libraries are the target's, in /usr/lib/TRIPLET/jni, with the target's OpenSSL 3 as a
# dependency, the copyright file names the Apache-2.0 licence, and lintian finds no error or
# warning in either package.
. "$(dirname "$0")/common.sh"
build=$1 version=$2 triplet=$3
command -v lintian >/dev/null || { echo "FAIL lintian is missing (scripts/packages.d/packaging.txt lists it)"; exit 1; }
arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$arch" ] || { echo "FAIL $build is not a cross build: its CPack configuration names no architecture"; exit 1; }
log=$work/cpack.log
run_logged "cpack" env -u DEBEMAIL -u DEBFULLNAME cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs"
jni_deb=$work/debs/libhalverin-jni_${version}_$arch.deb
java_deb=$work/debs/libhalverin-java_${version}_all.deb
check "the jni package is for $arch" "$(dpkg-deb -f "$jni_deb" Architecture Depends 2>&1)" "Architecture: $arch" \
  "libssl3"
mkdir -p "$work/root"
dpkg-deb -x "$jni_deb" "$work/root"
check "its libraries are built for $arch, in /usr/lib/$triplet/jni" \
  "$(cd "$work/root" && file usr/lib/"$triplet"/jni/*.so | tr -s ' ')" \
  "usr/lib/$triplet/jni/libhalverin.so: ELF 64-bit" "usr/lib/$triplet/jni/libhalverinssl.so: ELF 64-bit" \
  "usr/lib/$triplet/jni/libhalverinssl_npn.so: ELF 64-bit" \
  "$(case $arch in arm64) echo "ARM aarch64" ;; amd64) echo x86-64 ;; *) echo "$arch" ;; esac)"
check "the copyright file is machine-readable and names Apache-2.0" \
  "$(cat "$work/root/usr/share/doc/libhalverin-jni/copyright")" \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "License: Apache-2.0" \
  "/usr/share/common-licenses/Apache-2.0" "Upstream-Contact: Halverin Maintainers <halverin@quendo.com>"
tags=$(lintian --display-info --fail-on error,warning "$jni_deb" "$java_deb" 2>&1) && lint=clean || lint=failed
tags=$(grep -v '^running with root privileges' <<<"$tags" || true)
check "lintian: no error or warning in either package" "lintian $lint${tags:+:$'\n'$tags}" "lintian clean"
[ -z "$tags" ] || printf '%s\n' "$tags" | sed 's/^/    lintian: /'
[ "$fails" -eq 0 ] || exit 1
echo "all package checks passed for $arch"
