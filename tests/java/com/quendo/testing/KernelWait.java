package com.quendo.testing;

import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.concurrent.TimeUnit;

/**
 * Waits until another thread sleeps inside a given kernel call, read from /proc: the test of a
 * race between a blocked call and whatever wakes it then knows the call was blocked, instead of
 * hoping a pause was long enough. Linux only.
 */
public final class KernelWait {
  private KernelWait() {}

  /**
   * The name to give a thread that {@link #awaitSleeping} looks for: unique and short enough for
   * the kernel's 15-character thread names.
   */
  public static String threadName(String prefix) {
    String n = prefix + "-" + Long.toHexString(System.nanoTime() & 0xffffff);
    return n.length() > 15 ? n.substring(n.length() - 15) : n;
  }

  /**
   * Waits at most {@code seconds} until the thread named {@code name} sleeps in the kernel at a
   * wait point whose name contains one of {@code waitPoints} (for example "inet_csk_accept",
   * "ep_poll"). Where the kernel hides wait points ("0"), any sleep counts. Returns whether it
   * did; false when the thread was not found sleeping there in time.
   */
  public static boolean awaitSleeping(String name, int seconds, String... waitPoints)
      throws InterruptedException {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
    while (System.nanoTime() < deadline) {
      Path task = find(name);
      if (task != null && sleepsIn(task, waitPoints)) return true;
      Thread.sleep(1);
    }
    return false;
  }

  private static Path find(String name) {
    try (DirectoryStream<Path> tasks = Files.newDirectoryStream(Paths.get("/proc/self/task"))) {
      for (Path t : tasks) {
        String comm = read(t.resolve("comm"));
        if (comm != null && comm.trim().equals(name)) return t;
      }
    } catch (IOException e) {
      return null;
    }
    return null;
  }

  private static boolean sleepsIn(Path task, String... waitPoints) {
    String stat = read(task.resolve("stat"));
    String wchan = read(task.resolve("wchan"));
    if (stat == null || wchan == null) return false;
    // The state follows the parenthesised command name, which may itself hold spaces.
    String rest = stat.substring(stat.lastIndexOf(')') + 1).trim();
    if (rest.isEmpty() || rest.charAt(0) != 'S') return false;
    wchan = wchan.trim();
    if (wchan.equals("0") || wchan.isEmpty()) return true;
    for (String w : waitPoints) {
      if (wchan.contains(w)) return true;
    }
    return false;
  }

  private static String read(Path p) {
    try {
      return Files.readString(p);
    } catch (IOException e) {
      return null; // the task ended meanwhile
    }
  }
}
