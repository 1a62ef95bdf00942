// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.KeyFactory;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.cert.Certificate;
import java.security.cert.CertificateFactory;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.Base64;
import java.util.concurrent.TimeUnit;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;

/**
 * The server's certificate and key as PEM files: the user's own, or a
 * self-signed pair for localhost made once with the openssl command and kept in
 * a directory the user can look into (and hand to a client as its trust anchor).
 */
final class Certificates {
  final Path certificate;
  final Path key;

  Certificates(Path certificate, Path key) {
    this.certificate = certificate;
    this.key = key;
  }

  /** The pair in {@code dir}, made there first when it does not exist yet. */
  static Certificates selfSigned(Path dir) throws IOException {
    Path cert = dir.resolve("cert.pem");
    Path key = dir.resolve("key.pem");
    if (Files.isRegularFile(cert) && Files.isRegularFile(key)) {
      return new Certificates(cert, key);
    }
    Files.createDirectories(dir);
    Path tmpKey = dir.resolve("key.pem.tmp");
    Path tmpCert = dir.resolve("cert.pem.tmp");
    ProcessBuilder pb = new ProcessBuilder("openssl", "req", "-x509", "-newkey", "rsa:2048",
        "-nodes", "-sha256", "-days", "825", "-subj", "/CN=localhost",
        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
        "-keyout", tmpKey.toString(), "-out", tmpCert.toString());
    pb.redirectErrorStream(true);
    pb.redirectOutput(ProcessBuilder.Redirect.DISCARD);
    Process p = pb.start();
    try {
      if (!p.waitFor(60, TimeUnit.SECONDS) || p.exitValue() != 0) {
        p.destroyForcibly();
        throw new IOException("openssl could not make a certificate in " + dir);
      }
    } catch (InterruptedException e) {
      p.destroyForcibly();
      Thread.currentThread().interrupt();
      throw new IOException("interrupted while making a certificate", e);
    }
    // Key first: a pair is only complete once the certificate exists.
    Files.move(tmpKey, key, java.nio.file.StandardCopyOption.ATOMIC_MOVE);
    Files.move(tmpCert, cert, java.nio.file.StandardCopyOption.ATOMIC_MOVE);
    return new Certificates(cert, key);
  }

  /** An SSLContext for the JDK transport from the same PEM files. */
  SSLContext jdkContext() throws IOException, GeneralSecurityException {
    CertificateFactory cf = CertificateFactory.getInstance("X.509");
    Certificate[] chain;
    try (var in = Files.newInputStream(certificate)) {
      chain = cf.generateCertificates(in).toArray(new Certificate[0]);
    }
    if (chain.length == 0) {
      throw new GeneralSecurityException("no certificate in " + certificate);
    }
    PrivateKey pk = privateKey(Files.readString(key, StandardCharsets.US_ASCII),
        chain[0].getPublicKey().getAlgorithm());
    KeyStore ks = KeyStore.getInstance("PKCS12");
    ks.load(null, null);
    char[] pass = "demo".toCharArray();
    ks.setKeyEntry("server", pk, pass, chain);
    KeyManagerFactory kmf = KeyManagerFactory.getInstance(KeyManagerFactory.getDefaultAlgorithm());
    kmf.init(ks, pass);
    SSLContext ctx = SSLContext.getInstance("TLS");
    ctx.init(kmf.getKeyManagers(), null, null);
    return ctx;
  }

  private static PrivateKey privateKey(String pem, String algorithm)
      throws GeneralSecurityException {
    String begin = "-----BEGIN PRIVATE KEY-----";
    int b = pem.indexOf(begin);
    int e = pem.indexOf("-----END PRIVATE KEY-----");
    if (b < 0 || e < b) {
      throw new GeneralSecurityException("the JDK transport needs an unencrypted PKCS#8 key");
    }
    byte[] der = Base64.getMimeDecoder().decode(pem.substring(b + begin.length(), e));
    return KeyFactory.getInstance(algorithm).generatePrivate(new PKCS8EncodedKeySpec(der));
  }
}
