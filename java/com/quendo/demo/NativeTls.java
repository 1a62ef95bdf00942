// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import com.quendo.jni.JniSocketImpl;
import com.quendo.vfs.OpenSSLConfigExt;
import com.quendo.vfs.OpenSSLFactory;
import java.io.IOException;

/** The TLS library's side of the native transport: one configuration and context for its TLS listeners. */
final class NativeTls {
  static final String TLS12_SUITES = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL";
  static final String TLS13_SUITES = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
  static final String GROUPS = "X25519:P-256:P-384";

  private static boolean systemReady;
  private final long config;
  /** The listener whose context the others share; 0 before the first. */
  private long firstBound;

  NativeTls(Certificates certificates) throws IOException {
    synchronized (NativeTls.class) {
      if (!systemReady) {
        OpenSSLFactory.initSystemNative();
        systemReady = true;
      }
    }
    // Protocol bits 0: SSLv2, SSLv3 and TLS 1.0 off; the newer versions stay on. TLS 1.2 offers
    // forward-secret AEAD suites only (no CBC, whose padding checks leak timing).
    config = OpenSSLFactory.initConfig(certificates.certificate.toString(),
        certificates.key.toString(), null, null, null, null, null, null, TLS12_SUITES, true, false, 0, false);
    if (config == 0) {
      throw new IOException("the TLS library refused the configuration");
    }
    try {
      OpenSSLConfigExt.setVersions(config, "TLSv1.2", null);
      OpenSSLConfigExt.setCipherSuites(config, TLS13_SUITES);
      OpenSSLConfigExt.setGroups(config, GROUPS);
    } catch (RuntimeException e) {
      throw new IOException("TLS set-up: " + e.getMessage(), e);
    }
    OpenSSLFactory.setSessionCache(config, true, 300);
    OpenSSLFactory.setNextProtocols(config, OpenSSLFactory.wireProtocols("http/1.1"));
  }

  /**
   * Attaches the configuration to a listening socket; a bad certificate or key fails here. The
   * first listener's context serves every later one, so that they share one session cache and
   * one set of ticket keys: a session made through one listener resumes through any.
   */
  void bind(long ss) throws IOException {
    try {
      if (firstBound == 0) {
        OpenSSLFactory.nativeInit(ss, config);
        firstBound = ss;
      } else {
        OpenSSLFactory.nativeInitShared(ss, firstBound);
      }
    } catch (RuntimeException e) {
      throw new IOException("TLS set-up: " + e.getMessage(), e);
    }
  }

  /** Switches an accepted connection to TLS; the handshake runs on its first read. */
  boolean open(long conn) {
    try {
      return OpenSSLFactory.open(conn, config) != 0;
    } catch (RuntimeException e) {
      return false;
    }
  }

  /** Protocol version, cipher, key bits and negotiated protocol of a connection after its handshake. */
  static String summary(JniSocketImpl sock, long conn) {
    String cipher = sock.getCipher(conn);
    String alpn = sock.getInfoString(conn, "negotiated-protocol");
    return versionOf(cipher) + " " + cipher + " (" + sock.getCipherBits(conn) + " bits) alpn="
        + (alpn == null ? "none" : alpn);
  }

  /**
   * The protocol version a cipher name implies: only TLS 1.3 suites are named TLS_*, and the
   * system OpenSSL negotiates nothing older than TLS 1.2.
   */
  static String versionOf(String cipher) {
    if (cipher == null) {
      return "unknown";
    }
    return cipher.startsWith("TLS_") ? "TLSv1.3" : "TLSv1.2";
  }
}
