// SPDX-License-Identifier: Apache-2.0
package com.quendo.vt;

import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;
import java.util.concurrent.locks.ReentrantLock;

/**
 * Readies, on a platform thread and before any parking call runs, everything such a call needs:
 * our classes and the JDK's that a parked call touches are initialised, and one virtual thread
 * goes once through each kind of park. A virtual thread that meets a class being initialised by
 * another thread waits holding its carrier, and the first calls of a server start together.
 */
final class Warmup {
  private static final String[] CLASSES = {
    "com.quendo.vt.WaitResults",
    "com.quendo.vt.VirtualThreads",
    "com.quendo.vt.VtPollerJni",
    "com.quendo.vt.Waitable",
    "com.quendo.vt.Waitable$Waits",
    "com.quendo.vt.ParkingSocket",
    "com.quendo.vt.ParkingSocket$Slot",
    "com.quendo.vt.ParkingServerSocket",
    "com.quendo.vt.ParkingServerSocket$Slot",
    "com.quendo.vt.Connector",
    "com.quendo.vt.Connector$Connected",
    "com.quendo.vt.Watched",
    "com.quendo.jni.JniSocketImpl",
    "com.quendo.jni.JniServerSocketImpl",
    "java.util.concurrent.locks.LockSupport",
    "java.util.concurrent.locks.AbstractQueuedSynchronizer",
    "java.util.concurrent.locks.AbstractQueuedSynchronizer$Node",
    "java.util.concurrent.locks.AbstractQueuedSynchronizer$ExclusiveNode",
    "java.util.concurrent.locks.ReentrantLock$NonfairSync",
    "java.io.InterruptedIOException",
    "java.net.SocketException",
    "java.net.SocketTimeoutException",
    "java.net.ConnectException",
    "java.nio.channels.ClosedChannelException",
    "java.nio.channels.AsynchronousCloseException",
  };

  private Warmup() {}

  static void run() {
    ClassLoader loader = Warmup.class.getClassLoader();
    for (String name : CLASSES) {
      initialise(name, loader);
    }
    // The TLS natives load their own library, which may be missing: then no call needs them.
    initialise("com.quendo.vfs.OpenSSLFactory", loader);
    // Linked here, not by the first virtual thread through a parking call (see Poller.linkSlots).
    VirtualThreads.isVirtual(Thread.currentThread());
    if (VirtualThreads.available()) {
      parkOnce();
    }
  }

  private static void initialise(String name, ClassLoader loader) {
    try {
      Class.forName(name, true, loader);
    } catch (ClassNotFoundException | LinkageError e) {
      // not part of this JDK or this build: nothing to initialise
    }
  }

  /** One virtual thread through a timed park, a yield and an untimed park on a contended lock. */
  private static void parkOnce() {
    ReentrantLock lock = new ReentrantLock();
    ThreadFactory vts = VirtualThreads.factory("halverin-warmup-");
    lock.lock();
    Thread t = vts.newThread(() -> {
      LockSupport.parkNanos(100_000L);
      Thread.yield();
      lock.lock();
      lock.unlock();
    });
    try {
      t.start();
      for (int i = 0; i < 500 && t.getState() != Thread.State.WAITING && t.isAlive(); i++) {
        LockSupport.parkNanos(1_000_000L);
      }
    } finally {
      lock.unlock();
    }
    try {
      t.join(TimeUnit.SECONDS.toMillis(5));
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }
}
