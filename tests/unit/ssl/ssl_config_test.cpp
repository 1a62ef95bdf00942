// SPDX-License-Identifier: Apache-2.0
#define OPENSSL_SUPPRESS_DEPRECATED 1  // the temporary RSA keys are of the old key type
// The TLS configuration record and its setters, and the contexts built from it
// (every refusal with its ConfigException message).
#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <string>

#include "jvm.h"
#include "tls_fixture.h"

extern "C" {
JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_setVerify(JNIEnv*, jclass, jlong, jstring, jint);
JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_setSessionCache(JNIEnv*, jclass, jlong, jboolean, jint);
// The three texts are the engine's name, its encoded command list and the name of its key, in that
// order.
JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_setEngine(JNIEnv*, jclass, jlong, jstring, jstring,
                                                                   jstring);
JNIEXPORT jboolean JNICALL Java_com_quendo_vfs_OpenSSLFactory_setNextProtocols(JNIEnv*, jclass, jlong, jstring);
// The first handle is the listener record, the second the configuration.
JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_nativeInit(JNIEnv*, jclass, jlong, jlong);
}

using halverin_test::env;
using halverin_test::take_exception;
using tls_test::ConfigArgs;
using tls_test::jstr;
using tls_test::make_config;
using tls_test::pki;

namespace {

jlong h(ssl_config_t* c) { return reinterpret_cast<jlong>(c); }

void set_verify(ssl_config_t* c, const char* word, int depth) {
  Java_com_quendo_vfs_OpenSSLFactory_setVerify(env(), nullptr, h(c), jstr(word), depth);
}

// Builds a context for `config` on a fresh listener record without a socket;
// returns the exception raised ("" for none) and the context through `ctx`.
std::string build(ssl_config_t* config, SSL_CTX** ctx = nullptr, std::string* err = nullptr) {
  // Zeroed memory leaves context null, and nativeInit builds only when there is none yet. The
  // descriptor is set to -1 because 0 would be a real one.
  server_socket_t* ss = static_cast<server_socket_t*>(calloc(1, sizeof(server_socket_t)));
  ss->fd = -1;
  // Capturing starts before the build and ends right after it, so output of the checks below does
  // not mix with what the library printed.
  halverin_test::StderrCapture capture;
  Java_com_quendo_vfs_OpenSSLFactory_nativeInit(env(), nullptr, reinterpret_cast<jlong>(ss), h(config));
  std::string printed = capture.finish();
  if (err != nullptr) *err = printed;
  if (ctx != nullptr) *ctx = static_cast<SSL_CTX*>(ss->context);
  // The listener refers to the configuration even when the build was refused.
  EXPECT_EQ(ss->ssl_config, config);
  std::string ex = take_exception();
  // Only the listener record is released. The context was copied out before and stays valid for
  // the caller.
  free(ss);
  return ex;
}

}  // namespace

// Builds three records: one with flags but no texts, one with empty texts, and one with ordinary
// texts.
TEST(SslConfig, InitConfigStoresTextsFlagsAndBooleans) {
  ConfigArgs none;
  none.protocol = 0x6;
  none.honor = true;
  none.unclean = true;
  ssl_config_t* c = make_config(none);
  ASSERT_NE(c, nullptr);
  // A text that was not given is stored as null, which is how the build later tells an absent
  // setting from an empty one.
  for (char* text : {c->certificate_file, c->key_file, c->password, c->certificate_chain_file,
                     c->ca_certificate_path, c->ca_certificate_file, c->ca_revocation_path, c->ca_revocation_file,
                     c->cipher_suite, c->engine, c->engine_commands, c->engine_key, c->next_protos})
    EXPECT_EQ(text, nullptr);
  EXPECT_EQ(c->alg_flags, 0x6);
  EXPECT_EQ(c->is_honor_cipher_order, 1);
  EXPECT_EQ(c->is_compression, 0);
  EXPECT_EQ(c->unclean_shutdown, 1);
  EXPECT_EQ(c->verify_client, 0);
  EXPECT_EQ(c->enable_session_cache, 0);

  // Empty certificate, key and password mean unset; the other texts keep an empty string.
  ConfigArgs empty;
  empty.cert = empty.key = empty.password = "";
  empty.chain = empty.cipher = empty.ca_file = "";
  c = make_config(empty);
  EXPECT_EQ(c->certificate_file, nullptr);
  EXPECT_EQ(c->key_file, nullptr);
  EXPECT_EQ(c->password, nullptr);
  // The kept empty string matters later: building with an empty cipher suite is refused with a
  // message, while a null one is accepted.
  ASSERT_NE(c->cipher_suite, nullptr);
  EXPECT_STREQ(c->cipher_suite, "");
  EXPECT_STREQ(c->certificate_chain_file, "");
  EXPECT_STREQ(c->ca_certificate_file, "");

  ConfigArgs full;
  full.cert = "/a/cert.pem";
  full.key = "/a/key.pem";
  full.password = "pw";
  full.cipher = "HIGH";
  full.crl_file = "/a/crl.pem";
  c = make_config(full);
  EXPECT_STREQ(c->certificate_file, "/a/cert.pem");
  EXPECT_STREQ(c->key_file, "/a/key.pem");
  EXPECT_STREQ(c->password, "pw");
  EXPECT_STREQ(c->cipher_suite, "HIGH");
  EXPECT_STREQ(c->ca_revocation_file, "/a/crl.pem");
  EXPECT_EQ(take_exception(), "");
}

// A text of 5000 bytes is stored as its first 1023 plus a terminator. The three fields checked
// share this limit.
TEST(SslConfig, LongTextsAreCutAt1023Bytes) {
  std::string long_text(5000, 'x');
  ConfigArgs a;
  a.cert = long_text.c_str();
  a.cipher = long_text.c_str();
  a.password = long_text.c_str();
  ssl_config_t* c = make_config(a);
  EXPECT_EQ(strlen(c->certificate_file), 1023u);
  EXPECT_EQ(strlen(c->cipher_suite), 1023u);
  EXPECT_EQ(strlen(c->password), 1023u);
}

TEST(SslConfig, SetVerifyWordsAndDepth) {
  struct {
    const char* word;
    // Set before the call so that a word without effect shows: Require starts at 2 and stays 2,
    // because matching is case-sensitive. The known words start at 0 and move to 1, 2 or 3.
    int before;
    int after;
  } cases[] = {
      {"optional_no_ca", 0, 1}, {"optional-no-ca", 0, 1}, {"optional", 0, 2}, {"require", 0, 3},
      {"Require", 2, 2},        {"none", 3, 3},           {"", 1, 1},
  };
  for (const auto& t : cases) {
    ssl_config_t* c = make_config(ConfigArgs());
    c->verify_client = t.before;
    set_verify(c, t.word, 4);
    EXPECT_EQ(c->verify_client, t.after) << t.word;
    EXPECT_EQ(c->verify_depth, 4) << t.word;
  }
  ssl_config_t* c = make_config(ConfigArgs());
  // First sets mode 3 and depth 1. The null word that follows leaves the mode alone but still
  // moves the depth to 3, so the two arguments act independently.
  set_verify(c, "require", 1);
  set_verify(c, nullptr, 3);
  EXPECT_EQ(c->verify_client, 3);
  EXPECT_EQ(c->verify_depth, 3);
  // A zero handle is ignored without an exception.
  Java_com_quendo_vfs_OpenSSLFactory_setVerify(env(), nullptr, 0, jstr("require"), 3);
  EXPECT_EQ(take_exception(), "");
}

TEST(SslConfig, SessionCacheEngineAndNextProtocolSetters) {
  ssl_config_t* c = make_config(ConfigArgs());
  Java_com_quendo_vfs_OpenSSLFactory_setSessionCache(env(), nullptr, h(c), true, 0);
  EXPECT_EQ(c->enable_session_cache, 1);
  EXPECT_EQ(c->session_cache_timeout, 0);
  // The timeout is stored even while the cache is turned off, so neither value depends on the
  // other.
  Java_com_quendo_vfs_OpenSSLFactory_setSessionCache(env(), nullptr, h(c), false, 300);
  EXPECT_EQ(c->enable_session_cache, 0);
  EXPECT_EQ(c->session_cache_timeout, 300);

  // A null among the three texts leaves its field null and does not stop the others from being
  // stored.
  Java_com_quendo_vfs_OpenSSLFactory_setEngine(env(), nullptr, h(c), jstr("dynamic"), nullptr, jstr("key-1"));
  EXPECT_STREQ(c->engine, "dynamic");
  EXPECT_EQ(c->engine_commands, nullptr);
  EXPECT_STREQ(c->engine_key, "key-1");

  EXPECT_FALSE(Java_com_quendo_vfs_OpenSSLFactory_setNextProtocols(env(), nullptr, h(c), nullptr));
  EXPECT_EQ(c->next_protos, nullptr);
  EXPECT_TRUE(Java_com_quendo_vfs_OpenSSLFactory_setNextProtocols(env(), nullptr, h(c), jstr("\x06spdy/3")));
  EXPECT_STREQ(c->next_protos, "\x06spdy/3");
  // A null list is turned down with false and does not erase the list set before it.
  EXPECT_FALSE(Java_com_quendo_vfs_OpenSSLFactory_setNextProtocols(env(), nullptr, h(c), nullptr));
  EXPECT_STREQ(c->next_protos, "\x06spdy/3");
  // These three setters also accept a zero handle quietly; setNextProtocols reports it by
  // returning false.
  EXPECT_FALSE(Java_com_quendo_vfs_OpenSSLFactory_setNextProtocols(env(), nullptr, 0, jstr("\x02h2")));
  Java_com_quendo_vfs_OpenSSLFactory_setSessionCache(env(), nullptr, 0, true, 1);
  Java_com_quendo_vfs_OpenSSLFactory_setEngine(env(), nullptr, 0, jstr("x"), nullptr, nullptr);
  EXPECT_EQ(take_exception(), "");
}

TEST(SslContext, RefusalsNameWhatIsWrong) {
  std::string cert = pki("server.pem"), key = pki("server.key"), enc = pki("server-enc.key"), ec = pki("ec.key");
  std::string missing = pki("missing.pem"), root = pki("root.pem"), chain = pki("inter.pem");
  std::string cadir = pki("cadir");
  struct Case {
    const char* name;
    ConfigArgs args;
    std::string expected;  // "" for a successful build
  };
  // Starts from a matching certificate and key and applies one edit, so a refusal can come only
  // from what the case changed. The edits store c_str() pointers, so the strings above must live
  // as long as the cases.
  auto with = [&](auto edit) {
    ConfigArgs a;
    a.cert = cert.c_str();
    a.key = key.c_str();
    edit(a);
    return a;
  };
  // Exceptions are compared as class name, colon and message, so a wrong class fails as well as a
  // wrong text.
  const std::string ce = "com.quendo.config.ConfigException: ";
  // A missing key file, a missing password and a wrong one share a single message. The key of
  // another type does load, so that case gets as far as the comparison with the certificate.
  // Success is an empty expectation, which also decides below whether a context must exist.
  Case cases[] = {
      {"good", with([](ConfigArgs&) {}), ""},
      {"no key, no engine", with([](ConfigArgs& a) { a.key = nullptr; }),
       ce + "certificate-key-field is required for <openssl>."},
      {"missing key file", with([&](ConfigArgs& a) { a.key = missing.c_str(); }),
       ce + "OpenSSL can't open key file '" + missing + "' or the password does not match."},
      {"encrypted key, no password", with([&](ConfigArgs& a) { a.key = enc.c_str(); }),
       ce + "OpenSSL can't open key file '" + enc + "' or the password does not match."},
      {"encrypted key, wrong password", with([&](ConfigArgs& a) { a.key = enc.c_str(); a.password = "wrong"; }),
       ce + "OpenSSL can't open key file '" + enc + "' or the password does not match."},
      {"encrypted key, right password", with([&](ConfigArgs& a) { a.key = enc.c_str(); a.password = "secret"; }),
       ""},
      {"key of another type", with([&](ConfigArgs& a) { a.key = ec.c_str(); }),
       ce + "The certificate's private key does not match the public key in '" + cert +
           "'.  Check the certificate and certificate-key files for consistency."},
      {"missing certificate", with([&](ConfigArgs& a) { a.cert = missing.c_str(); }),
       ce + "OpenSSL can't open certificate-file '" + missing + "'"},
      {"missing chain", with([&](ConfigArgs& a) { a.chain = missing.c_str(); }),
       ce + "OpenSSL can't open certificate-chain-file '" + missing + "'"},
      {"good chain", with([&](ConfigArgs& a) { a.chain = chain.c_str(); }), ""},
      {"missing CA file", with([&](ConfigArgs& a) { a.ca_file = missing.c_str(); }),
       ce + "OpenSSL can't find CA certificates for client authentication in '" + missing + "'"},
      {"CA path only", with([&](ConfigArgs& a) { a.ca_path = cadir.c_str(); }), ""},
      {"bad cipher suite", with([](ConfigArgs& a) { a.cipher = "NO-SUCH-CIPHER"; }),
       ce + "OpenSSL can't set the cipher-suite 'NO-SUCH-CIPHER'"},
      {"empty cipher suite", with([](ConfigArgs& a) { a.cipher = ""; }), ce + "OpenSSL can't set the cipher-suite ''"},
      {"missing revocation file", with([&](ConfigArgs& a) { a.crl_file = missing.c_str(); }),
       ce + "Can't find CA revocation list for CRL management.\n"},
  };
  for (const Case& t : cases) {
    // Reset for each case, so a context from an earlier success cannot be taken for one of this
    // case.
    SSL_CTX* ctx = nullptr;
    std::string ex = build(make_config(t.args), &ctx);
    EXPECT_EQ(ex, t.expected) << t.name;
    // A refused configuration leaves the listener without a context.
    EXPECT_EQ(ctx != nullptr, t.expected.empty()) << t.name;
  }
}

// A CA directory is searched by OpenSSL while it verifies, but its certificates are not listed to
// clients. The first build therefore has 0 names; adding the CA file with its one certificate to
// the same arguments makes it 1.
TEST(SslContext, CaPathWithoutFileSendsNoCaNames) {
  std::string cert = pki("server.pem"), key = pki("server.key"), cadir = pki("cadir"), root = pki("root.pem");
  ConfigArgs a;
  a.cert = cert.c_str();
  a.key = key.c_str();
  a.ca_path = cadir.c_str();
  SSL_CTX* ctx = nullptr;
  ASSERT_EQ(build(make_config(a), &ctx), "");
  EXPECT_EQ(sk_X509_NAME_num(SSL_CTX_get_client_CA_list(ctx)), 0);
  a.ca_file = root.c_str();
  ASSERT_EQ(build(make_config(a), &ctx), "");
  EXPECT_EQ(sk_X509_NAME_num(SSL_CTX_get_client_CA_list(ctx)), 1);
}

TEST(SslContext, OptionsFollowTheConfiguration) {
  struct {
    // A cleared bit switches a version off: 0x4 stands for TLSv1 and 0x2 for SSLv3. The value 0x3
    // thus disables TLSv1 and leaves SSLv3 enabled, 0x7 leaves both enabled and 0x0 disables both.
    int protocol;
    bool honor;
    bool compression;
    bool cache;
  } cases[] = {{0x7, false, false, false}, {0x3, true, true, true}, {0x0, false, false, true}};
  for (const auto& t : cases) {
    ssl_config_t* c = tls_test::server_config();
    // The fields are written directly, so this test depends on the build alone and not on the
    // setters.
    c->alg_flags = t.protocol;
    c->is_honor_cipher_order = t.honor;
    c->is_compression = t.compression;
    c->enable_session_cache = t.cache;
    c->session_cache_timeout = t.cache ? 77 : 0;
    SSL_CTX* ctx = nullptr;
    ASSERT_EQ(build(c, &ctx), "");
    uint64_t o = SSL_CTX_get_options(ctx);
    EXPECT_EQ((o & SSL_OP_NO_TLSv1) != 0, !(t.protocol & 0x4));
    EXPECT_EQ((o & SSL_OP_NO_SSLv3) != 0, !(t.protocol & 0x2));
    EXPECT_EQ((o & SSL_OP_CIPHER_SERVER_PREFERENCE) != 0, t.honor);
    // Compression is opt-in: the option that forbids it is set unless the configuration asks for
    // it.
    EXPECT_EQ((o & SSL_OP_NO_COMPRESSION) != 0, !t.compression);
    // Expected whatever the configuration says, so it is compared with a constant and not with a
    // field of the case.
    EXPECT_NE(o & SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION, 0u);
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), t.cache ? SSL_SESS_CACHE_SERVER : SSL_SESS_CACHE_OFF);
    if (t.cache) {
      EXPECT_EQ(SSL_CTX_get_timeout(ctx), 77);
    }
  }
  // A cache timeout of 0 keeps OpenSSL's default lifetime.
  ssl_config_t* c = tls_test::server_config();
  c->enable_session_cache = 1;
  SSL_CTX* ctx = nullptr;
  ASSERT_EQ(build(c, &ctx), "");
  // A bare context supplies the default lifetime, so the test does not hard-code a number that
  // belongs to the library.
  SSL_CTX* plain = SSL_CTX_new(TLS_server_method());
  EXPECT_EQ(SSL_CTX_get_timeout(ctx), SSL_CTX_get_timeout(plain));
  SSL_CTX_free(plain);
}

TEST(SslContext, EngineFailures) {
  std::string cert = pki("server.pem"), key = pki("server.key");
  const std::string ce = "com.quendo.config.ConfigException: ";
  // A short valid command comes first, then a name of 300 bytes, so the walk has to get past one
  // good item before it meets the refused one.
  const std::string overlong = "\x01NO_VCHECK\x01" "1\x01" + std::string(300, 'A') + "\x01x";
  // The value of 256 bytes is one over the limit, and the command after it does not exist. If the
  // walk went on, the engine would complain about an invalid command name and give the mistake
  // away.
  const std::string overlong_value = "\x01ID\x01" + std::string(256, 'v') + "\x01NO_SUCH_COMMAND\x01x";
  // The same list with one byte less in the value. Here the walk must go on, so the invalid
  // command name is the expected complaint.
  const std::string longest_value = "\x01ID\x01" + std::string(255, 'v') + "\x01NO_SUCH_COMMAND\x01x";
  struct {
    const char* name;
    const char* engine;
    const char* commands;
    bool with_key;
    std::string exception_has;
    std::string stderr_has;
  } cases[] = {
      // The engine's exception stays the one Java sees; the missing key goes to standard error.
      {"unknown engine, no key", "no-such-engine", nullptr, false,
       ce + "<openssl> ENGINE_by_id cannot load engine no-such-engine",
       "OpenSSL can't open a private key.  Check the engine and key-name files for consistency."},
      // A failed engine still leaves a context built from the key file.
      {"unknown engine, key file", "no-such-engine", nullptr, true,
       ce + "<openssl> ENGINE_by_id cannot load engine no-such-engine", ""},
      {"failing command", "dynamic", "\x01NO_SUCH_COMMAND\x01value", true, "invalid cmd name", ""},
      // An item over 255 bytes is refused by name, never cut, and the
      // command after it is not taken for one of its own.
      {"overlong second name", "dynamic", overlong.c_str(), true,
       ce + "<openssl> engine command name " + std::string(64, 'A') + "... is 300 bytes long, over the limit of 255", ""},
      {"overlong value", "dynamic", overlong_value.c_str(), true,
       ce + "<openssl> the value of engine command ID is 256 bytes long, over the limit of 255", ""},
      // 255 bytes are handed over whole: the command runs, and what fails is
      // the next one.
      {"value of 255 bytes", "dynamic", longest_value.c_str(), true, "invalid cmd name", ""},
      {"builtin means none", "builtin", nullptr, true, "", ""},
  };
  for (const auto& t : cases) {
    ConfigArgs a;
    a.cert = cert.c_str();
    a.key = t.with_key ? key.c_str() : nullptr;
    ssl_config_t* c = make_config(a);
    Java_com_quendo_vfs_OpenSSLFactory_setEngine(env(), nullptr, h(c), jstr(t.engine), jstr(t.commands), nullptr);
    SSL_CTX* ctx = nullptr;
    std::string printed;
    std::string ex = build(c, &ctx, &printed);
    // An empty expectation means no exception at all. It needs its own branch, since searching for
    // an empty text would succeed in any message.
    if (t.exception_has.empty()) {
      EXPECT_EQ(ex, "") << t.name;
    } else {
      EXPECT_NE(ex.find(t.exception_has), std::string::npos) << t.name << ": " << ex;
    }
    // rfind with position 0 tests for a prefix, so this picks the cases whose names begin with
    // "overlong"; renaming them would silently drop the check.
    if (std::string(t.name).rfind("overlong", 0) == 0) {
      EXPECT_EQ(ex.find("invalid cmd name"), std::string::npos) << ex;
    }
    if (!t.stderr_has.empty()) {
      EXPECT_NE(printed.find(t.stderr_has), std::string::npos) << t.name << ": " << printed;
    }
    // The context does not depend on the engine when the key comes from a file.
    if (t.with_key) {
      EXPECT_NE(ctx, nullptr) << t.name;
    }
  }
}

TEST(SslContext, NativeInitChecksHandlesAndBuildsOnce) {
  // The configuration handle 1 is no usable address, so the listener has to be checked first and
  // the call refused before the configuration is read.
  Java_com_quendo_vfs_OpenSSLFactory_nativeInit(env(), nullptr, 0, 1);
  EXPECT_EQ(take_exception(), "java.lang.IllegalStateException: server socket must have valid values.");
  // Zeroed, so it starts without a context and the first valid call below has to build one.
  server_socket_t ss = {};
  ss.fd = -1;
  Java_com_quendo_vfs_OpenSSLFactory_nativeInit(env(), nullptr, reinterpret_cast<jlong>(&ss), 0);
  EXPECT_EQ(take_exception(), "java.lang.IllegalStateException: config must have valid values.");

  ssl_config_t* first = tls_test::server_config();
  ssl_config_t* second = tls_test::server_config();
  // Set to 1 before both valid calls: the build clears it, and so does the second call, which only
  // finds an existing context.
  ss.tcp_cork = 1;
  Java_com_quendo_vfs_OpenSSLFactory_nativeInit(env(), nullptr, reinterpret_cast<jlong>(&ss), h(first));
  void* ctx = ss.context;
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ss.tcp_cork, 0);
  ss.tcp_cork = 1;
  Java_com_quendo_vfs_OpenSSLFactory_nativeInit(env(), nullptr, reinterpret_cast<jlong>(&ss), h(second));
  // The second call replaces the configuration but keeps the context, so settings in the second
  // record do not reach a context that was already built.
  EXPECT_EQ(ss.ssl_config, second);
  EXPECT_EQ(ss.context, ctx);
  EXPECT_EQ(ss.tcp_cork, 0);
  EXPECT_EQ(ss.engine, nullptr);
  EXPECT_EQ(take_exception(), "");
  // The temporary RSA keys exist once a context was built.
  ASSERT_NE(g_rsa_512, nullptr);
  ASSERT_NE(g_rsa_1024, nullptr);
  EXPECT_EQ(RSA_bits(g_rsa_512), 512);
  EXPECT_EQ(RSA_bits(g_rsa_1024), 1024);
  // The 512-bit key is handed out only when the second argument is 1 and the length is 512.
  // Changing either one gives the 1024-bit key. The null connection shows that the choice rests on
  // the other two arguments.
  EXPECT_EQ(ssl_get_temporary_RSA_key(nullptr, 1, 512), g_rsa_512);
  EXPECT_EQ(ssl_get_temporary_RSA_key(nullptr, 0, 512), g_rsa_1024);
  EXPECT_EQ(ssl_get_temporary_RSA_key(nullptr, 1, 1024), g_rsa_1024);
}

// An engine whose RSA method makes no keys, as a hardware module that keeps
// key generation to itself does (and as a FIPS build refuses keys under 2048
// bits). Named by the configuration, it becomes OpenSSL's default RSA
// method, and the temporary keys cannot be made: the context is built all
// the same, since no handshake of OpenSSL 3 would use them, and the next
// build without the engine makes them.
TEST(SslContext, TemporaryKeysThatCannotBeMadeRefuseNoContext) {
  // Starting from a copy of the default method leaves the other RSA operations working; only key
  // generation is replaced, by a function that returns 0 for failure.
  RSA_METHOD* method = RSA_meth_dup(RSA_get_default_method());
  RSA_meth_set_keygen(method, [](RSA*, int, BIGNUM*, BN_GENCB*) { return 0; });
  ENGINE* refusing = ENGINE_new();
  // ENGINE_add accepts only an engine with an id and a name, so it comes last in the chain. From
  // then on the engine can be found by its id, which is how the configuration names it.
  ASSERT_TRUE(ENGINE_set_id(refusing, "halverin-no-rsa-keys") && ENGINE_set_name(refusing, "makes no RSA keys") &&
              ENGINE_set_RSA(refusing, method) && ENGINE_add(refusing));
  // Keys from earlier builds are put aside and the globals cleared. Otherwise the null checks
  // after the build would look at old keys.
  RSA* kept[] = {g_rsa_512, g_rsa_1024};
  g_rsa_512 = g_rsa_1024 = nullptr;

  ConfigArgs a;
  // An elliptic-curve pair keeps the certificate's own key away from the altered RSA method, so
  // only the temporary keys are affected.
  std::string cert = pki("server-ec.pem"), key = pki("server-ec.key");
  a.cert = cert.c_str();
  a.key = key.c_str();
  ssl_config_t* c = make_config(a);
  Java_com_quendo_vfs_OpenSSLFactory_setEngine(env(), nullptr, h(c), jstr("halverin-no-rsa-keys"), nullptr, nullptr);
  SSL_CTX* ctx = nullptr;
  EXPECT_EQ(build(c, &ctx), "");
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(g_rsa_512, nullptr);  // generation was refused indeed
  EXPECT_EQ(g_rsa_1024, nullptr);
  // Without keys the callback returns null and does not try to make one on demand.
  EXPECT_EQ(ssl_get_temporary_RSA_key(nullptr, 1, 512), nullptr);
  // The failed generation must not leave its error in the thread's queue, because SSL_get_error
  // consults that queue and would report it for a later, unrelated operation.
  EXPECT_EQ(ERR_peek_error(), 0u);

  // Taken out of the RSA table first, so that new keys no longer pick it, then out of the engine
  // list. ENGINE_free comes last because it gives up the reference from ENGINE_new that the other
  // two calls still use.
  ENGINE_unregister_RSA(refusing);
  ENGINE_remove(refusing);
  ENGINE_free(refusing);
  // The globals are still null here, so keys found afterwards can only come from this build.
  EXPECT_EQ(build(tls_test::server_config(), &ctx), "");
  EXPECT_NE(ctx, nullptr);
  ASSERT_NE(g_rsa_512, nullptr);
  ASSERT_NE(g_rsa_1024, nullptr);
  EXPECT_EQ(RSA_bits(g_rsa_512), 512);
  EXPECT_EQ(RSA_bits(g_rsa_1024), 1024);
  // The keys just made are freed before the globals go back to the earlier ones, as nothing would
  // point to them afterwards. The saved pointers may be null if no context was built before this
  // test.
  RSA_free(g_rsa_512);
  RSA_free(g_rsa_1024);
  g_rsa_512 = kept[0];
  g_rsa_1024 = kept[1];
}
