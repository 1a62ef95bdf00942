// SPDX-License-Identifier: Apache-2.0
package com.quendo.profile;

import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.loader.ClassEntry;
import java.lang.management.ManagementFactory;
import org.junit.jupiter.api.Test;

/**
 * The JVM runs with the library named as an agent: it starts, and the calls that
 * need the capabilities the agent claimed work in it.
 */
class AgentTest {
  @Test
  void jvmStartedWithTheAgentServesTheHeapDumpAndRedefinition() {
    assertTrue(ManagementFactory.getRuntimeMXBean().getInputArguments().stream()
        .anyMatch(a -> a.startsWith("-agentpath:") && a.endsWith("/libhalverin.so")));
    for (int i = 0; i < 3; i++) {
      HeapEntry[] entries = ProHeapDump.dump();
      assertNotNull(entries);
      assertTrue(entries.length > 0 && entries[0].getTotalSize() > 0);
    }
    assertTrue(new ClassEntry(AgentTest.class).canReload());
  }
}
