// The extension record of a TLS configuration and its application to a
// context once the configuration's own settings are in.
#include <jni.h>
#include <openssl/err.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "jni_util.h"
#include "ssl_ext.h"

namespace {
constexpr const char* kConfigException = "com/quendo/config/ConfigException";
constexpr int kTextRoom = 1024;
}  // namespace

ssl_config_ext_t* ssl_ext_of(JNIEnv* env, jlong p_config) {
  ssl_config_t* config = reinterpret_cast<ssl_config_t*>(p_config);
  if (config == nullptr) return nullptr;
  if (config->ext == nullptr) {
    // Lives as long as the configuration, which is never freed.
    config->ext = static_cast<ssl_config_ext_t*>(calloc(1, sizeof(ssl_config_ext_t)));
    if (config->ext == nullptr) halverin_throw_exception(env, kConfigException, "<openssl> out of memory");
  }
  return config->ext;
}

char* ssl_ext_text(JNIEnv* env, jstring s) {
  char* text = halverin::copy_utf_dup(env, s, kTextRoom - 1);
  if (text != nullptr && text[0] == 0) {
    free(text);
    text = nullptr;
  }
  return text;
}

char* ssl_ext_setting(JNIEnv* env, jlong p_config, jstring s, ssl_config_ext_t** ext,
                      char* ssl_config_ext_t::*field) {
  *ext = ssl_ext_of(env, p_config);
  if (*ext == nullptr) return nullptr;
  char* text = ssl_ext_text(env, s);
  if (text == nullptr) (*ext)->*field = nullptr;
  return text;
}

void ssl_ext_fail(JNIEnv* env, const char* what) {
  unsigned long e = ERR_peek_last_error();
  char reason[256] = "";
  if (e != 0) ERR_error_string_n(e, reason, sizeof(reason));
  ERR_clear_error();
  if (reason[0] != 0) {
    halverin_printf_exception(env, kConfigException, "%s: %s", what, reason);
  } else {
    halverin_throw_exception(env, kConfigException, what);
  }
}

// Ticket keys first: the host-name sets take them from the listener's context.
bool ssl_ext_apply(JNIEnv* env, ssl_config_t* config, SSL_CTX* ctx) {
  if (!ssl_tickets_apply(env, config, ctx)) return false;
  if (!ssl_certs_apply(env, config, ctx)) return false;
  return config->ext == nullptr || ssl_protocol_apply(env, config->ext, ctx);
}
