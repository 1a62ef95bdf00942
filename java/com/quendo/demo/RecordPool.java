// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import com.quendo.jni.JniSocketImpl;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Closed connection records of one kind (plain or TLS), kept for the next accepts. A record keeps
 * its operations table from one accept to the next, so plain and TLS records stay apart.
 */
final class RecordPool {
  /** Closed records kept for the next accepts. */
  private static final int SPARE_RECORDS = 512;

  /** A connection record with its socket object, kept from one connection to the next. */
  static final class Record {
    final JniSocketImpl sock = new JniSocketImpl();
    final long conn = sock.nativeAllocate();
  }

  private final ConcurrentLinkedQueue<Record> queue = new ConcurrentLinkedQueue<>();
  private final AtomicInteger count = new AtomicInteger();

  /** A spare record, or a new one; null when none can be made. */
  Record take() {
    Record r = queue.poll();
    if (r != null) {
      count.decrementAndGet();
      return r;
    }
    r = new Record();
    return r.conn != 0 ? r : null;
  }

  /** Keeps a closed record for a later accept, or frees it. */
  void give(Record r, boolean keep) {
    if (keep && count.incrementAndGet() <= SPARE_RECORDS) {
      queue.offer(r);
      return;
    }
    if (keep) {
      count.decrementAndGet();
    }
    r.sock.nativeFree(r.conn);
  }

  void freeAll() {
    for (Record r; (r = queue.poll()) != null; ) {
      count.decrementAndGet();
      r.sock.nativeFree(r.conn);
    }
  }
}
