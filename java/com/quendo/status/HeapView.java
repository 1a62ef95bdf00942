// SPDX-License-Identifier: Apache-2.0
package com.quendo.status;

import com.quendo.profile.HeapDumpTooLargeException;
import com.quendo.profile.HeapEntry;
import com.quendo.profile.ProHeapDump;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The heap histogram and how it changed since the dump before. A dump walks
 * the whole reachable heap, so one younger than {@link #MAX_AGE_MS} is served
 * again instead of taking another. Every dump runs within a limit on the
 * native memory it takes, so that one click cannot take the server's memory;
 * a dump refused by it leaves the last one shown, with the refusal.
 */
final class HeapView {
  static final long MAX_AGE_MS = 10_000;
  /** Without a figure of available memory, dumps take at most this much. */
  static final long FALLBACK_LIMIT = 256L << 20;

  private long limit = -1;
  private String refused;
  private long refusedAt;

  private HeapEntry[] current;
  private HeapEntry[] previous;
  private long currentAt;
  private long previousAt;
  private boolean missing;

  /** Takes a new dump when asked to or when the last is too old; false when none can be taken. */
  synchronized boolean refresh(boolean force) {
    if (missing) {
      return false;
    }
    long now = System.currentTimeMillis();
    if (!force && current != null && now - currentAt <= MAX_AGE_MS) {
      return true;
    }
    HeapEntry[] d;
    long max = limit();
    try {
      d = ProHeapDump.dump(max);
    } catch (LinkageError e) {
      missing = true;
      return false;
    } catch (HeapDumpTooLargeException e) {
      refused = "Dump refused: it would take about " + mib(e.getEstimatedBytes())
          + " of native memory, more than its limit of " + mib(e.getLimitBytes()) + ".";
      refusedAt = now;
      return current != null;
    }
    refused = null;
    if (d == null) {
      return current != null;
    }
    previous = current;
    previousAt = currentAt;
    current = d;
    currentAt = now;
    return true;
  }

  /** The largest {@code max} classes with their change since the dump before; null without a dump. */
  synchronized List<Map<String, Object>> classes(int max) {
    if (current == null) {
      return null;
    }
    Map<String, HeapEntry> before = new HashMap<>();
    if (previous != null) {
      for (HeapEntry e : previous) {
        if (e != null) {
          before.put(e.getClassName(), e);
        }
      }
    }
    List<Map<String, Object>> out = new ArrayList<>();
    for (HeapEntry e : current) {
      if (out.size() >= max) {
        break;
      }
      if (e == null) {
        continue;
      }
      Map<String, Object> m = new LinkedHashMap<>();
      m.put("class", e.getClassName());
      m.put("instances", e.getCount());
      m.put("bytes", e.getSelfSize());
      m.put("bytes_held", e.getChildSize());
      if (previous != null) {
        HeapEntry b = before.get(e.getClassName());
        // A class the dump before did not list grew from nothing as far as we know.
        m.put("delta_instances", e.getCount() - (b == null ? 0 : b.getCount()));
        m.put("delta_bytes", e.getTotalSize() - (b == null ? 0 : b.getTotalSize()));
      }
      out.add(m);
    }
    return out;
  }

  /** Sets the limit of every later dump; negative: derived from the memory available at each dump. */
  synchronized void limit(long bytes) {
    limit = bytes;
  }

  /** The limit the next dump runs within. */
  synchronized long limit() {
    if (limit >= 0) {
      return limit;
    }
    long available = availableMemory();
    return available > 0 ? available / 2 : FALLBACK_LIMIT;
  }

  /** MemAvailable of /proc/meminfo in bytes, else the JVM's figure of free memory, else -1. */
  static long availableMemory() {
    try {
      for (String line : Files.readAllLines(Path.of("/proc/meminfo"))) {
        if (line.startsWith("MemAvailable:")) {
          return Long.parseLong(line.replaceAll("[^0-9]", "")) * 1024;
        }
      }
    } catch (IOException | RuntimeException e) {
      // not Linux, or no such line: ask the JVM
    }
    try {
      java.lang.management.OperatingSystemMXBean os = java.lang.management.ManagementFactory.getOperatingSystemMXBean();
      if (os instanceof com.sun.management.OperatingSystemMXBean) {
        return ((com.sun.management.OperatingSystemMXBean) os).getFreeMemorySize();
      }
    } catch (RuntimeException | LinkageError e) {
      // no figure
    }
    return -1;
  }

  private static String mib(long bytes) {
    return bytes < 1 << 20 ? String.format("%.1f KiB", bytes / 1024.0) : String.format("%.1f MiB", bytes / 1048576.0);
  }

  synchronized Map<String, Object> toMap(int max) {
    Map<String, Object> m = new LinkedHashMap<>();
    m.put("available", current != null);
    m.put("taken_at", current == null ? null : currentAt);
    m.put("previous_at", previous == null ? null : previousAt);
    m.put("limit_bytes", limit());
    m.put("refused", refused);
    m.put("refused_at", refused == null ? null : refusedAt);
    m.put("classes", classes(max));
    return m;
  }
}
