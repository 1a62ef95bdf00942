// SPDX-License-Identifier: Apache-2.0
// The TLS configuration record and its setters: the native copy of a
// listener's TLS settings, made by initConfig and completed by the setters.
// Nothing is checked against the files or OpenSSL until a context is built.
#include <jni.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "com_quendo_vfs_OpenSSLFactory.h"
#include "halverin_ssl.h"
#include "jni_util.h"

namespace {

constexpr const char* kIllegalState = "java/lang/IllegalStateException";
constexpr int kTextRoom = 1024;  // texts of the configuration: at most 1023 bytes

// buf must have room for kTextRoom bytes: a char* carries no size, so a smaller array would be
// overrun unnoticed.
bool get_utf(JNIEnv* env, jstring s, char* buf) { return halverin::copy_utf_cut(env, s, buf, kTextRoom); }

// Copies the terminator too, so "abc" takes 4 bytes. The cast to int holds because the callers
// pass texts from kTextRoom buffers. Null when the allocation fails.
char* q_strdup(const char* text) {
  size_t n = strlen(text);
  char* copy = static_cast<char*>(qel_malloc((int)n + 1));
  if (copy != nullptr) memcpy(copy, text, n + 1);
  return copy;
}

ssl_config_t* as_config(jlong handle) { return reinterpret_cast<ssl_config_t*>(handle); }

}  // namespace

char* strdup_utf(JNIEnv* env, jstring s) { return halverin::copy_utf_dup(env, s, kTextRoom - 1); }

extern "C" {

// Returns the record's address as the handle that the setters cast back, or 0 once an exception
// has been thrown. The setters recognise only 0 as invalid, so any other value must come from
// here.
JNIEXPORT jlong JNICALL Java_com_quendo_vfs_OpenSSLFactory_initConfig(
    JNIEnv* env, jclass, jstring jCertificateFile, jstring jKeyFile, jstring jPassword, jstring jCertificateChainFile,
    jstring jCaCertificatePath, jstring jCaCertificateFile, jstring jCaRevocationPath, jstring jCaRevocationFile,
    jstring jCipherSuite, jboolean jIsHonorCipherOrder, jboolean jIsCompression, jint protocol,
    jboolean uncleanShutdown) {
  // These three texts are converted into local buffers before the record exists, so a failed
  // conversion can return with nothing to free.
  char certificate_file[kTextRoom] = "";
  char key_file[kTextRoom] = "";
  char password[kTextRoom] = "";
  if (jCertificateFile != nullptr && !get_utf(env, jCertificateFile, certificate_file)) {
    halverin_throw_exception(env, kConfigException, "<openssl> requires a certificate-file attribute");
    return 0;
  }
  if (jKeyFile != nullptr && !get_utf(env, jKeyFile, key_file)) {
    halverin_throw_exception(env, kConfigException, "<openssl> requires a certificate-key-file attribute");
    return 0;
  }
  if (jPassword != nullptr && !get_utf(env, jPassword, password)) {
    halverin_throw_exception(env, kConfigException, "<openssl> requires a password attribute");
    return 0;
  }
  ssl_config_t* config = static_cast<ssl_config_t*>(qel_malloc((int)sizeof(ssl_config_t)));
  if (config == nullptr) {
    halverin_throw_exception(env, kConfigException, "<openssl> cannot allocate its configuration");
    return 0;
  }
  // jni_env stays null: an environment belongs to one thread and one call,
  // and the record outlives both.
  memset(config, 0, sizeof(*config));
  // Must follow the memset, which would otherwise wipe the initialised mutex.
  pthread_mutex_init(&config->ssl_lock, nullptr);
  // An empty text leaves the field null, and ssl_create_context tests for null: an empty key file
  // therefore leads to the engine key instead of an attempt to open "".
  if (certificate_file[0]) config->certificate_file = q_strdup(certificate_file);
  if (key_file[0]) config->key_file = q_strdup(key_file);
  if (password[0]) config->password = q_strdup(password);
  // Kept as a bit set: for each of ALG_SSL2, ALG_SSL3 and ALG_TLS1 that is missing,
  // ssl_create_context switches that version off.
  config->alg_flags = protocol;
  config->certificate_chain_file = strdup_utf(env, jCertificateChainFile);
  config->ca_certificate_path = strdup_utf(env, jCaCertificatePath);
  config->ca_certificate_file = strdup_utf(env, jCaCertificateFile);
  config->ca_revocation_path = strdup_utf(env, jCaRevocationPath);
  config->ca_revocation_file = strdup_utf(env, jCaRevocationFile);
  config->cipher_suite = strdup_utf(env, jCipherSuite);
  config->is_honor_cipher_order = jIsHonorCipherOrder ? 1 : 0;
  config->is_compression = jIsCompression ? 1 : 0;
  // Consulted at each close rather than built into the context: when set, send_close_notify marks
  // both directions as already shut down, so no alert goes out.
  config->unclean_shutdown = uncleanShutdown ? 1 : 0;
  return reinterpret_cast<jlong>(config);
}

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_setVerify(JNIEnv* env, jclass, jlong p_config,
                                                                   jstring jVerifyClient, jint jVerifyDepth) {
  ssl_config_t* config = as_config(p_config);
  if (config == nullptr) return;
  // A null word keeps the current level but still lets the depth below be stored; a failed
  // conversion changes neither.
  if (jVerifyClient != nullptr) {
    halverin::ScopedUtfChars word(env, jVerifyClient);
    if (!word) {
      halverin_throw_exception(env, kIllegalState, "verify-client attribute is unavailable");
      return;
    }
    // Both optional levels let a client come without a certificate. They differ in
    // ssl_verify_callback, where only the no-CA level accepts a certificate whose issuer is
    // unknown or untrusted.
    static constexpr struct {
      const char* word;
      int level;
    } kLevels[] = {
        {"optional_no_ca", Q_VERIFY_OPTIONAL_NO_CA},
        {"optional-no-ca", Q_VERIFY_OPTIONAL_NO_CA},
        {"optional", Q_VERIFY_OPTIONAL},
        {"require", Q_VERIFY_REQUIRE},
    };
    // Whole words are compared, case included, so "optional" does not match "optional_no_ca". A
    // word outside the table leaves the level as it was.
    for (const auto& entry : kLevels) {
      if (strcmp(word.c_str(), entry.word) == 0) config->verify_client = entry.level;
    }
  }
  // Zero or less means no limit of our own in ssl_verify_callback. With 2, a certificate at depth
  // 2 passes and one at depth 3 is refused.
  config->verify_depth = jVerifyDepth;
}

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_setSessionCache(JNIEnv*, jclass, jlong p_config,
                                                                         jboolean enable, jint timeout) {
  ssl_config_t* config = as_config(p_config);
  if (config == nullptr) return;
  // In seconds, and used only with the cache enabled and a value above zero; otherwise OpenSSL's
  // default timeout stays.
  config->session_cache_timeout = timeout;
  config->enable_session_cache = enable ? 1 : 0;
}

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_setEngine(JNIEnv* env, jclass, jlong p_config,
                                                                   jstring jEngine, jstring jEngineCommands,
                                                                   jstring jEngineKey) {
  ssl_config_t* config = as_config(p_config);
  if (config == nullptr) return;
  // An empty name or "builtin" loads no engine in ssl_engine_init. The commands run before
  // ENGINE_init, in the order they are listed.
  config->engine = strdup_utf(env, jEngine);
  config->engine_commands = strdup_utf(env, jEngineCommands);
  // Used only when neither ssl_ext_use_key nor a key file has supplied the private key.
  config->engine_key = strdup_utf(env, jEngineKey);
}

JNIEXPORT jboolean JNICALL Java_com_quendo_vfs_OpenSSLFactory_setNextProtocols(JNIEnv* env, jclass, jlong p_config,
                                                                              jstring j_protos) {
  ssl_config_t* config = as_config(p_config);
  if (config == nullptr || j_protos == nullptr) return JNI_FALSE;
  // Read when the context is built, so a later call does not alter an existing context.
  config->next_protos = strdup_utf(env, j_protos);
  return JNI_TRUE;
}

}  // extern "C"
