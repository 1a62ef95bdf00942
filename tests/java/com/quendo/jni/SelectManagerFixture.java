// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static com.quendo.jni.NativeNet.Conn;
import static com.quendo.jni.NativeNet.Listener;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;

/** The select-manager tests' loopback listener, its connections and managers, all closed after each test. */
abstract class SelectManagerFixture {
  static final boolean PORTABLE = Boolean.getBoolean("halverin.portable");
  final SelectManagerJni sm = new SelectManagerJni();
  Listener listener;
  final List<Conn> conns = new ArrayList<>();
  final List<SocketChannel> peers = new ArrayList<>();

  @BeforeEach
  void listen() {
    listener = Listener.tcp("127.0.0.1");
  }

  @AfterEach
  void cleanUp() throws IOException {
    for (Conn c : conns) c.close();
    for (SocketChannel p : peers) p.close();
    listener.close();
  }

  /** A server-side descriptor and its peer, at the same index. */
  int connection() throws IOException {
    peers.add(listener.connectPeer());
    Conn c = listener.accept();
    conns.add(c);
    return c.fd();
  }

  long manager() {
    long m = sm.createNative();
    assertTrue(m != 0);
    sm.initNative(m);
    return m;
  }

  void dispose(long m) {
    sm.closeNative(m);
    sm.freeNative(m);
  }
}
