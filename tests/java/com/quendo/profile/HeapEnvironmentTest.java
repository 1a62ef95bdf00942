// SPDX-License-Identifier: Apache-2.0
package com.quendo.profile;

import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.loader.ClassEntry;
import java.lang.management.ManagementFactory;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.management.ObjectName;
import org.junit.jupiter.api.Test;

/**
 * Every call obtains a JVMTI environment of its own and must dispose of it: the
 * JVM keeps an undisposed environment (a few hundred bytes of its "Internal"
 * native memory) until it exits, and frees a disposed one at its next clean-up
 * safepoint. The JVM runs with native memory tracking.
 */
class HeapEnvironmentTest {
  static final int CALLS = 2000;

  static long internalKb() throws Exception {
    String text = (String) ManagementFactory.getPlatformMBeanServer().invoke(
        new ObjectName("com.sun.management:type=DiagnosticCommand"), "vmNativeMemory",
        new Object[] {new String[] {"summary"}}, new String[] {String[].class.getName()});
    Matcher m = Pattern.compile("Internal \\(reserved=(\\d+)KB").matcher(text);
    assertTrue(m.find(), text);
    return Long.parseLong(m.group(1));
  }

  @Test
  void thousandsOfCallsLeaveNoEnvironmentBehind() throws Exception {
    ClassEntry entry = new ClassEntry(HeapEnvironmentTest.class);
    byte[] garbage = new byte[32];
    // Warm up whatever the calls load once.
    assertNotNull(ProHeapDump.dump());
    entry.canReload();
    entry.reload(garbage, 0, garbage.length);
    long before = internalKb();
    for (int i = 0; i < CALLS; i++) {
      assertTrue(entry.canReload());
      assertNotEquals(0, entry.reload(garbage, 0, garbage.length));
    }
    for (int i = 0; i < 10; i++) assertNotNull(ProHeapDump.dump());
    // The JVM frees disposed environments at its next clean-up safepoint.
    System.gc();
    long grown = internalKb() - before;
    // 4000 kept environments would hold well over a megabyte.
    assertTrue(grown < 400, "internal native memory grew by " + grown + " KB");
  }
}
