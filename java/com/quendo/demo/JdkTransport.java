// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.StandardSocketOptions;
import java.nio.channels.ClosedSelectorException;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.security.GeneralSecurityException;
import java.util.Iterator;
import java.util.List;
import java.util.Set;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.Executors;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.ThreadPoolExecutor;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLEngine;
import javax.net.ssl.SSLParameters;

/**
 * The same server on the JDK's own networking: one selector thread accepts and
 * parks idle connections, request threads read and write non-blocking channels
 * (waiting on a selector of their own when a channel is not ready), files go out
 * with {@code FileChannel.transferTo}, and TLS runs through {@link SSLEngine}.
 */
final class JdkTransport implements Transport, JdkConn.Host {
  private final App app;
  private final ThreadPoolExecutor workers;
  /** Whether tasks wait for a request thread. */
  private final java.util.function.BooleanSupplier busy;
  private final Certificates certificates;
  private final Options options;
  private final int timeoutMs;
  private final ConcurrentLinkedQueue<JdkConn> parking = new ConcurrentLinkedQueue<>();
  private final Set<JdkConn> open = ConcurrentHashMap.newKeySet();
  private Selector selector;
  private ServerSocketChannel plain;
  private ServerSocketChannel tls;
  private SSLContext sslContext;
  private Thread loop;
  private volatile boolean running = true;

  JdkTransport(App app, Certificates certificates, Options options) {
    this.app = app;
    this.workers =
        (ThreadPoolExecutor) Executors.newFixedThreadPool(options.threads, Threads.daemons("request"));
    BlockingQueue<Runnable> waiting = workers.getQueue();
    this.busy = () -> !waiting.isEmpty();
    this.certificates = certificates;
    this.options = options;
    this.timeoutMs = options.timeoutMs;
  }

  @Override
  public String name() {
    return "jdk";
  }

  @Override
  public void start(String host, int port, int tlsPort) throws IOException {
    selector = Selector.open();
    if (port >= 0) {
      plain = listen(host, port, "--port");
    }
    if (tlsPort >= 0) {
      try {
        sslContext = certificates.jdkContext();
      } catch (GeneralSecurityException e) {
        throw new IOException("TLS set-up: " + e.getMessage(), e);
      }
      tls = listen(host, tlsPort, "--tls-port");
    }
    loop = Threads.daemons("jdk-selector").newThread(this::select);
    loop.start();
  }

  private ServerSocketChannel listen(String host, int port, String option) throws IOException {
    ServerSocketChannel ch = ServerSocketChannel.open();
    ch.setOption(StandardSocketOptions.SO_REUSEADDR, true);
    try {
      ch.bind(new InetSocketAddress(host, port), 1024);
    } catch (IOException e) {
      ch.close();
      throw ListenFailure.of(host, port, option, e);
    }
    ch.configureBlocking(false);
    ch.register(selector, SelectionKey.OP_ACCEPT);
    return ch;
  }

  @Override
  public int plainPort() {
    return plain == null ? -1 : plain.socket().getLocalPort();
  }

  @Override
  public int tlsPort() {
    return tls == null ? -1 : tls.socket().getLocalPort();
  }

  @Override
  public int parkedConnections() {
    int n = 0;
    for (JdkConn c : open) {
      if (c.parkedAt != 0) {
        n++;
      }
    }
    return n;
  }

  @Override
  public int openConnections() {
    return open.size();
  }

  @Override
  public void stop() {
    running = false;
    selector.wakeup();
    Quietly.join(List.of(loop), 2000);
    for (JdkConn c : open) {
      c.close();
    }
    Quietly.close(plain);
    Quietly.close(tls);
    Quietly.close(selector);
    Quietly.shutdown(workers, 2000);
  }

  private void select() {
    long swept = System.currentTimeMillis();
    try {
      while (running) {
        selector.select(1000);
        for (JdkConn c; (c = parking.poll()) != null; ) {
          c.arm();
        }
        long now = System.currentTimeMillis();
        if (now - swept >= 1000) {
          swept = now;
          for (JdkConn c : open) {
            long at = c.parkedAt;
            if (at != 0 && now - at > timeoutMs) {
              c.parkedAt = 0;
              c.close();
            }
          }
        }
        Iterator<SelectionKey> it = selector.selectedKeys().iterator();
        while (it.hasNext()) {
          SelectionKey k = it.next();
          it.remove();
          if (!k.isValid()) {
            continue;
          }
          if (k.isAcceptable()) {
            try {
              accept((ServerSocketChannel) k.channel());
            } catch (IOException e) {
              // Out of descriptors, or a peer gone before its accept: the listener stays.
              System.err.println("jdk accept: " + e.getMessage());
            }
          } else if (k.isReadable()) {
            JdkConn c = (JdkConn) k.attachment();
            k.interestOps(0);
            c.parkedAt = 0;
            dispatch(c);
          }
        }
      }
    } catch (IOException | ClosedSelectorException e) {
      if (running) {
        System.err.println("jdk selector: " + e);
      }
    }
  }

  /** The forward-secret AEAD suites of the JDK, as the native transport offers them. */
  private static String[] aeadSuites(SSLEngine eng) {
    return java.util.Arrays.stream(eng.getSupportedCipherSuites())
        .filter(s -> s.startsWith("TLS_AES_") || s.startsWith("TLS_CHACHA20_")
            || (s.startsWith("TLS_ECDHE_") && (s.contains("_GCM_") || s.contains("_CHACHA20_"))))
        .toArray(String[]::new);
  }

  private void accept(ServerSocketChannel server) throws IOException {
    for (SocketChannel ch; (ch = server.accept()) != null; ) {
      ch.configureBlocking(false);
      ch.setOption(StandardSocketOptions.TCP_NODELAY, true);
      JdkConn c;
      if (server == tls) {
        SSLEngine eng = sslContext.createSSLEngine();
        eng.setUseClientMode(false);
        SSLParameters p = eng.getSSLParameters();
        p.setApplicationProtocols(new String[] {"http/1.1"});
        p.setProtocols(new String[] {"TLSv1.3", "TLSv1.2"});
        p.setCipherSuites(aeadSuites(eng));
        eng.setSSLParameters(p);
        c = new JdkTlsConn(ch, eng, this, app, busy, options);
      } else {
        c = new JdkConn(ch, this, app, busy, options);
      }
      app.connections.incrementAndGet();
      open.add(c);
      c.key = ch.register(selector, SelectionKey.OP_READ, c);
    }
  }

  private void dispatch(JdkConn c) {
    try {
      workers.execute(c.http);
    } catch (RejectedExecutionException e) {
      c.close();
    }
  }

  // ---- what the connections see of the transport

  @Override
  public void park(JdkConn c) {
    parking.add(c);
    selector.wakeup();
  }

  @Override
  public boolean forget(JdkConn c) {
    return open.remove(c);
  }

  @Override
  public boolean isOpen(JdkConn c) {
    return open.contains(c);
  }
}
