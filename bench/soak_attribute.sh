#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# usage: bench/soak_attribute.sh [-h|--help] [OUT]     (build/soak-results; reads OUT/snapshots)
# Splits the soak's resident memory outside the Java heap, snapshot by snapshot,
# between the JVM's own areas (as native memory tracking counts them) and the
# memory the C allocator holds for everyone else (our libraries, OpenSSL,
# glibc's own overhead), and plots it, into OUT.
# Environment: WARMUP_S (300) and SNAPSHOT_S (600), as the soak ran with.
#
# Per snapshot, from /proc/PID/smaps:
#   heap_rss      resident inside the Java heap's range
#   arena_rss     glibc's heaps: [heap] and the 64 MiB-aligned anonymous arenas
#                 of the other threads (every malloc below the mmap threshold)
#   anon_rss      other anonymous memory: thread stacks, code cache, metaspace,
#                 GC tables, large mallocs served by mmap
#   file_rss      file-backed mappings: libjvm and the other libraries, the
#                 class-data archive, jars
# From the JVM's native memory tracking (summary):
#   nmt_outside   what the JVM has committed outside the Java heap, all areas
#   nmt_malloc    what the JVM itself has malloc'ed (in arena_rss, or in
#                 anon_rss when large enough for glibc to map it)
#   nmt_mmap      what the JVM has mmap'ed and committed, the heap included
#   one column per NMT category (committed), for the table.
# untracked = (rss - heap_rss) - nmt_outside: what the JVM does not account
# for, that is malloc by our libraries, OpenSSL and libc, the allocator's free
# and fragmented space, and the libraries' own mappings, less what the JVM has
# committed but not touched. Its growth, not its level, is what tells.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/preamble.sh" "$@"
args_at_most 1
OUT=${ARGS[0]:-${HALVERIN_BUILD_ROOT:-$root/build}/soak-results}
args_number WARMUP_S "${WARMUP_S:-300}" 0
args_number SNAPSHOT_S "${SNAPSHOT_S:-600}" 1
snap=$OUT/snapshots
[ -f "$snap/index.txt" ] || { echo "no snapshots in $snap" >&2; exit 1; }
heap=$(sed -n 's/.*heap \(0x[0-9a-f]*\)-\(0x[0-9a-f]*\);.*/\1 \2/p' "$OUT/soak.log" 2>/dev/null | head -1)
read -r heap_lo heap_hi <<<"${heap:-0x0 0x0}"

smaps_split() {
  awk -v lo="$heap_lo" -v hi="$heap_hi" '
    function hex(s,   i, v, c) {
      sub(/^0x/, "", s); v = 0
      for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", substr(s, i, 1)) - 1; v = v * 16 + c }
      return v
    }
    BEGIN { l = hex(lo); h = hex(hi); arena = 64 * 1024 * 1024 }
    /^[0-9a-f]+-[0-9a-f]+ / {
      split($1, r, "-"); s = hex(r[1]); e = hex(r[2]); path = $6
      if (s >= l && e <= h && h > 0) kind = "heap"
      else if (path == "[heap]") kind = "arena"
      else if (path ~ /^\//) kind = "file"
      else if (path == "" && $2 == "rw-p" && s % arena == 0) kind = "arena"
      else kind = "anon"
      next
    }
    /^Rss:/ { kb[kind] += $2 }
    END { printf "%d %d %d %d\n", kb["heap"], kb["arena"], kb["anon"], kb["file"] }' "$1"
}

# Committed KB of each NMT category, and the malloc and mmap totals.
nmt_split() {
  awk '
    /^Total: / { match($0, /committed=[0-9]+/); t = substr($0, RSTART + 10, RLENGTH - 10) }
    /^ *malloc: [0-9]+KB/ { gsub(/KB/, "", $2); m = $2 }
    /^ *mmap: +reserved=/ { match($0, /committed=[0-9]+/); mm = substr($0, RSTART + 10, RLENGTH - 10) }
    /^- +[A-Za-z]/ {
      name = $0; sub(/^- +/, "", name); sub(/ \(reserved.*/, "", name); gsub(/ /, "_", name)
      match($0, /committed=[0-9]+/); c[name] = substr($0, RSTART + 10, RLENGTH - 10)
    }
    END {
      printf "%d %d %d", t - c["Java_Heap"], m, mm
      n = split("Java_Heap Class Thread Code GC Compiler Internal Other Symbol Native_Memory_Tracking Shared_class_space Arena_Chunk Metaspace", k, " ")
      for (i = 1; i <= n; i++) printf " %d", c[k[i]]
      printf "\n"
    }' "$1"
}

csv=$OUT/attribution.csv
echo "snapshot,minute,rss_kb,heap_rss_kb,arena_rss_kb,anon_rss_kb,file_rss_kb,nmt_outside_kb,untracked_kb,nmt_malloc_kb,nmt_mmap_kb,java_heap,class,thread,code,gc,compiler,internal,other,symbol,nmt,cds,arena_chunk,metaspace" >"$csv"
warm_s=${WARMUP_S:-300}
every=${SNAPSHOT_S:-600}
i=0
while read -r tag rss; do
  [ -f "$snap/$tag.smaps" ] || continue
  case $tag in
    start) minute=0 ;;
    warm) minute=$((warm_s / 60)) ;;
    end) minute=$(awk -F, 'END { printf "%d", $1 / 60 }' "$OUT/samples.csv") ;;
    # The periodic snapshots are taken every SNAPSHOT_S after the warm-up one.
    *) i=$((i + 1)); minute=$(((warm_s + i * every) / 60)) ;;
  esac
  read -r h a o f <<<"$(smaps_split "$snap/$tag.smaps")"
  if [ -f "$snap/$tag.nmt" ]; then read -r -a n <<<"$(nmt_split "$snap/$tag.nmt")"; else n=(0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0); fi
  total=$((h + a + o + f))
  printf '%s,%d,%d,%d,%d,%d,%d,%d,%d' "$tag" "$minute" "$total" "$h" "$a" "$o" "$f" "${n[0]}" $((total - h - n[0])) >>"$csv"
  printf ',%d' "${n[@]:1}" >>"$csv"
  printf '\n' >>"$csv"
done <"$snap/index.txt"
column -s, -t <"$csv"

gnuplot <<PLOT
set terminal pngcairo size 1200,800 font ",10"
set output "$OUT/attribution.png"
set datafile separator ","
set title "resident memory outside the Java heap, by owner (snapshots every ${every} s)"
set grid
set key below
set xlabel "minutes"
set ylabel "MB"
plot "$csv" every ::2 using 2:((\$3-\$4)/1024) with linespoints lw 2 title "outside the heap (RSS)", \
  "" every ::2 using 2:(\$8/1024) with linespoints lw 2 title "JVM's own areas, committed (NMT, heap left out)", \
  "" every ::2 using 2:(\$9/1024) with linespoints lw 2 title "not tracked by the JVM (RSS outside the heap - NMT)", \
  "" every ::2 using 2:(\$5/1024) with linespoints lw 2 title "glibc malloc arenas (everyone's small mallocs)", \
  "" every ::2 using 2:(\$6/1024) with linespoints lw 2 title "other anonymous (stacks, code, metaspace, GC, large mallocs)", \
  "" every ::2 using 2:(\$7/1024) with linespoints lw 2 title "file-backed (libjvm and the libraries, CDS)"
PLOT
