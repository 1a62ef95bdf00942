// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import java.io.ByteArrayOutputStream;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.InputStream;
import java.lang.reflect.Field;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;

/**
 * Starts children through JniProcess.exec in a JVM of its own, where the test
 * gave it an identity or limits the test JVM must not have (a user namespace, a
 * lowered process or descriptor limit). Each child would create a marker file
 * named after its case in the directory given; one line per case on standard
 * output says what happened.
 *
 * <pre>
 * ProcessExecProbe DIR cases   NAME:USER:GROUP...  each case in turn
 * ProcessExecProbe DIR exhaust NAME                uses up every descriptor, runs the case,
 *                                                  frees them and runs it once more
 * ProcessExecProbe DIR starve  NAME                starts threads until the process limit
 *                                                  refuses one, runs the case, ends them and
 *                                                  runs it once more
 * </pre>
 * USER or GROUP "-" is none. A case's line is "NAME status=N out=OUTPUT ran=BOOL" for a child
 * that was started, "NAME exception=CLASS: MESSAGE ran=BOOL" for one that was refused.
 */
public final class ProcessExecProbe {
  private ProcessExecProbe() {}

  private static String output(int fdNumber) throws Exception {
    FileDescriptor fd = new FileDescriptor();
    Field f = FileDescriptor.class.getDeclaredField("fd");
    f.setAccessible(true);
    f.setInt(fd, fdNumber);
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    try (InputStream in = new FileInputStream(fd)) {
      byte[] buf = new byte[4096];
      for (int n; (n = in.read(buf)) > 0; ) out.write(buf, 0, n);
    }
    return out.toString(StandardCharsets.UTF_8).trim().replace('\n', ' ');
  }

  private static String none(String s) {
    return s.equals("-") ? null : s;
  }

  /** One child: its ids, then the marker. */
  private static String run(Path dir, String name, String user, String group) throws Exception {
    Path marker = dir.resolve(name);
    String script = "echo $(id -u) $(id -g) $(id -G); echo ran > '" + marker + "'";
    JniProcess p = new JniProcess();
    String result;
    try {
      p.exec(new String[] {"/bin/sh", "-c", script}, new String[0], null, "/", user, group);
      String out = output(p.getStdoutFd());
      result = "status=" + JniProcess.waitpid(p.getPid(), true) + " out=" + out;
    } catch (Exception e) {
      result = "exception=" + e.getClass().getName() + ": " + e.getMessage();
    }
    return name + " " + result + " ran=" + Files.exists(marker);
  }

  public static void main(String[] args) throws Exception {
    Path dir = Path.of(args[0]);
    String mode = args[1];
    JniProcess.isNativeBootAvailable();  // the library is loaded while descriptors are free
    if (mode.equals("cases")) {
      for (int i = 2; i < args.length; i++) {
        String[] c = args[i].split(":", -1);
        System.out.println(run(dir, c[0], none(c[1]), none(c[2])));
      }
    } else if (mode.equals("starve")) {
      CountDownLatch release = new CountDownLatch(1);
      List<Thread> held = new ArrayList<>();
      try {
        for (int i = 0; i < 10_000; i++) {
          Thread t = new Thread(() -> {
            try {
              release.await();
            } catch (InterruptedException e) {
              Thread.currentThread().interrupt();
            }
          });
          t.setDaemon(true);
          t.start();
          held.add(t);
        }
      } catch (OutOfMemoryError expected) {
        // the user's process limit is reached
      }
      String refused = run(dir, args[2], null, null);
      release.countDown();
      for (Thread t : held) t.join();
      System.out.println(refused);
      // A thread that Java saw end may not have left the kernel yet.
      String again = run(dir, args[2] + "-again", null, null);
      for (int i = 0; i < 100 && again.contains("can't fork"); i++) {
        Thread.sleep(20);
        again = run(dir, args[2] + "-again", null, null);
      }
      System.out.println(again);
    } else if (mode.equals("exhaust")) {
      List<FileInputStream> held = new ArrayList<>();
      try {
        for (int i = 0; i < 100_000; i++) held.add(new FileInputStream("/dev/null"));
      } catch (java.io.IOException expected) {
        // every descriptor is taken
      }
      String refused = run(dir, args[2], null, null);
      for (FileInputStream s : held) s.close();
      System.out.println(refused);
      System.out.println(run(dir, args[2] + "-again", null, null));
    }
    System.out.flush();
  }
}
