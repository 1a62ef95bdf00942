// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import com.quendo.jni.SelectManagerJni;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Executor;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The server on the native libraries, as per-CPU loops (see {@link EventLoop}): each loop thread
 * has a select manager of its own and owns its connections from accept to close. Every loop
 * watches the one listener of each port and takes one connection per turn, and the connections
 * taken go to the loops in turn (registered in the owner's manager, queued for it), so every loop
 * owns as many whichever loop the scheduler ran first; with {@code --listeners per-loop} each loop
 * has a {@code SO_REUSEPORT} listener of its own instead, the kernel spreads connections by their
 * addresses, and a connection's TLS handshake runs on the loop that accepted it. All TLS listeners
 * share one TLS context, so a session made on one loop resumes on any. A loop runs TLS handshakes
 * one step at a time, and reads, answers and writes without waiting.
 *
 * <p>Without a select manager (the portable build) the transport is {@link ThreadedNativeTransport}.
 */
final class NativeTransport extends ListeningTransport implements LoopContext {
  private final App app;
  private final Options options;
  private final NativeListeners listeners;
  private final SelectManagerJni select;
  private final List<Thread> threads = new ArrayList<>();
  private final RecordPool plainSpares = new RecordPool();
  private final RecordPool tlsSpares = new RecordPool();
  private final boolean sendfile;
  private final AtomicInteger nextLoop = new AtomicInteger();
  private final EventLoop[] loops;
  /** Threads for work that may block long, such as the drain of a client's input before a close. */
  // Kept for minutes once made: a thread made again for each task would cost more than the task.
  private final ExecutorService workers = new ThreadPoolExecutor(0, Integer.MAX_VALUE, 10, TimeUnit.MINUTES,
      new SynchronousQueue<>(), Threads.daemons("native-worker"));
  private volatile boolean running = true;

  /** The loops' transport, or the thread-per-connection one where no select manager can be made. */
  static Transport create(App app, Certificates certificates, Options options) {
    SelectManagerJni select = new SelectManagerJni();
    List<Long> managers = new ArrayList<>();
    for (int i = 0; i < options.selectors; i++) {
      long manager;
      try {
        manager = select.createNative();
      } catch (UnsatisfiedLinkError e) {
        manager = 0;
      }
      if (manager == 0) {
        break;
      }
      managers.add(manager);
    }
    if (managers.isEmpty()) {
      return new ThreadedNativeTransport(app, certificates, options);
    }
    return new NativeTransport(app, certificates, options, select, managers);
  }

  private NativeTransport(App app, Certificates certificates, Options options, SelectManagerJni select,
      List<Long> managers) {
    this.app = app;
    this.options = options;
    this.select = select;
    this.listeners = new NativeListeners(certificates, options);
    this.sendfile = listeners.sendfile();
    loops = new EventLoop[managers.size()];
    for (int i = 0; i < loops.length; i++) {
      loops[i] = new EventLoop(this, managers.get(i));
    }
  }

  @Override
  public String name() {
    return "native";
  }

  @Override
  int listenAll(String host, int port, boolean secure) throws IOException {
    if (options.sharedListener) {
      long ss = listeners.listen(host, port, secure, false);
      for (EventLoop loop : loops) {
        loop.listen(ss, listeners.fd(ss), secure, true);
      }
      return listeners.port(ss);
    }
    int bound = port;
    for (EventLoop loop : loops) {
      long ss = listeners.listen(host, bound, secure, true);
      bound = listeners.port(ss);
      loop.listen(ss, listeners.fd(ss), secure, false);
    }
    return bound;
  }

  @Override
  void started() throws IOException {
    // A manager belongs to the thread that selects on it, so it is set up there.
    int failure = Threads.startLoops("native-loop", loops, threads, this::openLoop, EventLoop::run);
    if (failure < 0) {
      stop();
      throw new IOException("cannot watch the listeners in the loops' select managers");
    }
  }

  /** Sets a loop's select manager up and watches the listeners in it: 0, or -1. */
  private int openLoop(EventLoop loop) {
    try {
      select.initNative(loop.manager);
      return loop.watchListeners() ? 0 : -1;
    } catch (RuntimeException e) {
      return -1;
    }
  }

  // ---- what the loops share

  @Override
  public App app() {
    return app;
  }

  @Override
  public Options options() {
    return options;
  }

  @Override
  public SelectManagerJni select() {
    return select;
  }

  @Override
  public boolean openTls(long conn) {
    return listeners.openTls(conn);
  }

  @Override
  public RecordPool spares(boolean secure) {
    return secure ? tlsSpares : plainSpares;
  }

  @Override
  public boolean sendfile() {
    return sendfile;
  }

  @Override
  public Executor workers() {
    return workers;
  }

  @Override
  public boolean running() {
    return running;
  }

  @Override
  public LoopOwner next() {
    return loops[Math.floorMod(nextLoop.getAndIncrement(), loops.length)];
  }

  @Override
  public int parkedConnections() {
    int n = 0;
    for (EventLoop loop : loops) {
      n += loop.parkedConnections();
    }
    return n;
  }

  @Override
  public int openConnections() {
    int n = 0;
    for (EventLoop loop : loops) {
      n += loop.openConnections();
    }
    return n;
  }

  @Override
  public void stop() {
    running = false;
    // The loops close their connections as they stop; a connection on a worker (a drain)
    // finishes it and is closed there. A listener is closed only once no connection accepted
    // from it is left, since a TLS connection consults its listener.
    for (EventLoop loop : loops) {
      select.closeNative(loop.manager);
    }
    boolean allStopped = Quietly.join(threads, 3000);
    boolean idle = Quietly.shutdown(workers, 3000);
    if (allStopped && idle) {
      for (EventLoop loop : loops) {
        loop.closeLeft();
      }
    }
    if (!Quietly.await(() -> openConnections() == 0, 3000) || !workers.isTerminated()) {
      System.err.println("native transport: " + openConnections()
          + " connections still busy; leaving the listeners open");
      return;
    }
    plainSpares.freeAll();
    tlsSpares.freeAll();
    listeners.closeAll();
    if (allStopped) {
      for (EventLoop loop : loops) {
        select.freeNative(loop.manager);
      }
    }
  }
}
