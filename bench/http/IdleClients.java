// SPDX-License-Identifier: Apache-2.0
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.List;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManager;
import javax.net.ssl.X509TrustManager;

/**
 * Opens many keep-alive connections to a loopback server, makes one request on
 * each and then leaves them idle, so the server's memory at that many idle
 * connections can be read. Prints "OPEN n" once all are idle, holds them for
 * the given seconds and closes them.
 * Usage: IdleClients PORT TLS(0|1) COUNT PATH HOLD_SECONDS
 */
public final class IdleClients {
  public static void main(String[] args) throws Exception {
    int port = Integer.parseInt(args[0]);
    boolean tls = args[1].equals("1");
    int count = Integer.parseInt(args[2]);
    String path = args[3];
    int hold = Integer.parseInt(args[4]);
    SSLContext ctx = SSLContext.getInstance("TLS");
    // The benchmark's own self-signed server certificate; only loopback is ever contacted.
    ctx.init(null, new TrustManager[] {new X509TrustManager() {
      public void checkClientTrusted(X509Certificate[] c, String a) {}
      public void checkServerTrusted(X509Certificate[] c, String a) {}
      public X509Certificate[] getAcceptedIssuers() {
        return new X509Certificate[0];
      }
    }}, null);
    List<Socket> open = new ArrayList<>();
    byte[] request = ("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        .getBytes(StandardCharsets.ISO_8859_1);
    for (int i = 0; i < count; i++) {
      Socket s = new Socket();
      s.connect(new InetSocketAddress("127.0.0.1", port), 5000);
      s.setSoTimeout(10_000);
      if (tls) {
        SSLSocket ss = (SSLSocket) ctx.getSocketFactory().createSocket(s, "localhost", port, true);
        ss.startHandshake();
        s = ss;
      }
      OutputStream out = s.getOutputStream();
      out.write(request);
      out.flush();
      readResponse(s.getInputStream());
      open.add(s);
    }
    System.out.println("OPEN " + open.size());
    System.out.flush();
    Thread.sleep(hold * 1000L);
    for (Socket s : open) {
      s.close();
    }
  }

  private static void readResponse(InputStream in) throws Exception {
    StringBuilder head = new StringBuilder();
    while (!head.toString().endsWith("\r\n\r\n")) {
      int c = in.read();
      if (c < 0) {
        throw new IllegalStateException("closed: " + head);
      }
      head.append((char) c);
    }
    String h = head.toString().toLowerCase();
    int at = h.indexOf("content-length:");
    int length = Integer.parseInt(h.substring(at + 15, h.indexOf('\r', at)).trim());
    if (in.readNBytes(length).length != length) {
      throw new IllegalStateException("short body");
    }
  }
}
