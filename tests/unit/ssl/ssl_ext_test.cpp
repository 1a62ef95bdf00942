// SPDX-License-Identifier: Apache-2.0
// Listener TLS settings beyond the configuration record, against openssl
// s_client: certificates per key type and per host name, reload while
// connections come and go, OCSP stapling, shared ticket keys, TLS 1.3 suites,
// groups and versions, keys from stores and tokens, and the bad input of
// every setter.
// The PKCS#11 test takes back the engine defaults with the deprecated engine calls.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/engine.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's runtime (its header is not installed here).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "com_quendo_vfs_OpenSSLConfigExt.h"
#include "jvm.h"
#include "ssl_ext.h"
#include "tls_fixture.h"

extern "C" {
JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_setSessionCache(JNIEnv*, jclass, jlong, jboolean, jint);
JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_setEngine(JNIEnv*, jclass, jlong, jstring, jstring,
                                                                   jstring);
}

using halverin_test::env;
using halverin_test::take_exception;
using tls_test::Conn;
using tls_test::jstr;
using tls_test::Listener;
using tls_test::Peer;
using tls_test::pki;

namespace {

jlong h(ssl_config_t* c) { return reinterpret_cast<jlong>(c); }

void add_cert(ssl_config_t* c, const char* names, const std::string& cert, const std::string& key,
              const char* ocsp = nullptr) {
  Java_com_quendo_vfs_OpenSSLConfigExt_addCertificate(env(), nullptr, h(c), jstr(names), jstr(cert), jstr(key),
                                                      jstr(pki("inter.pem")), jstr(ocsp));
}

std::string tmp_file(const std::string& name) { return pki("") + name; }

// One handshake of s_client (with `args`) against the listener; returns the
// client's output. The server runs its handshake, then sends a line; once
// the client has shown it (so it has also taken in the session tickets that
// came before), its standard input is closed and it leaves.
std::string handshake(Listener& l, std::vector<std::string> args, std::string* server_subject = nullptr) {
  args.insert(args.end(), {"-CAfile", pki("root.pem")});
  Peer peer(tls_test::s_client(l.port(), args));
  Conn conn;
  if (!l.accept(conn.c)) return "no connection";
  char buf[64];
  // Asking for the client's certificate runs the handshake and nothing else.
  conn->ops->read_client_certificate(conn.c, buf, 0);
  if (server_subject != nullptr && conn->ssl_sock != nullptr) {
    X509* x = SSL_get_certificate(static_cast<SSL*>(conn->ssl_sock));
    char line[256] = "";
    if (x != nullptr) X509_NAME_oneline(X509_get_subject_name(x), line, sizeof(line));
    *server_subject = line;
  }
  char hello[] = "hello from the server\n";
  if (conn->ssl_sock != nullptr && conn->ops->write(conn.c, hello, (int)strlen(hello)) > 0)
    peer.wait_for("hello from the server");
  peer.close_stdin();
  conn->ops->read(conn.c, buf, sizeof(buf), 5000);  // the client's close
  return peer.finish(10000);
}

// A configuration with the renewed certificate (CN=Halverin-Renewed).
ssl_config_t* renewed_config() {
  std::string cert = pki("renewed.pem"), key = pki("renewed.key"), chain = pki("inter.pem");
  tls_test::ConfigArgs a;
  a.cert = cert.c_str();
  a.key = key.c_str();
  a.chain = chain.c_str();
  return tls_test::make_config(a);
}

void release_engine_defaults(ENGINE* e) {
  if (e == nullptr) return;
  ENGINE_unregister_RSA(e);
  ENGINE_unregister_EC(e);
  ENGINE_unregister_DSA(e);
  ENGINE_unregister_DH(e);
  ENGINE_unregister_RAND(e);
  ENGINE_unregister_ciphers(e);
  ENGINE_unregister_digests(e);
  ENGINE_unregister_pkey_meths(e);
  ENGINE_unregister_pkey_asn1_meths(e);
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

X509* read_cert(const std::string& file) {
  FILE* f = fopen(file.c_str(), "r");
  X509* x = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f != nullptr) fclose(f);
  return x;
}

EVP_PKEY* read_key(const std::string& file) {
  FILE* f = fopen(file.c_str(), "r");
  EVP_PKEY* k = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f != nullptr) fclose(f);
  return k;
}

// A DER OCSP response signed by the intermediate: `leaf` is good from
// now + this_s to now + next_s, on the clock the server reads. Written to a
// temporary file first and renamed, so a server never reads half of it.
void write_ocsp(const std::string& out, const std::string& leaf_file, long this_s, long next_s) {
  X509* leaf = read_cert(leaf_file);
  X509* issuer = read_cert(pki("inter.pem"));
  EVP_PKEY* key = read_key(pki("inter.key"));
  ASSERT_TRUE(leaf != nullptr && issuer != nullptr && key != nullptr);
  OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
  OCSP_CERTID* id = OCSP_cert_to_id(nullptr, leaf, issuer);
  time_t now = ssl_ext_now();
  ASN1_GENERALIZEDTIME* this_update = ASN1_GENERALIZEDTIME_adj(nullptr, now, 0, this_s);
  ASN1_GENERALIZEDTIME* next_update = ASN1_GENERALIZEDTIME_adj(nullptr, now, 0, next_s);
  ASSERT_NE(OCSP_basic_add1_status(basic, id, V_OCSP_CERTSTATUS_GOOD, 0, nullptr, this_update, next_update),
            nullptr);
  ASSERT_EQ(OCSP_basic_sign(basic, issuer, key, EVP_sha256(), nullptr, 0), 1);
  OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
  unsigned char* der = nullptr;
  int len = i2d_OCSP_RESPONSE(resp, &der);
  std::string tmp = out + ".new";
  FILE* f = fopen(tmp.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(der, 1, (size_t)len, f);
  fclose(f);
  ASSERT_EQ(rename(tmp.c_str(), out.c_str()), 0);
  OPENSSL_free(der);
  OCSP_RESPONSE_free(resp);
  OCSP_CERTID_free(id);
  OCSP_BASICRESP_free(basic);
  ASN1_GENERALIZEDTIME_free(this_update);
  ASN1_GENERALIZEDTIME_free(next_update);
  X509_free(leaf);
  X509_free(issuer);
  EVP_PKEY_free(key);
}

// The clock of the OCSP staples and the ticket keys, stopped at the time of
// day it was made and moved on only by advance(): what follows the clock
// happens exactly when the test says, however slowly the handshakes run.
class StoppedClock {
 public:
  StoppedClock() {
    now_ = time(nullptr);
    ssl_ext_set_clock(read);
  }
  ~StoppedClock() { ssl_ext_set_clock(nullptr); }
  StoppedClock(const StoppedClock&) = delete;
  StoppedClock& operator=(const StoppedClock&) = delete;
  void advance(time_t seconds) { now_ += seconds; }

 private:
  static time_t read() { return now_.load(); }
  static std::atomic<time_t> now_;
};
std::atomic<time_t> StoppedClock::now_{0};

// Bytes the process holds from malloc: the sanitizer's own count where it
// replaces the allocator.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

void write_file(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

}  // namespace

TEST(SslExt, CertificateByKeyTypeAndByHostName) {
  ssl_config_t* config = tls_test::server_config();  // RSA, CN=localhost
  add_cert(config, nullptr, pki("server-ec.pem"), pki("server-ec.key"));
  add_cert(config, "a.example", pki("site-a.pem"), pki("site-a.key"));
  add_cert(config, "b.example, *.b.example", pki("site-b.pem"), pki("site-b.key"));
  ASSERT_EQ(take_exception(), "");
  Listener l(config);
  ASSERT_EQ(take_exception(), "");
  struct {
    std::vector<std::string> args;
    const char* subject;
    const char* key;
  } cases[] = {
      {{"-servername", "a.example"}, "/CN=a.example", "256 bit"},
      {{"-servername", "A.Example"}, "/CN=a.example", "256 bit"},
      {{"-servername", "b.example"}, "/CN=b.example", "256 bit"},
      {{"-servername", "www.b.example"}, "/CN=b.example", "256 bit"},
      {{"-servername", "x.www.b.example"}, "/CN=localhost", nullptr},  // a wildcard covers one label
      {{"-servername", "unknown.example"}, "/CN=localhost", nullptr},
      {{"-noservername"}, "/CN=localhost", nullptr},
      // The default set holds both key types: the client's signature algorithms choose.
      {{"-noservername", "-sigalgs", "ecdsa_secp256r1_sha256"}, "/CN=localhost", "256 bit"},
      {{"-noservername", "-sigalgs", "rsa_pss_rsae_sha256"}, "/CN=localhost", "2048 bit"},
      {{"-noservername", "-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, "/CN=localhost", "256 bit"},
      {{"-noservername", "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, "/CN=localhost", "2048 bit"},
  };
  for (const auto& t : cases) {
    std::string subject;
    std::string out = handshake(l, t.args, &subject);
    std::string what = t.args[0] + " " + (t.args.size() > 1 ? t.args[1] : "");
    EXPECT_EQ(subject, t.subject) << what << "\n" << out;
    std::string shown = std::string("subject=") + (t.subject + 1);
    shown.replace(shown.find("CN=") + 2, 1, " = ");
    EXPECT_TRUE(contains(out, shown)) << what << "\n" << out;
    EXPECT_TRUE(contains(out, "Verify return code: 0 (ok)")) << what << "\n" << out;
    if (t.key != nullptr) {
      EXPECT_TRUE(contains(out, std::string("Server public key is ") + t.key)) << what << out;
    }
  }
}

TEST(SslExt, ReloadServesNewConnectionsAndKeepsOpenOnes) {
  Listener l(tls_test::server_config());
  ssl_config_t* renewed = renewed_config();
  add_cert(renewed, "a.example", pki("site-a.pem"), pki("site-a.key"));

  // A connection made before the reload, kept open across it.
  Peer early(tls_test::s_client(l.port(), {"-CAfile", pki("root.pem"), "-quiet"}));
  Conn open_conn;
  ASSERT_TRUE(l.accept(open_conn.c));
  early.send("before\n");
  ASSERT_EQ(tls_test::read_n(open_conn.c, 7), "before\n");

  int sets_before = ssl_certs_live_sets();
  Java_com_quendo_vfs_OpenSSLConfigExt_reloadCertificates(env(), nullptr, reinterpret_cast<jlong>(l.ss()),
                                                          h(renewed));
  ASSERT_EQ(take_exception(), "");
  std::string subject;
  handshake(l, {"-noservername"}, &subject);
  EXPECT_EQ(subject, "/CN=Halverin-Renewed");
  handshake(l, {"-servername", "a.example"}, &subject);
  EXPECT_EQ(subject, "/CN=a.example");

  // The old connection still talks, on its old certificate.
  X509* old_leaf = SSL_get_certificate(static_cast<SSL*>(open_conn->ssl_sock));
  char line[256] = "";
  X509_NAME_oneline(X509_get_subject_name(old_leaf), line, sizeof(line));
  EXPECT_STREQ(line, "/CN=localhost");
  early.send("after\n");
  EXPECT_EQ(tls_test::read_n(open_conn.c, 6), "after\n");
  char reply[] = "still here\n";
  EXPECT_EQ(open_conn->ops->write(open_conn.c, reply, (int)strlen(reply)), (int)strlen(reply));
  EXPECT_TRUE(early.wait_for("still here"));

  // A failed reload keeps what the listener serves.
  tls_test::ConfigArgs bad;
  bad.cert = "/nonexistent/cert.pem";
  bad.key = renewed->key_file;
  Java_com_quendo_vfs_OpenSSLConfigExt_reloadCertificates(env(), nullptr, reinterpret_cast<jlong>(l.ss()),
                                                          h(tls_test::make_config(bad)));
  EXPECT_TRUE(contains(take_exception(), "ConfigException: <openssl> can't load certificate '/nonexistent/cert.pem'"));
  handshake(l, {"-noservername"}, &subject);
  EXPECT_EQ(subject, "/CN=Halverin-Renewed");
  EXPECT_EQ(ssl_certs_live_sets(), sets_before + 2);  // the renewed default and a.example
}

// Handshakes from another thread while the main thread reloads: every
// handshake completes on one of the two sets, and once the connections are
// closed only the sets of the last reload are left.
TEST(SslExt, ThousandReloadsUnderLoadLeaveNoSetsBehind) {
  ssl_config_t* first = tls_test::server_config();
  ssl_config_t* second = renewed_config();
  Listener l(first);
  int sets_before = ssl_certs_live_sets();

  std::atomic<bool> stop{false};
  std::atomic<int> handshakes{0}, failures{0};
  std::thread clients([&] {
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    for (int i = 0; i < 400 && !stop.load(); i++) {
      Conn c;
      if (!tls_test::connect_to(c.c, l.port())) {
        failures++;
        continue;
      }
      SSL* ssl = SSL_new(cctx);
      SSL_set_fd(ssl, c->fd);
      char b = 0;
      bool ok = SSL_connect(ssl) == 1 && SSL_write(ssl, "x", 1) == 1 && SSL_read(ssl, &b, 1) == 1 && b == 'y';
      handshakes += ok ? 1 : 0;
      failures += ok ? 0 : 1;
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    SSL_CTX_free(cctx);
  });
  std::thread server([&] {
    JNIEnv* e = env();
    while (!stop.load()) {
      Conn c;
      if (!l.accept(c.c, 200)) continue;
      c->jni_env = e;
      char b;
      if (c->ops->read(c.c, &b, 1, 5000) == 1) c->ops->write(c.c, const_cast<char*>("y"), 1);
      take_exception(e);
    }
  });
  for (int i = 0; i < 1000; i++) {
    Java_com_quendo_vfs_OpenSSLConfigExt_reloadCertificates(env(), nullptr, reinterpret_cast<jlong>(l.ss()),
                                                            h(i % 2 == 0 ? second : first));
    ASSERT_EQ(take_exception(), "");
  }
  clients.join();
  stop = true;
  server.join();
  EXPECT_GT(handshakes.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ssl_certs_live_sets(), sets_before + 1);
}

TEST(SslExt, OcspStapleFollowsTheFile) {
  StoppedClock clock;
  std::string ocsp = tmp_file("staple.der");
  write_ocsp(ocsp, pki("server.pem"), -60, 3);  // good for three seconds
  ssl_config_t* config = tls_test::server_config();
  Java_com_quendo_vfs_OpenSSLConfigExt_setOcspResponse(env(), nullptr, h(config), jstr(ocsp));
  ASSERT_EQ(take_exception(), "");
  std::string ec_ocsp = tmp_file("staple-ec.der");
  write_ocsp(ec_ocsp, pki("server-ec.pem"), -60, 3600);
  add_cert(config, nullptr, pki("server-ec.pem"), pki("server-ec.key"), ec_ocsp.c_str());
  ASSERT_EQ(take_exception(), "");
  Listener l(config);

  std::string out = handshake(l, {"-status", "-sigalgs", "rsa_pss_rsae_sha256"});
  EXPECT_TRUE(contains(out, "OCSP Response Status: successful")) << out;
  EXPECT_TRUE(contains(out, "Cert Status: good")) << out;
  // Each key type staples the response of its own certificate.
  out = handshake(l, {"-status", "-sigalgs", "ecdsa_secp256r1_sha256"});
  EXPECT_TRUE(contains(out, "OCSP Response Status: successful")) << out;

  halverin_test::StderrCapture err;
  clock.advance(4);  // the RSA certificate's response expires
  out = handshake(l, {"-status", "-sigalgs", "rsa_pss_rsae_sha256"});
  EXPECT_TRUE(contains(out, "OCSP response: no response sent")) << out;
  // The file is looked at once a second: a new one is not seen within the
  // same second, and is taken in the next; one for another certificate is
  // not stapled.
  write_ocsp(ocsp, pki("server.pem"), -60, 3600);
  out = handshake(l, {"-status", "-sigalgs", "rsa_pss_rsae_sha256"});
  EXPECT_TRUE(contains(out, "OCSP response: no response sent")) << out;
  write_ocsp(ocsp, pki("server-ec.pem"), -60, 3600);
  clock.advance(1);
  out = handshake(l, {"-status", "-sigalgs", "rsa_pss_rsae_sha256"});
  EXPECT_TRUE(contains(out, "OCSP response: no response sent")) << out;
  write_ocsp(ocsp, pki("server.pem"), -60, 3600);
  clock.advance(1);
  out = handshake(l, {"-status", "-sigalgs", "rsa_pss_rsae_sha256"});
  EXPECT_TRUE(contains(out, "OCSP Response Status: successful")) << out;
  std::string warnings = err.finish();
  EXPECT_TRUE(contains(warnings, "OCSP response '" + ocsp + "' not stapled: it has expired")) << warnings;
  EXPECT_TRUE(contains(warnings, "not stapled: it does not match the certificate")) << warnings;
}

TEST(SslExt, SharedTicketKeysResumeOnAnotherServerUntilTheyExpire) {
  StoppedClock clock;
  std::string secret = tmp_file("tickets.key");
  write_file(secret, std::string(48, 's') + "shared between the servers");
  ssl_config_t* configs[2];
  for (auto& c : configs) {
    c = tls_test::server_config();
    Java_com_quendo_vfs_OpenSSLConfigExt_setTicketKeys(env(), nullptr, h(c), jstr(secret), 1, 1);
    add_cert(c, "a.example", pki("site-a.pem"), pki("site-a.key"));
    ASSERT_EQ(take_exception(), "");
  }
  Listener a(configs[0]), b(configs[1]);
  std::string session = tmp_file("session.pem");
  unlink(session.c_str());
  std::string out = handshake(a, {"-sess_out", session, "-tls1_3"});
  ASSERT_TRUE(contains(out, "New, TLSv1.3")) << out;
  out = handshake(b, {"-sess_in", session, "-tls1_3"});
  EXPECT_TRUE(contains(out, "Reused, TLSv1.3")) << out;
  // The same for a host name served by a set of its own.
  std::string named = tmp_file("session-a.pem");
  unlink(named.c_str());
  out = handshake(a, {"-sess_out", named, "-tls1_3", "-servername", "a.example"});
  ASSERT_TRUE(contains(out, "New, TLSv1.3")) << out;
  out = handshake(b, {"-sess_in", named, "-tls1_3", "-servername", "a.example"});
  EXPECT_TRUE(contains(out, "Reused, TLSv1.3")) << out;
  // Turns of one second, accepted one second longer: a ticket of turn T
  // resumes until T + 2, and no longer.
  clock.advance(1);
  out = handshake(b, {"-sess_in", session, "-tls1_3"});
  EXPECT_TRUE(contains(out, "Reused, TLSv1.3")) << out;
  clock.advance(2);
  out = handshake(b, {"-sess_in", session, "-tls1_3"});
  EXPECT_TRUE(contains(out, "New, TLSv1.3")) << out;

  // A server with another secret resumes nothing of theirs.
  std::string other = tmp_file("other-tickets.key");
  write_file(other, std::string(64, 'o'));
  ssl_config_t* stranger = tls_test::server_config();
  Java_com_quendo_vfs_OpenSSLConfigExt_setTicketKeys(env(), nullptr, h(stranger), jstr(other), 3600, 0);
  Listener c(stranger);
  unlink(session.c_str());
  handshake(a, {"-sess_out", session, "-tls1_2"});
  out = handshake(b, {"-sess_in", session, "-tls1_2"});
  EXPECT_TRUE(contains(out, "Reused, TLSv1.2")) << out;
  out = handshake(c, {"-sess_in", session, "-tls1_2"});
  EXPECT_TRUE(contains(out, "New, TLSv1.2")) << out;
}

TEST(SslExt, TicketSwitches) {
  struct {
    const char* name;
    bool cache;
    bool enabled;
    bool without_cache;
    bool ticket_sent;
  } cases[] = {
      {"as before: tickets without the cache", false, true, true, true},
      {"tickets only with the cache, cache off", false, true, false, false},
      {"tickets only with the cache, cache on", true, true, false, true},
      {"tickets off, cache off", false, false, true, false},
  };
  for (const auto& t : cases) {
    ssl_config_t* config = tls_test::server_config();
    Java_com_quendo_vfs_OpenSSLFactory_setSessionCache(env(), nullptr, h(config), t.cache, 0);
    Java_com_quendo_vfs_OpenSSLConfigExt_setTickets(env(), nullptr, h(config), t.enabled, t.without_cache);
    Listener l(config);
    std::string session = tmp_file("switch-session.pem");
    unlink(session.c_str());
    std::string out = handshake(l, {"-sess_out", session, "-tls1_3"});
    struct stat st;
    bool written = stat(session.c_str(), &st) == 0;
    EXPECT_EQ(written, t.ticket_sent) << t.name << "\n" << out;
    if (written) {
      out = handshake(l, {"-sess_in", session, "-tls1_3"});
      EXPECT_TRUE(contains(out, "Reused, TLSv1.3")) << t.name << "\n" << out;
    }
  }
}

TEST(SslExt, Tls13SuitesGroupsAndVersions) {
  ssl_config_t* config = tls_test::server_config();
  Java_com_quendo_vfs_OpenSSLConfigExt_setCipherSuites(env(), nullptr, h(config),
                                                       jstr("TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"));
  Java_com_quendo_vfs_OpenSSLConfigExt_setGroups(env(), nullptr, h(config), jstr("P-384:P-521"));
  Java_com_quendo_vfs_OpenSSLConfigExt_setVersions(env(), nullptr, h(config), jstr("TLSv1.3"), nullptr);
  ASSERT_EQ(take_exception(), "");
  Listener l(config);
  // s_client offers an X25519 share first; the server asks again for its own first group.
  std::string out = handshake(l, {"-tls1_3"});
  EXPECT_TRUE(contains(out, "Cipher is TLS_CHACHA20_POLY1305_SHA256")) << out;
  EXPECT_TRUE(contains(out, "Server Temp Key: ECDH, secp384r1, 384 bits")) << out;
  out = handshake(l, {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-groups", "X25519:P-521"});
  EXPECT_TRUE(contains(out, "Cipher is TLS_AES_128_GCM_SHA256")) << out;
  EXPECT_TRUE(contains(out, "Server Temp Key: ECDH, secp521r1, 521 bits")) << out;
  out = handshake(l, {"-tls1_3", "-groups", "X25519"});
  EXPECT_TRUE(contains(out, "Cipher is (NONE)")) << out;
  take_exception();
  out = handshake(l, {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"});
  EXPECT_TRUE(contains(out, "Cipher is (NONE)")) << out;
  take_exception();
  out = handshake(l, {"-tls1_2"});
  EXPECT_TRUE(contains(out, "Cipher is (NONE)")) << out;
  take_exception();
}

// A client whose one key share is for a group further down the server's
// list is asked for the most preferred group that it supports.
TEST(SslExt, Tls13KeyShareFollowsTheServersOrder) {
  ssl_config_t* config = tls_test::server_config();
  Java_com_quendo_vfs_OpenSSLConfigExt_setGroups(env(), nullptr, h(config), jstr("X25519:P-256:P-384"));
  ASSERT_EQ(take_exception(), "");
  Listener l(config);
  struct {
    const char* client_groups;  // s_client sends a share for the first only
    const char* temp_key;
  } cases[] = {
      {"P-384:P-521:P-256:X25519", "Server Temp Key: X25519"},
      {"P-384:P-256", "Server Temp Key: ECDH, prime256v1, 256 bits"},
      {"P-384", "Server Temp Key: ECDH, secp384r1, 384 bits"},
      {"X25519:P-384", "Server Temp Key: X25519"},
      {"P-521:P-384", "Server Temp Key: ECDH, secp384r1, 384 bits"},
  };
  for (const auto& t : cases) {
    std::string out = handshake(l, {"-tls1_3", "-groups", t.client_groups});
    EXPECT_TRUE(contains(out, t.temp_key)) << t.client_groups << "\n" << out;
    EXPECT_TRUE(contains(out, "New, TLSv1.3")) << t.client_groups << "\n" << out;
  }
  // TLS 1.2 has no key shares; the server's order picks the curve.
  std::string out = handshake(l, {"-tls1_2", "-groups", "P-384:X25519"});
  EXPECT_TRUE(contains(out, "New, TLSv1.2")) << out;
  // A ticket resumes through the retry, whose new ClientHello carries the PSK again.
  std::string session = tmp_file("groups-session.pem");
  unlink(session.c_str());
  handshake(l, {"-tls1_3", "-groups", "P-384:X25519", "-sess_out", session});
  out = handshake(l, {"-tls1_3", "-groups", "P-384:X25519", "-sess_in", session});
  EXPECT_TRUE(contains(out, "Reused, TLSv1.3")) << out;
  EXPECT_TRUE(contains(out, "Server Temp Key: X25519")) << out;
}

TEST(SslExt, KeyFromStoreUri) {
  std::string cert = pki("server.pem"), chain = pki("inter.pem");
  tls_test::ConfigArgs a;
  a.cert = cert.c_str();
  a.chain = chain.c_str();
  ssl_config_t* config = tls_test::make_config(a);
  std::string uri = "file:" + pki("server-enc.key");
  config->password = strdup("secret");
  Java_com_quendo_vfs_OpenSSLConfigExt_setKeyUri(env(), nullptr, h(config), jstr(uri));
  ASSERT_EQ(take_exception(), "");
  Listener l(config);
  ASSERT_EQ(take_exception(), "");
  std::string out = handshake(l, {"-noservername"});
  EXPECT_TRUE(contains(out, "Verify return code: 0 (ok)")) << out;
}

// The key never leaves a SoftHSM token: the engine path of the
// configuration, through the PKCS#11 engine.
TEST(SslExt, SoftHsmKeyThroughThePkcs11Engine) {
  const char* module = "/usr/lib/softhsm/libsofthsm2.so";
  if (access(module, R_OK) != 0) GTEST_SKIP() << "softhsm2 is not installed";
  std::string dir = tmp_file("softhsm");
  mkdir(dir.c_str(), 0700);
  mkdir((dir + "/tokens").c_str(), 0700);
  write_file(dir + "/softhsm2.conf", "directories.tokendir = " + dir + "/tokens\nobjectstore.backend = file\n");
  setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
  std::string p8 = dir + "/server.p8";
  std::string cmd = "openssl pkcs8 -topk8 -nocrypt -in '" + pki("server.key") + "' -out '" + p8 +
                    "' && softhsm2-util --init-token --free --label halverin --pin 1234 --so-pin 5678 >/dev/null"
                    " && softhsm2-util --import '" + p8 +
                    "' --token halverin --label srv --id 01 --pin 1234 >/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  unlink(p8.c_str());

  std::string cert = pki("server.pem"), chain = pki("inter.pem");
  tls_test::ConfigArgs a;
  a.cert = cert.c_str();
  a.chain = chain.c_str();
  ssl_config_t* config = tls_test::make_config(a);
  std::string commands = std::string("\x01MODULE_PATH\x01") + module + "\x01PIN\x01" + "1234";
  Java_com_quendo_vfs_OpenSSLFactory_setEngine(env(), nullptr, h(config), jstr("pkcs11"), jstr(commands),
                                               jstr("pkcs11:token=halverin;object=srv;type=private"));
  Listener l(config);
  ASSERT_EQ(take_exception(), "");
  ASSERT_NE(l.ss()->context, nullptr);
  std::string out = handshake(l, {"-noservername", "-sigalgs", "rsa_pss_rsae_sha256"});
  EXPECT_TRUE(contains(out, "Verify return code: 0 (ok)")) << out;
  EXPECT_TRUE(contains(out, "Server public key is 2048 bit")) << out;
  // The engine became the default for everything; the tests after this one
  // use keys of their own.
  l.close_socket();
  release_engine_defaults(static_cast<ENGINE*>(l.ss()->engine));
}

// Each setter refuses what it cannot use with a ConfigException naming the
// reason, and the configuration then builds a listener as before.
TEST(SslExt, BadInputIsRefusedAndTheListenerStillWorks) {
  std::string expired = tmp_file("expired.der"), foreign = tmp_file("foreign.der"), short_key = tmp_file("short");
  write_ocsp(expired, pki("server-ec.pem"), -7200, -3600);
  write_ocsp(foreign, pki("site-a.pem"), -60, 3600);
  write_file(short_key, "too short");
  std::string ec = pki("server-ec.pem"), ec_key = pki("server-ec.key"), chain = pki("inter.pem");
  ssl_config_t* config = tls_test::server_config();
  jlong c = h(config);
  JNIEnv* e = env();
  struct {
    const char* name;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"unreadable certificate",
       [&] { add_cert(config, nullptr, "/nonexistent.pem", ec_key); },
       "<openssl> can't load certificate '/nonexistent.pem'"},
      {"mismatched key", [&] { add_cert(config, nullptr, ec, pki("ec.key")); }, "does not match certificate"},
      {"key of another type", [&] { add_cert(config, "x.example", ec, pki("server.key")); },
       "does not match certificate"},
      {"unreadable key", [&] { add_cert(config, nullptr, ec, "/nonexistent.key"); },
       "<openssl> can't load a private key from '/nonexistent.key'"},
      {"expired OCSP response", [&] { add_cert(config, nullptr, ec, ec_key, expired.c_str()); },
       "is not usable: it has expired"},
      {"OCSP response of another certificate", [&] { add_cert(config, nullptr, ec, ec_key, foreign.c_str()); },
       "is not usable: it does not match the certificate"},
      {"unreadable OCSP response",
       [&] { Java_com_quendo_vfs_OpenSSLConfigExt_setOcspResponse(e, nullptr, c, jstr("/nonexistent.der")); },
       "<openssl> can't read OCSP response '/nonexistent.der'"},
      {"unknown group", [&] { Java_com_quendo_vfs_OpenSSLConfigExt_setGroups(e, nullptr, c, jstr("X25519:P-999")); },
       "<openssl> unknown key-exchange group in 'X25519:P-999'"},
      {"unknown suite",
       [&] { Java_com_quendo_vfs_OpenSSLConfigExt_setCipherSuites(e, nullptr, c, jstr("TLS_AES_128_GCM_SHA256:NOPE")); },
       "<openssl> unknown TLS 1.3 cipher suite 'NOPE'"},
      {"unknown version",
       [&] { Java_com_quendo_vfs_OpenSSLConfigExt_setVersions(e, nullptr, c, jstr("TLSv1.2"), jstr("TLSv9")); },
       "<openssl> unknown protocol version 'TLSv9'"},
      {"versions upside down",
       [&] { Java_com_quendo_vfs_OpenSSLConfigExt_setVersions(e, nullptr, c, jstr("TLSv1.3"), jstr("TLSv1.2")); },
       "<openssl> lowest version TLSv1.3 is above highest version TLSv1.2"},
      {"unreadable ticket keys",
       [&] { Java_com_quendo_vfs_OpenSSLConfigExt_setTicketKeys(e, nullptr, c, jstr("/nonexistent"), 60, 60); },
       "<openssl> can't read ticket key file '/nonexistent'"},
      {"short ticket keys",
       [&] { Java_com_quendo_vfs_OpenSSLConfigExt_setTicketKeys(e, nullptr, c, jstr(short_key), 60, 60); },
       "or it holds fewer than 32 bytes"},
      {"ticket rotation of 0",
       [&] { Java_com_quendo_vfs_OpenSSLConfigExt_setTicketKeys(e, nullptr, c, jstr(pki("server.key")), 0, 60); },
       "need a rotation period above 0"},
      {"unknown provider",
       [&] { Java_com_quendo_vfs_OpenSSLConfigExt_loadProvider(e, nullptr, jstr("no-such-provider"), nullptr); },
       "<openssl> can't load provider 'no-such-provider'"},
      {"key URI without a key",
       [&] { Java_com_quendo_vfs_OpenSSLConfigExt_setKeyUri(e, nullptr, c, jstr("file:" + pki("server.pem"))); },
       "<openssl> can't load a private key from 'file:"},
      {"listener without TLS",
       [&] {
         Listener plain(nullptr);
         Java_com_quendo_vfs_OpenSSLConfigExt_reloadCertificates(e, nullptr, reinterpret_cast<jlong>(plain.ss()), c);
       },
       "<openssl> reload needs a listener bound to TLS"},
  };
  for (const auto& t : cases) {
    t.call();
    std::string got = take_exception();
    EXPECT_EQ(got.rfind("com.quendo.config.ConfigException: ", 0), 0u) << t.name << ": " << got;
    EXPECT_TRUE(contains(got, t.message)) << t.name << ": " << got;
  }
  EXPECT_EQ(config->ext->certs, nullptr);
  // Handles of 0 are refused without a word, as everywhere.
  Java_com_quendo_vfs_OpenSSLConfigExt_setGroups(e, nullptr, 0, jstr("X25519"));
  Java_com_quendo_vfs_OpenSSLConfigExt_reloadCertificates(e, nullptr, 0, c);
  EXPECT_EQ(take_exception(), "");
  Listener l(config);
  ASSERT_EQ(take_exception(), "");
  std::string out = handshake(l, {"-servername", "x.example"});
  EXPECT_TRUE(contains(out, "Verify return code: 0 (ok)")) << out;
  EXPECT_TRUE(contains(out, "subject=CN = localhost")) << out;
}

TEST(SslExt, ProviderByNameWithAPropertyQuery) {
  Java_com_quendo_vfs_OpenSSLConfigExt_loadProvider(env(), nullptr, jstr("default"), jstr("provider=default"));
  ASSERT_EQ(take_exception(), "");
  Listener l(tls_test::server_config());
  std::string out = handshake(l, {"-noservername"});
  EXPECT_TRUE(contains(out, "Verify return code: 0 (ok)")) << out;
  Java_com_quendo_vfs_OpenSSLConfigExt_loadProvider(env(), nullptr, jstr("default"), jstr("provider=nowhere"));
  ASSERT_EQ(take_exception(), "");
  EXPECT_EQ(EVP_MD_fetch(nullptr, "SHA256", nullptr), nullptr);  // nothing matches the query now
  Java_com_quendo_vfs_OpenSSLConfigExt_loadProvider(env(), nullptr, jstr("default"), jstr(""));
  ASSERT_EQ(take_exception(), "");
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // an empty query cleared it
  EXPECT_NE(md, nullptr);
  EVP_MD_free(md);
}

// A setting given again lets go of what it replaces: texts are freed at
// once, a record of ticket keys once no context uses it any more. Contexts
// built before keep theirs: a session from the listener still resumes.
TEST(SslExt, ReplacedSettingsAndTicketKeysAreFreed) {
  // Texts near the 1023-byte limit, so that what a leak holds stands well
  // above what OpenSSL's caches move: the same files under long names.
  auto long_name = [](const std::string& name) {
    std::string dir = pki("");
    std::string path = dir;
    while (path.size() + 2 + name.size() < 1000) path += "./";
    return path + name;
  };
  std::string secret = long_name("replaced-tickets.key"), other = long_name("replaced-other.key");
  write_file(secret, std::string(64, 'r'));
  write_file(other, std::string(64, 'q'));
  std::string ocsp = long_name("replaced-staple.der");
  write_ocsp(ocsp, pki("server.pem"), -60, 3600);
  std::string key_uri = "file:" + long_name("server.key");
  std::string suites;
  while (suites.size() < 950) suites += "TLS_AES_128_GCM_SHA256:";
  suites += "TLS_AES_256_GCM_SHA384";
  ssl_config_t* config = tls_test::server_config();
  jlong c = h(config);
  JNIEnv* e = env();
  Java_com_quendo_vfs_OpenSSLConfigExt_setTicketKeys(e, nullptr, c, jstr(secret), 3600, 3600);
  add_cert(config, "a.example", pki("site-a.pem"), pki("site-a.key"));
  ASSERT_EQ(take_exception(), "");
  int live_before = ssl_tickets_live_keys();
  Listener l(config);  // its context and its set share the configuration's record
  std::string session = tmp_file("replaced-session.pem");
  unlink(session.c_str());
  ASSERT_TRUE(contains(handshake(l, {"-sess_out", session, "-tls1_3"}), "New, TLSv1.3"));

  struct {
    std::function<void(const char*)> set;
    const char* values[2];
  } settings[] = {
      {[&](const char* v) { Java_com_quendo_vfs_OpenSSLConfigExt_setCipherSuites(e, nullptr, c, jstr(v)); },
       {suites.c_str(), suites.c_str()}},
      {[&](const char* v) { Java_com_quendo_vfs_OpenSSLConfigExt_setGroups(e, nullptr, c, jstr(v)); },
       {"P-256", "X25519:P-384:P-256"}},
      {[&](const char* v) { Java_com_quendo_vfs_OpenSSLConfigExt_setOcspResponse(e, nullptr, c, jstr(v)); },
       {ocsp.c_str(), ocsp.c_str()}},
      {[&](const char* v) { Java_com_quendo_vfs_OpenSSLConfigExt_setKeyUri(e, nullptr, c, jstr(v)); },
       {key_uri.c_str(), key_uri.c_str()}},
      {[&](const char* v) { Java_com_quendo_vfs_OpenSSLConfigExt_setTicketKeys(e, nullptr, c, jstr(v), 60, 60); },
       {secret.c_str(), other.c_str()}},
  };
  // Each round replaces every setting and clears it; a leak would hold
  // about 1.5 MB of texts and 0.8 MB of ticket records over the rounds.
  auto rounds = [&](int n) {
    for (int i = 0; i < n; i++) {
      e->PushLocalFrame(16);  // the strings of the round go with it
      for (const auto& t : settings) {
        t.set(t.values[0]);
        t.set(t.values[1]);
        t.set(nullptr);
      }
      e->PopLocalFrame(nullptr);
    }
  };
  rounds(20);  // OpenSSL's caches warm up
  ASSERT_EQ(take_exception(), "");
  size_t before = heap_in_use();
  const int kRounds = 200;
  rounds(kRounds);
  size_t after = heap_in_use();
  ASSERT_EQ(take_exception(), "");
  EXPECT_LT(after, before + 512 * 1024) << "bytes held after " << kRounds << " rounds: " << (long)(after - before);
  EXPECT_EQ(config->ext->ciphersuites, nullptr);
  EXPECT_EQ(config->ext->ticket_keys, nullptr);
  // The listener's contexts hold the first record still, the configuration none.
  EXPECT_EQ(ssl_tickets_live_keys(), live_before);
  Java_com_quendo_vfs_OpenSSLConfigExt_setTicketKeys(e, nullptr, c, jstr(other), 60, 60);
  EXPECT_EQ(ssl_tickets_live_keys(), live_before + 1);
  EXPECT_TRUE(contains(handshake(l, {"-sess_in", session, "-tls1_3"}), "Reused, TLSv1.3"));
  EXPECT_TRUE(contains(handshake(l, {"-sess_in", session, "-tls1_3", "-servername", "a.example"}), "Reused, TLSv1.3"));

  // A context that goes takes its reference along: the record goes with the last.
  ssl_config_t* alone = tls_test::server_config();
  Java_com_quendo_vfs_OpenSSLConfigExt_setTicketKeys(e, nullptr, h(alone), jstr(secret), 60, 60);
  int live = ssl_tickets_live_keys();
  SSL_CTX* ctx = ssl_create_context(e, alone, nullptr);
  ASSERT_NE(ctx, nullptr);
  Java_com_quendo_vfs_OpenSSLConfigExt_setTicketKeys(e, nullptr, h(alone), nullptr, 0, 0);
  EXPECT_EQ(ssl_tickets_live_keys(), live);
  SSL_CTX_free(ctx);
  EXPECT_EQ(ssl_tickets_live_keys(), live - 1);
  EXPECT_EQ(take_exception(), "");
}
