// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.testing.ChildJvm;
import java.io.File;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * A client record connected into again after its connection closed (by us, or by the server's
 * close-notify) opens TLS and moves data again, in both TLS libraries; three rounds on one record.
 */
class ClientRecordReuseTest {
  private static final int ROUNDS = 3;

  private static String jarOf(Class<?> c) throws Exception {
    return new File(c.getProtectionDomain().getCodeSource().getLocation().toURI()).getPath();
  }

  @ParameterizedTest
  @CsvSource({"halverinssl_npn, ours", "halverinssl_npn, peer", "halverinssl, ours", "halverinssl, peer"})
  void aClientRecordConnectedIntoAgainOpensTlsAgain(String library, String how) throws Exception {
    try (TlsPeers.Peer server = TlsPeers.server("-rev", "-naccept", String.valueOf(ROUNDS))) {
      int port = TlsPeers.port(server);
      List<String> cmd = new ArrayList<>(ChildJvm.java());
      String cp = jarOf(OpenSSLFactory.class) + File.pathSeparator + jarOf(ClientReuseProbe.class);
      cmd.addAll(List.of("-Xcheck:jni", "-Djava.library.path=" + System.getProperty("halverin.lib.dir"),
          "-Dquendo.ssl.library=" + library, "-cp", cp, ClientReuseProbe.class.getName(), String.valueOf(port),
          String.valueOf(ROUNDS), how));
      ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
      pb.environment().put("SSL_CERT_FILE", TlsPeers.pki("root.pem"));
      Process p = pb.start();
      String out = new String(p.getInputStream().readAllBytes());
      assertTrue(p.waitFor(60, TimeUnit.SECONDS), "probe finished");
      assertEquals(0, p.exitValue(), out);
      List<String> lines = out.lines().filter(l -> l.startsWith("round=")).toList();
      List<String> want = new ArrayList<>();
      for (int r = 0; r < ROUNDS; r++) {
        want.add("round=" + r + " reply=" + r + "gnip end=" + (how.equals("peer") ? "read-1" : "closed"));
      }
      assertEquals(want, lines, out + "\nserver:\n" + server.output());
    }
  }
}
