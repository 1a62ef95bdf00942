// SPDX-License-Identifier: Apache-2.0
package com.quendo.util;

import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * Runs one user switch in a JVM of its own (it changes the identity of the
 * whole process) and prints the outcome on one line.
 */
public final class UserSwitchProbe {
  private UserSwitchProbe() {}

  /** The real id of a "Uid:" or "Gid:" line of the process status. */
  private static String realId(String key) throws Exception {
    for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
      if (line.startsWith(key)) return line.split("\\s+")[1];
    }
    return "?";
  }

  public static void main(String[] args) throws Exception {
    String user = args[0].equals("-") ? null : args[0];
    String group = args.length > 1 && !args[1].equals("-") ? args[1] : null;
    String outcome;
    try {
      outcome = "result=" + QuendoUtil.setUserNative(user, group);
    } catch (java.io.IOException e) {
      outcome = "exception=" + e.getMessage();
    }
    System.out.println(outcome + " uid=" + realId("Uid:") + " gid=" + realId("Gid:"));
  }
}
