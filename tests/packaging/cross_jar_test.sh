#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# cross_jar_test.sh JAR TARGET-JAVA: the self-loading jar of several CPUs. unzip -l lists every
# platform's three libraries and SHA256SUMS, whose sums are those of the libraries beside them;
# the same program runs with the jar alone on this machine's JVM and on TARGET-JAVA (another CPU's
# JVM) under its qemu user-mode emulator: plain HTTP from busybox httpd and TLS from openssl
# s_server, both equal to the file read through the natives, and the same CRC-64 on both CPUs.
# A JVM whose CPU the jar does not carry fails with one line naming the platforms it carries.
. "$(dirname "$0")/common.sh"
jar=$(realpath "$1")
target_java=$2
qemu=qemu-$(readelf -h "$target_java" | sed -n 's/.*Machine: *AArch64.*/aarch64/p')
[ "$qemu" != qemu- ] || { echo "FAIL $target_java is not an AArch64 program"; exit 1; }
command -v "$qemu" >/dev/null || { echo "FAIL no $qemu (scripts/packages.d/arm64.txt lists qemu-user)"; exit 1; }
export QEMU_LD_PREFIX=/
libs="libhalverin.so libhalverinssl.so libhalverinssl_npn.so"

listing=$(unzip -l "$jar")
platforms=$(unzip -p "$jar" META-INF/native/PLATFORMS)
expect=()
for p in $platforms; do
  for f in $libs SHA256SUMS; do expect+=("META-INF/native/$p/$f"); done
done
check "unzip -l lists the libraries and sums of every platform ($(echo $platforms))" \
  "$listing" "${expect[@]}" META-INF/LICENSE "META-INF/native/linux-x86_64/" "META-INF/native/linux-aarch_64/"
unpacked=$work/unpacked
mkdir -p "$unpacked"
(cd "$unpacked" && unzip -q "$jar" 'META-INF/native/*')
for p in $platforms; do
  sums=$(cd "$unpacked/META-INF/native/$p" && sha256sum -c SHA256SUMS 2>&1) || true
  check "$p: SHA256SUMS holds the sums of the libraries in the jar" "$sums" \
    "libhalverin.so: OK" "libhalverinssl.so: OK" "libhalverinssl_npn.so: OK"
done
check "each platform's libraries are built for its CPU" \
  "$(file "$unpacked"/META-INF/native/linux-x86_64/*.so "$unpacked"/META-INF/native/linux-aarch_64/*.so | tr -s ' ')" \
  "linux-x86_64/libhalverin.so: ELF 64-bit LSB shared object, x86-64" \
  "linux-aarch_64/libhalverin.so: ELF 64-bit LSB shared object, ARM aarch64"

make_peer_files
serve 2
tls_port=$port
: >"$work/httpd.log"
# busybox httpd takes a fixed port: pick free ones until one binds, at most a few times.
for _ in 1 2 3 4 5; do
  plain_port=$(shuf -i 20000-60000 -n 1)
  busybox httpd -f -p "127.0.0.1:$plain_port" -h "$work/www" >>"$work/httpd.log" 2>&1 &
  httpd_pid=$!
  sleep 0.3
  kill -0 "$httpd_pid" 2>/dev/null && break
done
trap 'kill "$httpd_pid" 2>/dev/null || true; cleanup_common' EXIT
mkdir -p "$work/probes" "$work/run" "$work/cache"
cp "$jar" "$work/run/halverin.jar"
"${JAVAC:-javac}" -d "$work/probes" -cp "$jar" "$here/TlsFileProbe.java" "$here/CrossSmoke.java"
export XDG_CACHE_HOME=$work/cache
unset CLASSPATH
cd "$work/run"
smoke() { # smoke JAVA...: the program with the jar alone and an empty java.library.path
  "$@" -XX:-UsePerfData -Xcheck:jni -Djava.library.path="$work/none" -cp "halverin.jar:$work/probes" CrossSmoke \
    "$plain_port" "$tls_port" "$work/www/data.bin" 2>&1 || true
}
host=$(smoke "$java")
check "this machine's JVM: the jar's x86-64 libraries, plain and TLS round trips" "$host" \
  "match plain 200000 bytes" "match TLS 200000 bytes" \
  "halverin: jar:file:$work/run/halverin.jar!/META-INF/native/linux-x86_64/libhalverin.so" \
  "halverinssl_npn: jar:file:$work/run/halverin.jar!/META-INF/native/linux-x86_64/libhalverinssl_npn.so"
emulated=$(smoke "$qemu" "$target_java")
check "the arm64 JVM under $qemu: the jar's aarch64 libraries, plain and TLS round trips" "$emulated" \
  "os.arch aarch64" "match plain 200000 bytes" "match TLS 200000 bytes" \
  "halverin: jar:file:$work/run/halverin.jar!/META-INF/native/linux-aarch_64/libhalverin.so" \
  "halverinssl_npn: jar:file:$work/run/halverin.jar!/META-INF/native/linux-aarch_64/libhalverinssl_npn.so"
crc_host=$(sed -n 's/^crc64 //p' <<<"$host")
crc_arm=$(sed -n 's/^crc64 //p' <<<"$emulated")
check "the CRC-64 of the file is the same on both CPUs" "x86-64 ${crc_host:-none}, aarch64 ${crc_arm:-none}" \
  "x86-64 ${crc_host:-missing}, aarch64 ${crc_host:-missing}"
[ -n "$crc_host" ] || check_failed "... and it was printed" "no crc64 line" "$host"

# A CPU the jar does not carry: the JVM is told it runs on another one.
other=$("$java" -XX:-UsePerfData -Dos.arch=riscv64 -Djava.library.path="$work/none" -cp "halverin.jar:$work/probes" \
  CrossSmoke "$plain_port" "$tls_port" "$work/www/data.bin" 2>&1 || true)
check "a CPU the jar does not carry: one line names the platforms it carries" "$other" \
  "UnsatisfiedLinkError: cannot load the native library libhalverin.so for linux-riscv64" \
  "has no META-INF/native/linux-riscv64/libhalverin.so (it carries libraries for: $(echo $platforms))"
[ "$fails" -eq 0 ] || exit 1
echo "all jar checks passed on both CPUs"
