// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.security.GeneralSecurityException;
import java.util.Arrays;
import javax.net.ssl.SSLParameters;
import javax.net.ssl.SSLServerSocket;
import javax.net.ssl.SSLSocket;

/**
 * The peer of {@link NativeVtTransport} on the JDK alone: {@link ServerSocket}, {@link Socket}
 * and {@link SSLSocket} with one virtual thread per connection, which the JDK parks in its own
 * poller while a socket has nothing to read.
 */
final class JdkVtTransport extends VtTransport {
  JdkVtTransport(App app, Certificates certificates, Options options) {
    super("jdk-vt", app, certificates, options);
  }

  @Override
  public void start(String host, int port, int tlsPort) throws IOException {
    InetAddress addr = InetAddress.getByName(host);
    if (port >= 0) {
      listen(new ServerSocket(port, 4096, addr), false);
    }
    if (tlsPort >= 0) {
      SSLServerSocket tls;
      try {
        tls = (SSLServerSocket) certificates.jdkContext().getServerSocketFactory().createServerSocket(tlsPort, 4096, addr);
      } catch (GeneralSecurityException e) {
        throw new IOException("TLS set-up: " + e.getMessage(), e);
      }
      SSLParameters p = tls.getSSLParameters();
      p.setApplicationProtocols(new String[] {"http/1.1"});
      p.setProtocols(new String[] {"TLSv1.3", "TLSv1.2"});
      p.setCipherSuites(Arrays.stream(tls.getSupportedCipherSuites())
          .filter(s -> s.startsWith("TLS_AES_") || s.startsWith("TLS_CHACHA20_")
              || (s.startsWith("TLS_ECDHE_") && (s.contains("_GCM_") || s.contains("_CHACHA20_"))))
          .toArray(String[]::new));
      tls.setSSLParameters(p);
      listen(tls, true);
    }
  }

  private void listen(ServerSocket l, boolean secure) {
    listening(secure, l::getLocalPort, () -> closeQuietly(l));
    startAccepting(() -> accept(l, secure));
  }

  private void accept(ServerSocket listener, boolean secure) {
    while (running) {
      Socket s;
      try {
        s = listener.accept();
        s.setTcpNoDelay(true);
        s.setSoTimeout(options.timeoutMs);
      } catch (IOException e) {
        if (listener.isClosed()) {
          return;
        }
        continue;
      }
      app.connections.incrementAndGet();
      try {
        serve(new Connection(s, secure));
      } catch (IOException e) {
        closeQuietly(s);
      }
    }
  }

  private static void closeQuietly(java.io.Closeable s) {
    try {
      s.close();
    } catch (IOException e) {
      // nothing left to release
    }
  }

  private final class Connection extends VtConn {
    final Socket s;
    final boolean secure;
    final InputStream in;
    final OutputStream out;

    Connection(Socket s, boolean secure) throws IOException {
      this.s = s;
      this.secure = secure;
      this.in = s.getInputStream();
      this.out = s.getOutputStream();
    }

    @Override
    boolean handshake() {
      if (!secure) {
        return true;
      }
      try {
        ((SSLSocket) s).startHandshake();
        return true;
      } catch (IOException e) {
        return false;
      }
    }

    @Override
    boolean closed() {
      return s.isClosed();
    }

    @Override
    int receive(byte[] buf, int off, int len) {
      try {
        int n = in.read(buf, off, len);
        return n > 0 ? n : -1;
      } catch (IOException e) {
        // a timeout among them
        return -1;
      }
    }

    @Override
    void writeFully(byte[] b, int off, int len) throws IOException {
      out.write(b, off, len);
    }

    @Override
    public void shutdownOutput() {
      try {
        if (secure) {
          // An SSLSocket ends its output with close_notify when closed as a whole.
          return;
        }
        s.shutdownOutput();
      } catch (IOException e) {
        // the peer is gone
      }
    }

    @Override
    public void close() {
      closeQuietly(s);
    }

    @Override
    public boolean secure() {
      return secure;
    }

    @Override
    public String tlsSummary() {
      if (!secure) {
        return null;
      }
      SSLSocket t = (SSLSocket) s;
      return t.getSession().getProtocol() + " " + t.getSession().getCipherSuite() + " alpn="
          + (t.getApplicationProtocol() == null || t.getApplicationProtocol().isEmpty() ? "none"
              : t.getApplicationProtocol());
    }
  }
}
