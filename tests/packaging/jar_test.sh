#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# jar_test.sh JAR: the self-loading jar on its own. A Java program with only the jar on its class
# path and no java.library.path, run from a scratch directory in a private mount namespace whose
# /tmp is mounted noexec, fetches a file from openssl s_server over TLS and compares it with the
# file read through the natives, and leaves no directory behind in the cache directory it made.
# Then the loader's errors, each with its cause and what to do, for jars altered to lack a library
# for this platform or the SHA-256 sums, carry a corrupted library, a library for another CPU or
# one needing a missing OpenSSL, and for hosts where no directory allows execution.
. "$(dirname "$0")/common.sh"
jar=$(realpath "$1")
jartool=${JAR_TOOL:-jar}
ns=(unshare --mount --propagation private)
if ! "${ns[@]}" true 2>/dev/null; then
  ns=(unshare --user --map-root-user --mount --propagation private)
  "${ns[@]}" true 2>/dev/null || { echo "no private mount namespace here"; exit 77; }
fi
# in_ns "NOEXEC-DIRS" CMD...: CMD in a namespace where each of NOEXEC-DIRS is an empty noexec tmpfs.
in_ns() {
  local dirs=$1
  shift
  "${ns[@]}" bash -c 'for d in $0; do mount -t tmpfs -o noexec,nosuid,nodev tmpfs "$d" || exit 90; done; exec "$@"' \
    "$dirs" "$@"
}

check "the jar carries the licence and this platform's libraries with their sums" "$(unzip -l "$jar")" \
  META-INF/LICENSE META-INF/native/PLATFORMS /libhalverin.so /libhalverinssl.so /libhalverinssl_npn.so /SHA256SUMS
make_peer_files
# The cache directory does not exist yet: the loader makes it, and removes it again.
mkdir -p "$work/run" "$work/probes"
cp "$jar" "$work/run/halverin.jar"
cd "$work/run"
export TMPDIR=/tmp XDG_CACHE_HOME=$work/cache
unset CLASSPATH
# The system's library path must not hold our libraries: the package test installs them there
# for a while (it takes this lock exclusively), and a machine may have them installed for good.
if [ -w /var/lock ]; then
  exec 9>/var/lock/halverin-deb-test.lock
  flock -s -w 300 9
fi
syspath=()
if installed libhalverin-jni; then
  echo "note: libhalverin-jni is installed here, so the program runs with an empty java.library.path"
  syspath=(-Djava.library.path="$work/none")
fi

# ---- The program, from outside the tree, with the jar alone, /tmp noexec.
serve 2
# The probe goes beside the jar: the tree itself may lie under /tmp, which the namespace hides.
cp "$here/TlsFileProbe.java" "$work/run/"
for lib in halverinssl_npn halverinssl; do
  out=$(in_ns /tmp "${jvm[@]}" "${syspath[@]}" -Dquendo.ssl.library=$lib -cp halverin.jar "$work/run/TlsFileProbe.java" "$port" \
    "$work/www/data.bin" 2>&1) || true
  check "jar alone, /tmp noexec, $lib: the TLS fetch matches the file" "$out" match \
    "halverin: jar:file:$work/run/halverin.jar!/META-INF/native/" \
    "$lib: jar:file:$work/run/halverin.jar!/META-INF/native/" "via a private directory in $work/cache/halverin"
done
left=$(find "$work/cache" 2>/dev/null || true)
check "the copies leave nothing behind, not even the cache directory they made" "left:${left:-nothing}" "left:nothing"
mkdir -p "$work/cache"

# ---- Altered jars.
"${JAVAC:-javac}" -d "$work/probes" -cp "$jar" "$here/LoadProbe.java"
stage=$work/stage
mkdir -p "$stage"
(cd "$stage" && "$jartool" --extract --file "$jar")
native=META-INF/native/$(ls "$stage/META-INF/native" | grep -v PLATFORMS)
# variant NAME: a copy of the jar whose native files are those of $stage/$native after EDIT ran.
variant() {
  local name=$1 dir=$work/$1
  rm -rf "$dir"
  cp -r "$stage" "$dir"
  (cd "$dir/$native" && eval "$2")
  (cd "$dir" && "$jartool" --create --file "$work/$name.jar" --manifest META-INF/MANIFEST.MF \
    $(find . -name '*' -type f ! -name MANIFEST.MF | sed 's|^\./||'))
}
resum='sha256sum lib*.so > SHA256SUMS'
variant other-platform 'cd .. && mv '"${native##*/}"' linux-sparc64 && echo linux-sparc64 > PLATFORMS'
variant no-sums 'rm SHA256SUMS'
variant corrupted 'printf damaged-in-transit | dd of=libhalverin.so bs=1 seek=4096 conv=notrunc status=none'
variant other-cpu 'printf "\xb7\x00" | dd of=libhalverin.so bs=1 seek=18 conv=notrunc status=none && '"$resum"
variant no-openssl 'perl -pi -e "s/libssl\.so\.3\x00/libssl.so.0\x00/g" libhalverinssl_npn.so && '"$resum"

probe() { # probe JAR ARG [JVM OPTIONS...] from a namespace whose /tmp is noexec, no library path
  local j=$1 arg=$2
  shift 2
  in_ns "${noexec:-/tmp}" "${jvm[@]}" -Djava.library.path="$work/none" "$@" -cp "$work/$j:$work/probes" LoadProbe "$arg" 2>&1 || true
}
lp_none="1. java.library.path [$work/none]: no libhalverin.so in any of its directories"
platform=${native##*/}
use_jar="To fix it: use the halverin jar built for $platform, or put libhalverin.so where java.library.path finds it (on Debian, install the libhalverin-jni package)."
rebuilt="To fix it: use the jar as the build made it (build it again, or fetch it again)"
check "no library for this platform" "$(probe other-platform.jar os)" "UnsatisfiedLinkError: cannot load" \
  "$lp_none" \
  "2. the jar's own copy: file:$work/other-platform.jar has no $native/libhalverin.so" \
  "(it carries libraries for: linux-sparc64)" "$use_jar"
out=$(probe no-sums.jar os)
check "the library without its SHA-256 sums" "$out" "$lp_none" \
  "2. the jar's own copy: jar:file:$work/no-sums.jar!/$native/libhalverin.so: the jar has no $native/SHA256SUMS to check it against, so it is not loaded" \
  "$rebuilt"
[[ "$out" != *"has no $native/libhalverin.so"* ]] || check_failed "... is not called a missing library" "it is" "$out"
check "a corrupted library" "$(probe corrupted.jar os)" "$lp_none" \
  "2. the jar's own copy: jar:file:$work/corrupted.jar!/$native/libhalverin.so: its SHA-256 is " \
  "the jar is damaged or was altered after it was built" "$rebuilt"
check "a library for another CPU" "$(probe other-cpu.jar os)" \
  "the jar's own copy: jar:file:$work/other-cpu.jar!/$native/libhalverin.so: wrong CPU: it is built for AArch64" \
  "$use_jar"
check "OpenSSL 3 missing" "$(probe no-openssl.jar ssl)" \
  "private directory in $work/cache/halverin: OpenSSL 3 is missing: libssl.so.0 was not found" \
  "2. the jar's own copy: jar:file:$work/no-openssl.jar!/$native/libhalverinssl_npn.so written to a private directory in /tmp: /tmp is on a file system mounted noexec (/tmp)" \
  "To fix it: install OpenSSL 3 (on Debian the libssl3 package)."
cp "$jar" "$work/halverin-copy.jar"
check "no directory allows execution" "$(noexec="/tmp $work/cache" probe halverin-copy.jar os)" \
  "2. the jar's own copy: jar:file:$work/halverin-copy.jar!/$native/libhalverin.so written to a private directory in /tmp: /tmp is on a file system mounted noexec" \
  "3. the jar's own copy: jar:file:$work/halverin-copy.jar!/$native/libhalverin.so written to a private directory in $work/cache/halverin: $work/cache/halverin is on a file system mounted noexec ($work/cache)" \
  "To fix it: set -Djava.io.tmpdir=DIR or XDG_CACHE_HOME=DIR to a directory of yours on a file system that allows execution (not mounted noexec), or install the libraries where java.library.path finds them (on Debian the libhalverin-jni package, elsewhere -Djava.library.path=DIR)."
mkdir -p "$work/opencache/halverin"
chmod 777 "$work/opencache/halverin"
check "a cache directory that other users may change is not used" \
  "$(XDG_CACHE_HOME=$work/opencache probe halverin-copy.jar os)" \
  "3. the jar's own copy: jar:file:$work/halverin-copy.jar!/$native/libhalverin.so written to a private directory in $work/opencache/halverin: cannot make a private directory there: other users may change $work/opencache/halverin (mode 777" \
  "To fix it: let only its owner write to $work/opencache/halverin (chmod go-w $work/opencache/halverin), or set -Djava.io.tmpdir=DIR"
left=$(find "$work/opencache" -mindepth 2)
check "... and nothing is left in it" "files:${left:-none}" "files:none"
check "jar copies switched off" "$(probe halverin-copy.jar os -Dquendo.native.jarCopies=false)" \
  "$lp_none" "2. the jar's own copy: switched off by -Dquendo.native.jarCopies=false" \
  "To fix it: put libhalverin.so in a directory named by -Djava.library.path (on Debian, install the libhalverin-jni package), or drop -Dquendo.native.jarCopies=false"
mkdir -p "$work/libpath"
cp "$work/other-cpu/$native/libhalverin.so" "$work/libpath/"
check "a broken copy on java.library.path is the error" \
  "$(probe halverin-copy.jar os -Djava.library.path="$work/libpath")" \
  "1. java.library.path: $work/libpath/libhalverin.so: wrong CPU: it is built for AArch64" \
  "the jar's own copy was not tried" \
  "To fix it: replace $work/libpath/libhalverin.so with a copy built for $platform, or take $work/libpath off java.library.path so that the jar's own copy is used."
[ "$fails" -eq 0 ] || exit 1
echo "all jar checks passed"
