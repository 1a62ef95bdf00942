// SPDX-License-Identifier: Apache-2.0
// The extension record of a TLS configuration, and what the units of its
// settings share: texts from Java, the failure report with OpenSSL's reason,
// the clock, and the look at a file that changed.
#include <jni.h>
#include <openssl/err.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "jni_util.h"
#include "ssl_ext.h"

namespace {

constexpr int kTextRoom = 1024;
// Room for a prefix naming two texts of up to 1023 bytes each, and its words.
constexpr size_t kFailRoom = 2 * kTextRoom + 512;

time_t system_clock() { return time(nullptr); }

std::atomic<time_t (*)()> g_clock{system_clock};

}  // namespace

ssl_config_ext_t* ssl_ext_of(JNIEnv* env, jlong p_config) {
  ssl_config_t* config = reinterpret_cast<ssl_config_t*>(p_config);
  if (config == nullptr) return nullptr;
  if (config->ext == nullptr) {
    // Lives as long as the configuration, which is never freed.
    config->ext = static_cast<ssl_config_ext_t*>(calloc(1, sizeof(ssl_config_ext_t)));
    if (config->ext == nullptr) halverin_throw_exception(env, kConfigException, kOutOfMemory);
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

// A context built before keeps nothing of a text: what it needs of one is
// copied or applied while it is built.
void ssl_ext_replace(char** field, char* value) {
  char* old = *field;
  *field = value;
  free(old);
}

char* ssl_ext_setting(JNIEnv* env, jlong p_config, jstring s, ssl_config_ext_t** ext,
                      char* ssl_config_ext_t::*field) {
  *ext = ssl_ext_of(env, p_config);
  if (*ext == nullptr) return nullptr;
  char* text = ssl_ext_text(env, s);
  if (text == nullptr) ssl_ext_replace(&((*ext)->*field), nullptr);
  return text;
}

bool ssl_ext_fail(JNIEnv* env, const char* format, ...) {
  char what[kFailRoom];
  va_list args;
  va_start(args, format);
  vsnprintf(what, sizeof(what), format, args);
  va_end(args);
  unsigned long e = ERR_peek_last_error();
  char reason[256] = "";
  if (e != 0) ERR_error_string_n(e, reason, sizeof(reason));
  ERR_clear_error();
  if (reason[0] != 0) {
    halverin_printf_exception(env, kConfigException, "%s: %s", what, reason);
  } else {
    halverin_throw_exception(env, kConfigException, what);
  }
  return false;
}

time_t ssl_ext_now() { return g_clock.load(std::memory_order_relaxed)(); }

void ssl_ext_set_clock(time_t (*clock)()) { g_clock.store(clock != nullptr ? clock : system_clock); }

ssl_file_change_t ssl_file_changed(ssl_watched_file_t* w, const char* file, time_t now, struct stat* st) {
  if (w->checked == now) return SSL_FILE_SAME;
  w->checked = now;
  if (stat(file, st) != 0) return SSL_FILE_GONE;
  return ssl_same_file(*st, w->seen) ? SSL_FILE_SAME : SSL_FILE_CHANGED;
}
