#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo on a real JVM.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
"$here/setup.sh"
. "$here/env.sh"
out=${HALVERIN_BUILD_ROOT:-$root/build}/release
"$here/build.sh" "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec java -Djava.library.path="$out/lib" -cp "$out/java/halverin.jar" com.quendo.demo.Main "$@"
