package com.quendo.status;

import com.quendo.profile.HeapEntry;
import com.quendo.profile.ProHeapDump;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The heap histogram and how it changed since the dump before. A dump walks
 * the whole reachable heap, so one younger than {@link #MAX_AGE_MS} is served
 * again instead of taking another.
 */
final class HeapView {
  static final long MAX_AGE_MS = 10_000;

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
    try {
      d = ProHeapDump.dump();
    } catch (LinkageError e) {
      missing = true;
      return false;
    }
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

  synchronized Map<String, Object> toMap(int max) {
    Map<String, Object> m = new LinkedHashMap<>();
    m.put("available", current != null);
    m.put("taken_at", current == null ? null : currentAt);
    m.put("previous_at", previous == null ? null : previousAt);
    m.put("classes", classes(max));
    return m;
  }
}
