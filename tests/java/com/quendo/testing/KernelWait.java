// SPDX-License-Identifier: Apache-2.0
package com.quendo.testing;

import java.io.IOException;
import java.net.Socket;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.HashSet;
import java.util.Set;
import java.util.concurrent.TimeUnit;

/**
 * Waits until another thread sleeps inside a given kernel call, until a TCP socket's queues hold
 * what a test expects, or until threads a call started have ended, read from /proc: the test of a
 * race between a blocked call and whatever wakes it then knows the call was blocked, instead of
 * hoping a pause was long enough. Every wait is bounded by the seconds it is given. Linux only.
 */
public final class KernelWait {
  private KernelWait() {}

  /**
   * Where a thread waits for a socket: in poll or select ("poll_schedule_timeout"), or inside a
   * blocking receive or send ("wait_woken", "sk_wait_data", "sk_stream_wait_memory", and
   * "sock_alloc_send_pskb" for a Unix-domain stream).
   */
  public static final String[] SOCKET_WAITS = {
    "poll_schedule_timeout", "do_sys_poll", "do_select", "wait_woken", "sk_wait_data", "sk_stream_wait_memory",
    "sock_alloc_send_pskb"
  };

  /**
   * The send queue (bytes written but not yet acknowledged by the peer) and the receive queue
   * (bytes received but not yet read) of the TCP connection of this network namespace with these
   * local and remote ports, from /proc/net/tcp and tcp6; null when there is none. A connection
   * its owner has closed with bytes still to send counts (FIN_WAIT1); one in TIME_WAIT does not.
   */
  public static long[] tcpQueues(int localPort, int remotePort) {
    for (String table : new String[] {"/proc/net/tcp", "/proc/net/tcp6"}) {
      String text = read(Paths.get(table));
      if (text == null) continue;
      for (String line : text.split("\n")) {
        // sl local_address rem_address st tx_queue:rx_queue ...
        String[] f = line.trim().split("\\s+");
        // 06 TIME_WAIT, 07 CLOSE and 0A LISTEN hold no bytes of a live connection.
        if (f.length < 5 || f[3].equals("06") || f[3].equals("07") || f[3].equals("0A")) continue;
        if (port(f[1]) != localPort || port(f[2]) != remotePort) continue;
        String[] q = f[4].split(":");
        return new long[] {Long.parseLong(q[0], 16), Long.parseLong(q[1], 16)};
      }
    }
    return null;
  }

  private static int port(String address) {
    int colon = address.lastIndexOf(':');
    return colon < 0 ? -1 : Integer.parseInt(address.substring(colon + 1), 16);
  }

  /**
   * Waits at most {@code seconds} until the other end of {@code s}'s loopback connection has at
   * least {@code bytes} received and not yet read: what was written to {@code s} has arrived.
   */
  public static boolean awaitPeerUnread(Socket s, long bytes, int seconds) throws InterruptedException {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
    while (System.nanoTime() < deadline) {
      long[] q = tcpQueues(s.getPort(), s.getLocalPort());
      if (q != null && q[1] >= bytes) return true;
      Thread.sleep(1);
    }
    return false;
  }

  /**
   * Waits at most {@code seconds} until the other end of {@code reader}'s loopback connection is
   * stalled by it: that end holds bytes it could not send, while {@code reader}'s receive queue
   * holds at least 16 KiB that nobody reads and no longer grows (the same on two looks 20 ms
   * apart), so that the receive window is closed.
   */
  public static boolean awaitSenderStalled(Socket reader, int seconds) throws InterruptedException {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
    long lastUnread = -1;
    while (System.nanoTime() < deadline) {
      long[] mine = tcpQueues(reader.getLocalPort(), reader.getPort());
      long[] theirs = tcpQueues(reader.getPort(), reader.getLocalPort());
      long unread = mine == null ? -1 : mine[1];
      if (theirs != null && theirs[0] > 0 && unread >= 16 << 10 && unread == lastUnread) return true;
      lastUnread = theirs != null && theirs[0] > 0 ? unread : -1;
      Thread.sleep(20);
    }
    return false;
  }

  /** The ids of the threads of this process that the kernel names {@code name}. */
  public static Set<String> threadsNamed(String name) {
    Set<String> ids = new HashSet<>();
    try (DirectoryStream<Path> tasks = Files.newDirectoryStream(Paths.get("/proc/self/task"))) {
      for (Path t : tasks) {
        String comm = read(t.resolve("comm"));
        if (comm != null && comm.trim().equals(name)) ids.add(t.getFileName().toString());
      }
    } catch (IOException e) {
      // no /proc: no threads to wait for
    }
    return ids;
  }

  /** The kernel's name of the calling thread, which threads it starts natively inherit. */
  public static String ownName() {
    String comm = read(Paths.get("/proc/thread-self/comm"));
    return comm == null ? "" : comm.trim();
  }

  /**
   * Waits at most {@code seconds} until every thread named {@code name} is one of {@code known}:
   * the native threads that calls made by a thread of that name started have ended.
   */
  public static boolean awaitThreadsEnded(String name, Set<String> known, int seconds)
      throws InterruptedException {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
    while (System.nanoTime() < deadline) {
      if (known.containsAll(threadsNamed(name))) return true;
      Thread.sleep(5);
    }
    return false;
  }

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
