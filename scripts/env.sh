# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts: the JDK the build and the tests use.
if [ -z "${JAVA_HOME:-}" ] || [ ! -e "$JAVA_HOME/include/jni.h" ]; then
  for d in /usr/lib/jvm/java-17-openjdk-amd64 /usr/lib/jvm/java-17-openjdk-arm64 /usr/lib/jvm/java-17-openjdk; do
    if [ -e "$d/include/jni.h" ]; then export JAVA_HOME=$d; break; fi
  done
fi
export PATH="$JAVA_HOME/bin:$PATH"
JOBS=${JOBS:-$(nproc)}
