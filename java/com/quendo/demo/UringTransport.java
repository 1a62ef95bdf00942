// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import com.quendo.jni.UringLoopJni;
import java.io.IOException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The native transport on io_uring loops ({@link UringLoop}), one ring per loop thread, each
 * with a {@code SO_REUSEPORT} listener of its own per port that the ring accepts from, whatever
 * {@code --listeners} says. TLS connections run their
 * handshake and records on the loop that accepted them, through OpenSSL's memory buffers; all TLS
 * listeners share one TLS context.
 */
final class UringTransport extends ListeningTransport {
  private final App app;
  private final Options options;
  private final NativeListeners listeners;
  private final UringLoop[] loops;
  private final List<Thread> threads = new ArrayList<>();

  /** Why no ring can be made here (a negated errno), or 0 when it can. */
  static int probe() {
    try {
      return UringLoopJni.probeNative();
    } catch (UnsatisfiedLinkError e) {
      return UringLoopJni.UNAVAILABLE;
    }
  }

  UringTransport(App app, Certificates certificates, Options options) {
    this.app = app;
    this.options = options;
    this.listeners = new NativeListeners(certificates, options);
    loops = new UringLoop[options.selectors];
    for (int i = 0; i < loops.length; i++) {
      loops[i] = new UringLoop(app, options);
    }
  }

  @Override
  public String name() {
    return "native";
  }

  @Override
  int listenAll(String host, int port, boolean secure) throws IOException {
    // Always a listener per loop: rings that all accept from one listener take its connections
    // as the kernel wakes them, which leaves most with one ring, while SO_REUSEPORT spreads them
    // over the loops by their addresses.
    int bound = port;
    for (UringLoop loop : loops) {
      long ss = listeners.listen(host, bound, secure, true);
      bound = listeners.port(ss);
      loop.listen(listeners.fd(ss), secure ? ss : 0);
    }
    return bound;
  }

  @Override
  public int openConnections() {
    return Arrays.stream(loops).mapToInt(UringLoop::openConnections).sum();
  }

  @Override
  public int parkedConnections() {
    // A ring connection costs no thread while it waits: every open one is parked.
    return openConnections();
  }

  @Override
  void started() throws IOException {
    // A ring is made for the one thread that submits to it, so each loop makes its own.
    int failure = Threads.startLoops("uring-loop", loops, threads, UringLoop::open, UringLoop::run);
    if (failure < 0) {
      stop();
      throw new IOException("cannot start the io_uring loops (error " + -failure + ")");
    }
  }

  @Override
  public void stop() {
    for (UringLoop loop : loops) {
      loop.stop();
    }
    boolean allStopped = true;
    for (Thread t : threads) {
      try {
        t.join(3000);
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
      allStopped &= !t.isAlive();
    }
    if (allStopped) {
      for (UringLoop loop : loops) {
        loop.free();
      }
    }
    listeners.closeAll();
  }
}
