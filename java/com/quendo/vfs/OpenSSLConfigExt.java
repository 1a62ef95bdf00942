// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import com.quendo.natives.Libraries;

/**
 * TLS settings of a configuration made by {@link OpenSSLFactory#initConfig} beyond its own setters:
 * more certificates per listener (RSA and ECDSA side by side, and per host name), OCSP stapling,
 * certificate reload without restart, session-ticket keys shared between servers, TLS 1.3 suites,
 * key-exchange groups and version bounds, and OpenSSL 3 providers.
 *
 * <p>Unlike the setters of {@link OpenSSLFactory}, these check what they are given at once and
 * throw {@link com.quendo.config.ConfigException} with the reason; a failed call leaves the
 * configuration (and any listener built from it) as it was. Settings reach a listener when its
 * context is built by {@link OpenSSLFactory#nativeInit}; certificates also through {@link
 * #reloadCertificates}.
 */
public final class OpenSSLConfigExt {
  static {
    Libraries.loadSsl();
  }

  private OpenSSLConfigExt() {}

  /**
   * Adds a certificate and its key. Without host names (null or empty) it joins the listener's
   * default set beside the configuration's own certificate, so one listener can hold an RSA and an
   * ECDSA pair and OpenSSL picks what the client supports. With host names (separated by commas or
   * spaces; "*.example.com" matches one label) it joins the set served to clients asking for one
   * of those names by SNI; a name no set lists gets the default set. {@code key} is a PEM file
   * (encrypted with the configuration's password if any) or an OpenSSL store URI. {@code chainFile}
   * and {@code ocspFile} (a DER OCSP response to staple) may be null.
   */
  public static native void addCertificate(
      long config, String hostNames, String certificateFile, String key, String chainFile, String ocspFile);

  /** Staples the DER OCSP response in {@code ocspFile} for the configuration's own certificate. */
  public static native void setOcspResponse(long config, String ocspFile);

  /**
   * Loads the configuration's own private key from an OpenSSL store URI (for example a key held
   * by a provider) instead of its key file.
   */
  public static native void setKeyUri(long config, String uri);

  /**
   * Replaces the certificates of a listening socket bound by {@link OpenSSLFactory#nativeInit} with
   * those of {@code config} (its own certificate, key, chain and OCSP response, and what {@link
   * #addCertificate} added to it). Handshakes that start afterwards use the new set; connections
   * already open keep theirs. Other settings of the listener stay. On failure the old set stays.
   */
  public static native void reloadCertificates(long serverSocket, long config);

  /**
   * Session-ticket keys derived from the secret in {@code keyFile} (at least 32 bytes; servers that
   * share the file resume each other's sessions). A new key encrypts tickets every {@code
   * rotateSeconds}; a key stays accepted for {@code lifetimeSeconds} after its turn ended. The file
   * is read again when it changes.
   */
  public static native void setTicketKeys(long config, String keyFile, int rotateSeconds, int lifetimeSeconds);

  /**
   * Session tickets on or off; {@code resumeWithoutCache} false makes a listener whose session
   * cache is off issue no tickets either, so nothing resumes.
   */
  public static native void setTickets(long config, boolean enabled, boolean resumeWithoutCache);

  /** TLS 1.3 cipher suites, colon separated (the cipher string governs TLS 1.2 and older). */
  public static native void setCipherSuites(long config, String suites);

  /**
   * Key-exchange groups in order of preference, colon separated ("X25519:P-256"). A TLS 1.3
   * client whose key share is for a group further down the list is asked (a HelloRetryRequest)
   * for the first listed group it supports.
   */
  public static native void setGroups(long config, String groups);

  /**
   * Lowest and highest protocol version ("TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"; null for no
   * bound), beside the protocol bits of {@link OpenSSLFactory#initConfig}.
   */
  public static native void setVersions(long config, String min, String max);

  /**
   * Loads an OpenSSL 3 provider by name for the whole process; a property query becomes the
   * default one for algorithm fetches, for example "provider=default" (null keeps the query in
   * force, an empty one clears it).
   */
  public static native void loadProvider(String name, String propertyQuery);
}
