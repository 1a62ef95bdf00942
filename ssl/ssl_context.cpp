// SPDX-License-Identifier: Apache-2.0
// TLS context creation: a server context from a configuration (certificate,
// key, chain, engine, trusted CAs and revocation lists, versions, options,
// cipher suite, session cache, then the settings of ssl_ext.h), and the
// verify callback OpenSSL calls in handshakes.
//
// The engine calls are deprecated in OpenSSL 3 but still present; this unit
// keeps using them, so their warnings are silenced here.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "engine_commands.h"
#include "halverin_ssl.h"
#include "jni_util.h"
#include "ssl_ext.h"

namespace {

constexpr const char* kIOException = "java/io/IOException";
constexpr size_t kItemPreview = 64;  // bytes of an over-long engine command name shown in its report
constexpr size_t kReadAheadBytes = 4 * (16384 + 512);  // room for a few full records per receive

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

const char* or_null(const char* text) { return text != nullptr ? text : "(null)"; }

bool has_text(const char* text) { return text != nullptr && text[0] != 0; }

int ssl_config_exception_cb(const char* str, size_t len, void* user_data) {
  JNIEnv* env = static_cast<JNIEnv*>(user_data);
  if (env == nullptr) {
    fprintf(stderr, "%.*s", (int)len, str);
  } else if (!env->ExceptionCheck()) {
    char line[4096];
    ssl_error_line(line, sizeof(line), str, len);
    halverin_throw_exception(env, kConfigException, line);
  }
  return 0;  // only the first queued line becomes the report
}

// ---------------------------------------------------------------- callbacks

bool accepted_without_ca(int error) {
  switch (error) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return true;
    default:
      return false;
  }
}

int ssl_verify_callback(int ok, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  connection_t* conn = ssl != nullptr ? static_cast<connection_t*>(SSL_get_ex_data(ssl, 0)) : nullptr;
  server_socket_t* ss = conn != nullptr ? conn->ss : nullptr;
  if (ss == nullptr || ss->ssl_config == nullptr) return 0;
  ssl_config_t* config = ss->ssl_config;
  int depth = X509_STORE_CTX_get_error_depth(store);
  if (ok) {
    if (config->verify_depth <= 0 || depth <= config->verify_depth) return 1;
    halverin_printf_exception(halverin::thread_env(), kIOException,
                              "client certificate verification depth %d is deeper than the configured max %d.\n",
                              depth, config->verify_depth);
    return 0;
  }
  if (config->verify_client == Q_VERIFY_OPTIONAL_NO_CA)
    return accepted_without_ca(X509_STORE_CTX_get_error(store)) ? 1 : 0;
  return 0;
}

// ---------------------------------------------------------------- engines

// The first bytes of an over-long item for its report, cut where a
// character starts so the message stays valid modified UTF-8.
int item_preview_length(const char* item) {
  size_t n = strnlen(item, kItemPreview);
  if (n == kItemPreview)
    while (n > 0 && ((unsigned char)item[n] & 0xC0) == 0x80) n--;
  return (int)n;
}

void report_too_long(JNIEnv* env, const engine_command_t& cmd) {
  if (cmd.value_too_long) {
    halverin_printf_exception(env, kConfigException,
                              "<openssl> the value of engine command %s is %zu bytes long, over the limit of %d",
                              cmd.name, cmd.item_length, ENGINE_ITEM_MAX);
  } else {
    halverin_printf_exception(env, kConfigException,
                              "<openssl> engine command name %.*s%s is %zu bytes long, over the limit of %d",
                              item_preview_length(cmd.name), cmd.name,
                              cmd.item_length > kItemPreview ? "..." : "", cmd.item_length, ENGINE_ITEM_MAX);
  }
}

int ssl_engine_commands(JNIEnv* env, ENGINE* engine, ssl_config_t* config) {
  const char* p = config->engine_commands;
  engine_command_t cmd;
  for (;;) {
    engine_step_t step = engine_command_next(&p, &cmd);
    if (step == ENGINE_STEP_END) return 1;
    // A command that cannot be handed over whole is refused, not cut: a cut
    // value would run a different command.
    if (step == ENGINE_STEP_TOO_LONG) {
      report_too_long(env, cmd);
      ENGINE_free(engine);
      return 0;
    }
    if (!ENGINE_ctrl_cmd_string(engine, cmd.name, cmd.value[0] != 0 ? cmd.value : nullptr, 0)) {
      ERR_print_errors_cb(ssl_config_exception_cb, env);
      ENGINE_free(engine);
      return 0;
    }
  }
}

// ---------------------------------------------------------------- context

// The configuration's own key from a store URI, when one is set: 1 loaded,
// 0 none set, -1 failed with an exception raised.
int load_store_key(JNIEnv* env, ssl_config_t* config, SSL_CTX* ctx) {
  if (config->ext == nullptr || config->ext->key_uri == nullptr) return 0;
  EVP_PKEY* key = ssl_provider_load_key(env, config->ext->key_uri, config->password);
  if (key == nullptr) return -1;
  int r = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (r != 1) {
    ssl_ext_fail(env, "<openssl> can't use the private key '%s'", config->ext->key_uri);
    return -1;
  }
  return 1;
}

bool load_private_key(JNIEnv* env, SSL_CTX* ctx, ssl_config_t* config, ENGINE* e) {
  if (int from_store = load_store_key(env, config, ctx)) return from_store > 0;
  if (config->key_file != nullptr) {
    if (SSL_CTX_use_PrivateKey_file(ctx, config->key_file, SSL_FILETYPE_PEM) == 1) return true;
    halverin_printf_exception(env, kConfigException,
                              "OpenSSL can't open key file '%s' or the password does not match.", config->key_file);
    return false;
  }
  if (e == nullptr) {
    halverin_throw_exception(env, kConfigException,
                             "OpenSSL can't open a private key.  Check the engine and key-name files for consistency.");
    return false;
  }
  EVP_PKEY* key = ENGINE_load_private_key(e, config->engine_key, nullptr, config->password);
  if (key == nullptr) {
    halverin_printf_exception(env, kConfigException,
                              "OpenSSL engine can't open a private key %s.  Check the engine and key-name files for "
                              "consistency.",
                              or_null(config->engine_key));
    return false;
  }
  int r = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);  // the context holds its own reference
  if (r <= 0) {
    halverin_printf_exception(env, kConfigException,
                              "OpenSSL engine can't use a private key %s.  Check the engine and key-name files for "
                              "consistency.",
                              or_null(config->engine_key));
    return false;
  }
  return true;
}

bool load_trust(JNIEnv* env, SSL_CTX* ctx, ssl_config_t* config) {
  const char* ca_file = config->ca_certificate_file;
  const char* ca_path = config->ca_certificate_path;
  if (ca_file != nullptr || ca_path != nullptr) {
    const char* named = ca_file != nullptr ? ca_file : ca_path;
    if (!SSL_CTX_load_verify_locations(ctx, ca_file, ca_path)) {
      halverin_printf_exception(env, kConfigException,
                                "OpenSSL can't find CA certificates for client authentication in '%s'", named);
      return false;
    }
    if (!SSL_CTX_set_default_verify_paths(ctx)) {
      halverin_throw_exception(env, kConfigException, "OpenSSL error setting default verify paths.");
      return false;
    }
    if (ca_file != nullptr) {
      STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca_file);
      if (names == nullptr) {
        halverin_printf_exception(env, kConfigException,
                                  "OpenSSL can't find CA certificates for client authentication in '%s'", ca_file);
        return false;
      }
      SSL_CTX_set_client_CA_list(ctx, names);
    }
  }
  if (config->ca_revocation_file != nullptr || config->ca_revocation_path != nullptr) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!X509_STORE_load_locations(store, config->ca_revocation_file, config->ca_revocation_path)) {
      halverin_throw_exception(env, kConfigException, "Can't find CA revocation list for CRL management.\n");
      return false;
    }
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  }
  return true;
}

// The settings of ssl_ext.h, once the configuration's own are in. Ticket
// keys first: the host-name sets take them from the listener's context.
bool apply_settings(JNIEnv* env, ssl_config_t* config, SSL_CTX* ctx) {
  ssl_tickets_apply(config, ctx);
  if (!ssl_certs_apply(env, config, ctx)) return false;
  return config->ext == nullptr || ssl_protocol_apply(env, config->ext, ctx);
}

}  // namespace

// The socket layer may repeat a write that timed out from another buffer.
// Reading ahead lets one receive take in as many records as have arrived,
// instead of a header and a body per record; TLS reads therefore ask
// SSL_has_pending, which also sees records not yet decrypted.
void ssl_tune_context(SSL_CTX* ctx) {
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadBytes);
}

ENGINE* ssl_engine_init(JNIEnv* env, ssl_config_t* config) {
  const char* name = config->engine;
  if (!has_text(name) || strcmp(name, "builtin") == 0) return nullptr;
  ERR_clear_error();
  ENGINE* engine = ENGINE_by_id(name);
  if (engine == nullptr) {
    halverin_printf_exception(env, kConfigException, "<openssl> ENGINE_by_id cannot load engine %s", name);
    return nullptr;
  }
  if (!ssl_engine_commands(env, engine, config)) return nullptr;
  if (!ENGINE_init(engine) || !ENGINE_set_default(engine, ENGINE_METHOD_ALL)) {
    bool queued = ERR_peek_error() != 0;
    ERR_print_errors_cb(ssl_config_exception_cb, env);
    // Some engines refuse to initialise without queueing a reason; the
    // caller must still learn that the engine is not in use.
    if (!queued) halverin_printf_exception(env, kConfigException, "<openssl> ENGINE_init cannot initialize engine %s", name);
    ENGINE_free(engine);
    return nullptr;
  }
  return engine;
}

SSL_CTX* ssl_create_context(JNIEnv* env, ssl_config_t* config, ENGINE* e) {
  ERR_clear_error();
  CtxPtr holder(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = holder.get();
  if (ctx == nullptr) {
    ERR_print_errors_cb(ssl_config_exception_cb, env);
    return nullptr;
  }
  SSL_CTX_set_options(ctx, SSL_OP_ALL);
  if (!(config->alg_flags & ALG_SSL2)) SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv2);
  if (!(config->alg_flags & ALG_SSL3)) SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3);
  if (!(config->alg_flags & ALG_TLS1)) SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1);
  ssl_tune_context(ctx);

  bool key_uri = config->ext != nullptr && config->ext->key_uri != nullptr;
  if (config->key_file == nullptr && config->engine == nullptr && !key_uri) {
    halverin_throw_exception(env, kConfigException, "certificate-key-field is required for <openssl>.");
    return nullptr;
  }
  if (config->password != nullptr) {
    SSL_CTX_set_default_passwd_cb(ctx, password_callback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, config->password);
  }
  if (config->certificate_file != nullptr &&
      SSL_CTX_use_certificate_file(ctx, config->certificate_file, SSL_FILETYPE_PEM) != 1) {
    halverin_printf_exception(env, kConfigException, "OpenSSL can't open certificate-file '%s'",
                              config->certificate_file);
    return nullptr;
  }
  if (!load_private_key(env, ctx, config, e)) return nullptr;
  if (!SSL_CTX_check_private_key(ctx)) {
    halverin_printf_exception(env, kConfigException,
                              "The certificate's private key does not match the public key in '%s'.  Check the "
                              "certificate and certificate-key files for consistency.",
                              or_null(config->certificate_file));
    return nullptr;
  }
  if (config->certificate_chain_file != nullptr && !ssl_chain_load(ctx, config->certificate_chain_file)) {
    halverin_printf_exception(env, kConfigException, "OpenSSL can't open certificate-chain-file '%s'",
                              config->certificate_chain_file);
    return nullptr;
  }
  if (config->verify_client == Q_VERIFY_REQUIRE) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, ssl_verify_callback);
  } else if (config->verify_client != Q_VERIFY_NONE) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, ssl_verify_callback);
  }
  // Set also without the cache: a client offering a session ticket to a
  // listener that checks client certificates is refused by OpenSSL when the
  // context has no session-id context.
  ssl_set_session_id_context(ctx);
  if (config->enable_session_cache) {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    if (config->session_cache_timeout > 0) SSL_CTX_set_timeout(ctx, config->session_cache_timeout);
  } else {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  }
  if (config->cipher_suite != nullptr && !SSL_CTX_set_cipher_list(ctx, config->cipher_suite)) {
    halverin_printf_exception(env, kConfigException, "OpenSSL can't set the cipher-suite '%s'", config->cipher_suite);
    return nullptr;
  }
  SSL_CTX_set_options(ctx, SSL_OP_SINGLE_DH_USE);
  if (config->is_honor_cipher_order) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_options(ctx, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  if (config->is_compression) {
    SSL_CTX_clear_options(ctx, SSL_OP_NO_COMPRESSION);
  } else {
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  }
  // The certificate selection of the settings below takes the callback over.
  SSL_CTX_set_tlsext_servername_callback(ctx, ssl_servername_cb);
  if (config->next_protos != nullptr) quendo_ssl_npn_register_server(ctx, config->next_protos);
  // No handshake of OpenSSL 3 uses the keys, so a key that cannot be made
  // (a FIPS build refuses 512 and 1024 bits) refuses no context.
  ssl_make_temporary_keys();
  if (!load_trust(env, ctx, config)) return nullptr;
  if (!apply_settings(env, config, ctx)) return nullptr;
  ERR_clear_error();
  return holder.release();
}
