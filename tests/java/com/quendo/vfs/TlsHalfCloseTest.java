// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.jni.JniSocketImpl;
import com.quendo.testing.ChildJvm;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * After our side closed its sending half (nativeCloseWrite), an openssl peer answers with its
 * close_notify and its end of stream: the next read reports end of stream (-1), not a timeout.
 */
class TlsHalfCloseTest {
  private static String jarOf(Class<?> c) throws Exception {
    return new File(c.getProtectionDomain().getCodeSource().getLocation().toURI()).getPath();
  }

  @ParameterizedTest
  @CsvSource({"-tls1_3", "-tls1_2"})
  void serverSideReadsThePeersCloseAsEndOfStream(String version) throws Exception {
    try (TlsPeers.Listener l = new TlsPeers.Listener(TlsPeers.serverConfig());
        TlsPeers.Peer peer = TlsPeers.client(l.port(), version, "-verify_quiet");
        TlsPeers.Conn c = l.accept()) {
      byte[] buf = new byte[64];
      peer.send("ping\n");
      assertEquals(5, c.sock.readNative(c.h, buf, 0, buf.length, 10000));
      c.sock.nativeCloseWrite(c.h);
      long start = System.nanoTime();
      int r = c.sock.readNative(c.h, buf, 0, buf.length, 5000);
      long ms = (System.nanoTime() - start) / 1_000_000;
      assertEquals(JniSocketImpl.RESULT_FAIL, r, "after " + ms + " ms; peer said " + peer.output());
    }
  }

  @ParameterizedTest
  @CsvSource({"-tls1_3", "-tls1_2"})
  void clientSideReadsThePeersCloseAsEndOfStream(String version) throws Exception {
    try (TlsPeers.Peer server = TlsPeers.server(version)) {
      int port = TlsPeers.port(server);
      List<String> cmd = new ArrayList<>(ChildJvm.java());
      String cp = jarOf(OpenSSLFactory.class) + File.pathSeparator + jarOf(HalfCloseProbe.class);
      cmd.addAll(List.of("-Djava.library.path=" + System.getProperty("halverin.lib.dir"), "-cp", cp,
          HalfCloseProbe.class.getName(), String.valueOf(port)));
      ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
      pb.environment().put("SSL_CERT_FILE", TlsPeers.pki("root.pem"));
      Process p = pb.start();
      assertTrue(p.waitFor(60, TimeUnit.SECONDS), "probe finished");
      String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
      List<String> lines = out.lines().toList();
      assertTrue(lines.contains("wrote=5"), out);
      assertTrue(lines.contains("end=" + JniSocketImpl.RESULT_FAIL), out + "\npeer: " + server.output());
      assertTrue(server.waitFor("ping", 10000), server.output());
    }
  }
}
