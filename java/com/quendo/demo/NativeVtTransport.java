// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import com.quendo.vt.ParkingServerSocket;
import com.quendo.vt.ParkingSocket;
import java.io.IOException;
import java.nio.channels.ClosedChannelException;

/**
 * The native libraries with one virtual thread per connection: listeners and connections of
 * {@link ParkingSocket}, whose calls park the virtual thread on the shared poller while the peer
 * is silent, so no carrier thread waits in a native.
 */
final class NativeVtTransport extends VtTransport {
  private NativeTls nativeTls;

  NativeVtTransport(App app, Certificates certificates, Options options) {
    super("native-vt", app, certificates, options);
  }

  @Override
  public void start(String host, int port, int tlsPort) throws IOException {
    if (port >= 0) {
      listen(host, port, false);
    }
    if (tlsPort >= 0) {
      nativeTls = new NativeTls(certificates);
      listen(host, tlsPort, true);
    }
  }

  private void listen(String host, int port, boolean secure) throws IOException {
    ParkingServerSocket l = ParkingServerSocket.bind(host, port, 4096, false);
    l.natives().nativeSetTcpNoDelay(l.handle(), true);
    if (secure) {
      nativeTls.bind(l.handle());
    }
    listening(secure, l::localPort, l::close);
    startAccepting(() -> accept(l, secure));
  }

  private void accept(ParkingServerSocket listener, boolean secure) {
    while (running) {
      ParkingSocket s;
      try {
        s = listener.accept(-1);
      } catch (ClosedChannelException e) {
        return;
      } catch (IOException e) {
        if (listener.isClosed()) {
          return;
        }
        continue;
      }
      app.connections.incrementAndGet();
      serve(new Connection(s, secure));
    }
  }

  private final class Connection extends VtConn {
    final ParkingSocket s;
    final boolean secure;

    Connection(ParkingSocket s, boolean secure) {
      this.s = s;
      this.secure = secure;
    }

    @Override
    boolean handshake() {
      if (!secure) {
        return true;
      }
      return nativeTls.open(s.handle()) && s.openedTls() && s.handshake(options.timeoutMs) == 0;
    }

    @Override
    boolean closed() {
      return s.isClosed();
    }

    @Override
    int receive(byte[] buf, int off, int len) {
      int n = s.read(buf, off, len, options.timeoutMs);
      return n > 0 ? n : -1;
    }

    @Override
    void writeFully(byte[] b, int off, int len) throws IOException {
      int n = s.write(b, off, len, options.timeoutMs);
      if (n != len) {
        throw new IOException("write failed (" + n + ")");
      }
    }

    @Override
    public void shutdownOutput() {
      s.shutdownOutput();
    }

    @Override
    public void close() {
      s.close();
    }

    @Override
    public boolean secure() {
      return secure;
    }

    @Override
    public String tlsSummary() {
      if (!secure || s.isClosed()) {
        return null;
      }
      return NativeTls.summary(s.natives(), s.handle());
    }
  }
}
