// SPDX-License-Identifier: Apache-2.0
// OpenSSL 3 providers for the process, and private keys from store URIs: a
// key that a provider holds (a token, a hardware module) or a plain file,
// opened through OSSL_STORE.
#include <jni.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/store.h>
#include <openssl/ui.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "com_quendo_vfs_OpenSSLConfigExt.h"
#include "ssl_ext.h"

namespace {

constexpr int kMaxStoreEntries = 64;  // a store URI naming more objects than this is not a key

pthread_mutex_t g_propq_lock = PTHREAD_MUTEX_INITIALIZER;
char* g_propq = nullptr;  // the property query of key fetches; kept for the process

}  // namespace

int password_callback(char* buf, int size, int, void* userdata) {
  const char* password = static_cast<const char*>(userdata);
  if (password == nullptr || buf == nullptr || size <= 0) return -1;  // no prompt on a terminal, ever
  int n = (int)strnlen(password, (size_t)size);
  memcpy(buf, password, (size_t)n);
  return n;
}

EVP_PKEY* ssl_provider_load_key(JNIEnv* env, const char* uri, const char* password) {
  ERR_clear_error();
  UI_METHOD* ui = UI_UTIL_wrap_read_pem_callback(password_callback, 0);
  pthread_mutex_lock(&g_propq_lock);
  OSSL_STORE_CTX* store = OSSL_STORE_open_ex(uri, nullptr, g_propq, ui, const_cast<char*>(password), nullptr,
                                             nullptr, nullptr);
  pthread_mutex_unlock(&g_propq_lock);
  EVP_PKEY* key = nullptr;
  if (store != nullptr) {
    OSSL_STORE_expect(store, OSSL_STORE_INFO_PKEY);
    for (int i = 0; key == nullptr && i < kMaxStoreEntries && !OSSL_STORE_eof(store); i++) {
      OSSL_STORE_INFO* info = OSSL_STORE_load(store);
      if (info == nullptr) {
        if (OSSL_STORE_error(store)) break;
        continue;
      }
      if (OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY) key = OSSL_STORE_INFO_get1_PKEY(info);
      OSSL_STORE_INFO_free(info);
    }
    OSSL_STORE_close(store);
  }
  UI_destroy_method(ui);
  if (key == nullptr) {
    ssl_ext_fail(env, "<openssl> can't load a private key from '%s'", uri);
    return nullptr;
  }
  ERR_clear_error();
  return key;
}

extern "C" {

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLConfigExt_loadProvider(JNIEnv* env, jclass, jstring j_name,
                                                                       jstring j_propq) {
  char* name = ssl_ext_text(env, j_name);
  if (name == nullptr) {
    halverin_throw_exception(env, kConfigException, "<openssl> a provider needs a name");
    return;
  }
  ERR_clear_error();
  // Loading one provider by name stops OpenSSL from falling back to the
  // default one; keeping the fallbacks leaves the default usable beside it.
  OSSL_PROVIDER* provider = OSSL_PROVIDER_try_load(nullptr, name, 1);
  if (provider == nullptr) {
    ssl_ext_fail(env, "<openssl> can't load provider '%s'", name);
    free(name);
    return;
  }
  free(name);  // the provider stays loaded for the process
  if (j_propq == nullptr) return;
  // An empty query clears the one in force.
  char* propq = ssl_ext_text(env, j_propq);
  if (propq == nullptr) propq = strdup("");
  if (propq == nullptr) return;
  if (!EVP_set_default_properties(nullptr, propq)) {
    ssl_ext_fail(env, "<openssl> can't use the property query '%s'", propq);
    free(propq);
    return;
  }
  pthread_mutex_lock(&g_propq_lock);
  char* old = g_propq;
  g_propq = propq[0] != 0 ? propq : nullptr;
  if (g_propq == nullptr) free(propq);
  pthread_mutex_unlock(&g_propq_lock);
  free(old);
}

}  // extern "C"
