// SPDX-License-Identifier: Apache-2.0
package com.quendo.server;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.server.util.JniQuendoSystemImpl;
import java.lang.management.ManagementFactory;
import java.lang.management.OperatingSystemMXBean;
import org.junit.jupiter.api.Test;

class SystemLoadTest {
  @Test
  void loadAverageIsTheOneMinuteFigureAndRusageIsNotReported() {
    JniQuendoSystemImpl sys = new JniQuendoSystemImpl();
    sys.nativeInitBackground();
    OperatingSystemMXBean os = ManagementFactory.getOperatingSystemMXBean();
    double before = os.getSystemLoadAverage();
    double got = sys.nativeGetLoadAvg();
    double after = os.getSystemLoadAverage();
    assertTrue(got >= Math.min(before, after) && got <= Math.max(before, after),
        before + " <= " + got + " <= " + after);
    assertEquals(-1.0, sys.nativeGetRusage());
    assertEquals(-1.0, sys.nativeGetRusage());
  }
}
