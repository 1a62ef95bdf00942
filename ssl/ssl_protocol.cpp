// SPDX-License-Identifier: Apache-2.0
// TLS 1.3 cipher suites, key-exchange groups and protocol version bounds.
// Each setter tries its value on a scratch context first, so a name OpenSSL
// does not know is reported when it is given.
#include <jni.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "com_quendo_vfs_OpenSSLConfigExt.h"
#include "ssl_ext.h"

namespace {

int tls13_count(SSL_CTX* ctx) {
  STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx);
  int n = 0;
  for (int i = 0; all != nullptr && i < sk_SSL_CIPHER_num(all); i++) {
    if (strcmp(SSL_CIPHER_get_version(sk_SSL_CIPHER_value(all, i)), "TLSv1.3") == 0) n++;
  }
  return n;
}

// OpenSSL skips names it does not know in a suite list; each name is
// therefore tried alone; the first unknown one goes into `unknown`.
bool suites_known(SSL_CTX* scratch, const char* suites, char* unknown, size_t room) {
  const char* p = suites;
  while (*p != 0) {
    const char* end = strchr(p, ':');
    size_t n = end != nullptr ? (size_t)(end - p) : strlen(p);
    char one[128];
    if (n == 0 || n >= sizeof(one)) {
      snprintf(unknown, room, "%.*s", (int)(n < 100 ? n : 100), p);
      return false;
    }
    memcpy(one, p, n);
    one[n] = 0;
    if (!SSL_CTX_set_ciphersuites(scratch, one) || tls13_count(scratch) != 1) {
      snprintf(unknown, room, "%s", one);
      return false;
    }
    p += n;
    if (*p == ':') p++;
  }
  return true;
}

int version_of(const char* name, bool* ok) {
  static constexpr struct {
    const char* name;
    int version;
  } kVersions[] = {
      {"TLSv1", TLS1_VERSION}, {"TLSv1.1", TLS1_1_VERSION}, {"TLSv1.2", TLS1_2_VERSION}, {"TLSv1.3", TLS1_3_VERSION},
  };
  *ok = true;
  if (name == nullptr) return 0;
  for (const auto& v : kVersions) {
    if (strcmp(name, v.name) == 0) return v.version;
  }
  *ok = false;
  return 0;
}

}  // namespace

bool ssl_protocol_apply(JNIEnv* env, ssl_config_ext_t* ext, SSL_CTX* ctx) {
  if (ext->ciphersuites != nullptr && !SSL_CTX_set_ciphersuites(ctx, ext->ciphersuites))
    return ssl_ext_fail(env, "<openssl> can't set the TLS 1.3 cipher suites");
  if (ext->groups != nullptr && !SSL_CTX_set1_groups_list(ctx, ext->groups))
    return ssl_ext_fail(env, "<openssl> can't set the key-exchange groups");
  if ((ext->min_version != 0 && !SSL_CTX_set_min_proto_version(ctx, ext->min_version)) ||
      (ext->max_version != 0 && !SSL_CTX_set_max_proto_version(ctx, ext->max_version)))
    return ssl_ext_fail(env, "<openssl> can't set the protocol versions");
  return true;
}

extern "C" {

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLConfigExt_setCipherSuites(JNIEnv* env, jclass, jlong p_config,
                                                                          jstring j_suites) {
  auto check = [env](SSL_CTX* scratch, ssl_config_t*, const char* suites) {
    char unknown[128] = "";
    bool ok = scratch != nullptr && suites_known(scratch, suites, unknown, sizeof(unknown));
    ERR_clear_error();
    if (!ok) {
      halverin_printf_exception(env, kConfigException, "<openssl> unknown TLS 1.3 cipher suite '%s' in '%s'", unknown,
                                suites);
    }
    return ok;
  };
  ssl_ext_set_checked(env, p_config, j_suites, &ssl_config_ext_t::ciphersuites, check);
}

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLConfigExt_setGroups(JNIEnv* env, jclass, jlong p_config,
                                                                    jstring j_groups) {
  auto check = [env](SSL_CTX* scratch, ssl_config_t*, const char* groups) {
    ERR_clear_error();
    if (scratch == nullptr || !SSL_CTX_set1_groups_list(scratch, groups))
      return ssl_ext_fail(env, "<openssl> unknown key-exchange group in '%s'", groups);
    ERR_clear_error();
    return true;
  };
  ssl_ext_set_checked(env, p_config, j_groups, &ssl_config_ext_t::groups, check);
}

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLConfigExt_setVersions(JNIEnv* env, jclass, jlong p_config,
                                                                      jstring j_min, jstring j_max) {
  ssl_config_ext_t* ext = ssl_ext_of(env, p_config);
  if (ext == nullptr) return;
  char* min_name = ssl_ext_text(env, j_min);
  char* max_name = ssl_ext_text(env, j_max);
  bool min_ok = false, max_ok = false;
  int min = version_of(min_name, &min_ok);
  int max = version_of(max_name, &max_ok);
  if (!min_ok || !max_ok) {
    halverin_printf_exception(env, kConfigException,
                              "<openssl> unknown protocol version '%s' (TLSv1, TLSv1.1, TLSv1.2 or TLSv1.3)",
                              !min_ok ? min_name : max_name);
  } else if (min != 0 && max != 0 && min > max) {
    halverin_printf_exception(env, kConfigException, "<openssl> lowest version %s is above highest version %s",
                              min_name, max_name);
  } else {
    ext->min_version = min;
    ext->max_version = max;
  }
  free(min_name);
  free(max_name);
}

}  // extern "C"
