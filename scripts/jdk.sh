# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts that look for a JDK of their own: the JDK 21+ test run and the
# virtual-thread benchmark.

# jdk_feature DIR: the feature release of the JDK in DIR (25 for 25.0.3), 0 when it is none.
jdk_feature() {
  local v=
  [ -x "$1/bin/java" ] || { echo 0; return; }
  if [ -f "$1/release" ]; then
    v=$(sed -n 's/^JAVA_VERSION="\([0-9]*\).*/\1/p' "$1/release")
  fi
  # A JDK without its release file still names its version on the first line of -version.
  [ -n "$v" ] || v=$("$1/bin/java" -version 2>&1 | sed -n '1s/.* version "\([0-9]*\).*/\1/p')
  [[ "$v" =~ ^[0-9]+$ ]] && echo "$v" || echo 0
}

# jdk_newest MIN: the directory of the newest JDK of at least release MIN that has the JNI
# headers, under /usr/lib/jvm and /opt; nothing when there is none.
jdk_newest() {
  local d v best=0 found=
  for d in /usr/lib/jvm/* /opt/*/ /opt/java/*/; do
    d=${d%/}
    [ -e "$d/include/jni.h" ] || continue
    v=$(jdk_feature "$d")
    if [ "$v" -ge "$1" ] && [ "$v" -gt "$best" ]; then
      best=$v
      found=$d
    fi
  done
  [ -z "$found" ] || echo "$found"
}
