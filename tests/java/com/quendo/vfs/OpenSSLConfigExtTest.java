// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import static com.quendo.vfs.TlsPeers.pki;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.config.ConfigException;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/** The settings of OpenSSLConfigExt from Java, with curl and s_client as peers. */
class OpenSSLConfigExtTest {
  private static String curl(TlsPeers.Listener l, String name) throws Exception {
    return curl(l, name, true);
  }

  /** curl asks for `name` on the listener; returns its verbose output and the body. */
  private static String curl(TlsPeers.Listener l, String name, boolean ok) throws Exception {
    int port = l.port();
    Process curl = new ProcessBuilder("curl", "-sS", "-v", "-m", "20", "--cacert", pki("root.pem"), "--resolve",
        name + ":" + port + ":127.0.0.1", "https://" + name + ":" + port + "/").redirectErrorStream(true).start();
    try (TlsPeers.Conn c = l.accept()) {
      byte[] buf = new byte[8192];
      int n = c.sock.readNative(c.h, buf, 0, buf.length, 10000);
      assertEquals(ok, n > 0, "the request");
      byte[] reply = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n"
          .getBytes(StandardCharsets.US_ASCII);
      if (ok) {
        assertEquals(reply.length, c.sock.writeNative(c.h, reply, 0, reply.length));
      }
    }
    String out = new String(curl.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(curl.waitFor(20, TimeUnit.SECONDS));
    assertEquals(ok, curl.exitValue() == 0, out);
    return out;
  }

  @Test
  void curlGetsTheCertificateOfItsNameAndAReloadedOne() throws Exception {
    long config = TlsPeers.serverConfig();
    OpenSSLConfigExt.addCertificate(config, "a.example", pki("site-a.pem"), pki("site-a.key"), pki("inter.pem"),
        null);
    try (TlsPeers.Listener l = new TlsPeers.Listener(config)) {
      assertTrue(curl(l, "a.example").contains("subject: CN=a.example"));
      String other = curl(l, "localhost");
      assertTrue(other.contains("subject: CN=localhost"), other);
      assertTrue(other.endsWith("ok\n"), other);

      long renewed = OpenSSLFactory.initConfig(pki("renewed.pem"), pki("renewed.key"), null, pki("inter.pem"),
          null, null, null, null, null, false, false, 0x7, false);
      OpenSSLConfigExt.reloadCertificates(l.ss, renewed);
      String after = curl(l, "localhost");
      assertTrue(after.contains("subject: CN=Halverin-Renewed"), after);
      // The names of the old configuration went with the reload.
      String gone = curl(l, "a.example", false);
      assertTrue(gone.contains("subject: CN=Halverin-Renewed"), gone);
    }
  }

  @Test
  void badInputThrowsConfigExceptionAndTheListenerStillServes() throws Exception {
    long config = TlsPeers.serverConfig();
    String[][] cases = {
        {"groups", "<openssl> unknown key-exchange group in 'P-999'"},
        {"suites", "<openssl> unknown TLS 1.3 cipher suite 'TLS_NOPE'"},
        {"provider", "<openssl> can't load provider 'no-such-provider'"},
        {"certificate", "<openssl> can't load certificate '/nonexistent.pem'"},
        {"key", "does not match certificate"},
        {"reload", "<openssl> reload needs a listener bound to TLS"},
    };
    for (String[] t : cases) {
      ConfigException e = assertThrows(ConfigException.class, () -> {
        switch (t[0]) {
          case "groups": OpenSSLConfigExt.setGroups(config, "P-999"); break;
          case "suites": OpenSSLConfigExt.setCipherSuites(config, "TLS_NOPE"); break;
          case "provider": OpenSSLConfigExt.loadProvider("no-such-provider", null); break;
          case "certificate":
            OpenSSLConfigExt.addCertificate(config, null, "/nonexistent.pem", pki("server.key"), null, null);
            break;
          case "key":
            OpenSSLConfigExt.addCertificate(config, null, pki("server-ec.pem"), pki("ec.key"), null, null);
            break;
          default:
            long plain = TlsPeers.SERVER.bindPort("127.0.0.1", 0);
            try {
              OpenSSLConfigExt.reloadCertificates(plain, config);
            } finally {
              TlsPeers.SERVER.closeNative(plain);
            }
            break;
        }
      }, t[0]);
      assertTrue(e.getMessage().contains(t[1]), t[0] + ": " + e.getMessage());
    }
    try (TlsPeers.Listener l = new TlsPeers.Listener(config)) {
      assertTrue(curl(l, "localhost").contains("subject: CN=localhost"));
    }
  }
}
