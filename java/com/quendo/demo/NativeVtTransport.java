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
  private ParkingServerSocket plain;
  private ParkingServerSocket tls;
  private NativeTls nativeTls;

  NativeVtTransport(App app, Certificates certificates, Options options) {
    super("native-vt", app, certificates, options);
  }

  @Override
  public void start(String host, int port, int tlsPort) throws IOException {
    if (port >= 0) {
      plain = listen(host, port);
      ParkingServerSocket l = plain;
      startAccepting(() -> accept(l, false));
    }
    if (tlsPort >= 0) {
      nativeTls = new NativeTls(certificates);
      tls = listen(host, tlsPort);
      nativeTls.bind(tls.handle());
      ParkingServerSocket l = tls;
      startAccepting(() -> accept(l, true));
    }
  }

  private static ParkingServerSocket listen(String host, int port) throws IOException {
    ParkingServerSocket l = ParkingServerSocket.bind(host, port, 4096, false);
    l.natives().nativeSetTcpNoDelay(l.handle(), true);
    return l;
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

  @Override
  public int plainPort() {
    return plain == null ? -1 : plain.localPort();
  }

  @Override
  public int tlsPort() {
    return tls == null ? -1 : tls.localPort();
  }

  @Override
  void closeListeners() {
    if (plain != null) {
      plain.close();
    }
    if (tls != null) {
      tls.close();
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
    public int read(byte[] buf, int off, int len) {
      waiting = true;
      int n = s.read(buf, off, len, options.timeoutMs);
      waiting = false;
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
