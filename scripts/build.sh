#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds one variant.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
dir=$1
shift
cmake -S "$here/.." -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "$JOBS"
