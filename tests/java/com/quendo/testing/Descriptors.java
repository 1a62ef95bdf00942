// SPDX-License-Identifier: Apache-2.0
package com.quendo.testing;

import static org.junit.jupiter.api.Assertions.fail;

import java.io.File;
import java.io.IOException;
import java.nio.channels.SocketChannel;
import java.security.NoSuchAlgorithmException;
import java.security.SecureRandom;
import java.nio.file.Files;

/** The process's open descriptors, for test classes that check they leaked none. */
public final class Descriptors {
  private Descriptors() {}

  /**
   * The count a test class starts from. The JDK keeps a few descriptors open
   * for good once first used: a socket from its first channel on (the one it
   * dup2s over channels being closed) and the entropy devices of SecureRandom.
   * Those are opened here first.
   */
  public static int baseline() {
    try {
      SocketChannel.open().close();
      new SecureRandom().nextInt();
      SecureRandom.getInstance("NativePRNGNonBlocking").nextInt();
    } catch (IOException | NoSuchAlgorithmException e) {
      throw new IllegalStateException(e);
    }
    return count();
  }

  /**
   * Open descriptors, leaving out those on /proc files: the statistics
   * samplers open theirs on first use and keep them until the process ends.
   */
  public static int count() {
    File[] fds = new File("/proc/self/fd").listFiles();
    if (fds == null) return -1;
    int n = 0;
    for (File f : fds) {
      try {
        if (Files.readSymbolicLink(f.toPath()).toString().startsWith("/proc/")) continue;
      } catch (IOException gone) {
        continue;  // the descriptor of this very listing
      }
      n++;
    }
    return n;
  }

  /**
   * Waits (at most 10 s: peers' and the JDK's own closes may lag) until no
   * more descriptors are open than `before`, and fails with the list otherwise.
   */
  public static void assertBackTo(int before) throws InterruptedException {
    if (before < 0) return;  // no /proc on this system
    long until = System.nanoTime() + 10_000_000_000L;
    int now = count();
    while (now > before && System.nanoTime() < until) {
      System.gc();
      Thread.sleep(100);
      now = count();
    }
    if (now > before) {
      StringBuilder open = new StringBuilder();
      for (File f : new File("/proc/self/fd").listFiles()) {
        try {
          open.append(' ').append(f.getName()).append("->").append(Files.readSymbolicLink(f.toPath()));
        } catch (Exception e) {
          open.append(' ').append(f.getName());
        }
      }
      fail((now - before) + " descriptors leaked:" + open);
    }
  }
}
