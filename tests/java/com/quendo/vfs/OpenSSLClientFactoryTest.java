// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.testing.ChildJvm;
import java.io.File;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Outgoing TLS through the socket natives, in a JVM whose OpenSSL trust store is the test root
 * (OpenSSL reads SSL_CERT_FILE from the environment, which a running JVM cannot change).
 */
class OpenSSLClientFactoryTest {
  private static String jarOf(Class<?> c) throws Exception {
    return new File(c.getProtectionDomain().getCodeSource().getLocation().toURI()).getPath();
  }

  @ParameterizedTest
  @CsvSource({
    // server options, server name, client protocols, expected lines
    "-tls1_3 -alpn h2, localhost, 'http/1.1,h2', open=true;secure=true;protocol=h2;wrote=5;read=pong",
    "'-tls1_2 -nextprotoneg spdy/2,spdy/3', localhost, 'spdy/3,spdy/2', open=true;protocol=spdy/3;read=pong",
    "-tls1_3, 127.0.0.1, -, open=true;cipher=TLS_AES_256_GCM_SHA384;protocol=null;read=pong",
    "-tls1_3, example.com, -, open=false;secure=false",
  })
  void openClientThroughTheSocketLayer(String serverArgs, String name, String protos, String expected)
      throws Exception {
    try (TlsPeers.Peer server = TlsPeers.server(serverArgs.split(" "))) {
      int port = TlsPeers.port(server);
      List<String> cmd = new ArrayList<>(ChildJvm.java());
      String cp = jarOf(OpenSSLFactory.class) + File.pathSeparator + jarOf(OpenClientProbe.class);
      cmd.addAll(List.of("-Xcheck:jni", "-Djava.library.path=" + System.getProperty("halverin.lib.dir"), "-cp", cp,
          OpenClientProbe.class.getName(), String.valueOf(port), name, protos));
      ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
      pb.environment().put("SSL_CERT_FILE", TlsPeers.pki("root.pem"));
      Process p = pb.start();
      StringBuilder out = new StringBuilder();
      Thread reader = new Thread(() -> {
        try {
          out.append(new String(p.getInputStream().readAllBytes()));
        } catch (Exception e) {
          // process gone
        }
      });
      reader.start();
      if (expected.contains("read=pong")) {
        assertTrue(server.waitFor("ping", 30000), server.output());
        server.send("pong\n");
      }
      assertTrue(p.waitFor(60, java.util.concurrent.TimeUnit.SECONDS), "probe finished");
      reader.join(10000);
      List<String> lines = out.toString().lines().toList();
      for (String want : expected.split(";")) {
        assertTrue(lines.contains(want), want + " in " + lines);
      }
      assertEquals(0, p.exitValue(), out.toString());
    }
  }
}
