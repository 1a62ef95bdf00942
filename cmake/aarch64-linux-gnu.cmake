# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu, against the arm64 packages
# of Debian multiarch (dpkg --add-architecture arm64; libssl-dev:arm64, openjdk-17-jdk-headless:arm64).
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The Java classes are compiled by the build machine's JDK (class files do not depend on the CPU);
# jni.h and libjvm.so come from the arm64 JDK. The test programs run under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
find_program(CMAKE_STRIP aarch64-linux-gnu-strip)
find_program(CMAKE_OBJDUMP aarch64-linux-gnu-objdump)

# Libraries and headers: the cross compiler's own tree and the multiarch directories of the
# arm64 packages; programs (java, javac, openssl, gzip) stay those of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config (FindOpenSSL asks it first) reads the arm64 packages' .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

set(HALVERIN_TARGET_JDK /usr/lib/jvm/java-17-openjdk-arm64 CACHE PATH "The arm64 JDK the natives link against")
# The libjvm.so the embedded-JVM tests link.
set(LIBJVM ${HALVERIN_TARGET_JDK}/lib/server/libjvm.so CACHE FILEPATH "")
set(JAVA_AWT_LIBRARY ${HALVERIN_TARGET_JDK}/lib/libjawt.so CACHE FILEPATH "")
set(JAVA_JVM_LIBRARY ${HALVERIN_TARGET_JDK}/lib/server/libjvm.so CACHE FILEPATH "")
set(JAVA_INCLUDE_PATH ${HALVERIN_TARGET_JDK}/include CACHE PATH "")
set(JAVA_INCLUDE_PATH2 ${HALVERIN_TARGET_JDK}/include/linux CACHE PATH "")
set(JAVA_AWT_INCLUDE_PATH ${HALVERIN_TARGET_JDK}/include CACHE PATH "")

# Test programs run through the emulator with the multiarch loader (/lib/ld-linux-aarch64.so.1),
# which matches the multiarch libc they load.
find_program(HALVERIN_QEMU_AARCH64 qemu-aarch64)
if(HALVERIN_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HALVERIN_QEMU_AARCH64})
endif()
