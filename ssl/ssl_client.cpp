// SPDX-License-Identifier: Apache-2.0
// Client contexts: each outgoing TLS connection gets a context, shared with
// the connections that offer the same protocols, that verifies the server against OpenSSL's
// default trusted locations and the name the client asked for.
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "halverin_ssl.h"

namespace {

// The next-protocol copy of a client context lives exactly as long as the
// context: OpenSSL frees it through the index's free callback.
void free_protocols(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { free(ptr); }

pthread_once_t g_client_index_once = PTHREAD_ONCE_INIT;
int g_client_protos_index = -1;

void make_client_index() {
  g_client_protos_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_protocols);
}

SSL_CTX* new_client_context(char* protos) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    free(protos);
    return nullptr;
  }
  pthread_once(&g_client_index_once, make_client_index);
  if (protos != nullptr && (g_client_protos_index < 0 || !SSL_CTX_set_ex_data(ctx, g_client_protos_index, protos))) {
    free(protos);
    protos = nullptr;
  }
  ssl_tune_context(ctx);
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (protos != nullptr) quendo_ssl_npn_register_client(ctx, protos);
  return ctx;
}

// Client connections that offer the same protocols share one context:
// building one loads the default trust store, tens of milliseconds with a
// system bundle, where the connection object itself costs microseconds.
// Contexts are never changed once made, so sharing them is safe. The trust
// store follows OpenSSL's environment (SSL_CERT_FILE, SSL_CERT_DIR) as it
// stands at each connection, so that is part of what a context is kept for;
// a few such keys are kept, and any beyond get a context of their own.
constexpr int kClientContexts = 8;

struct client_context_t {
  char* key;  // the protocols offered and the trust store's environment
  SSL_CTX* ctx;
};

// The cache key of a client context: its protocols and the trust settings.
char* client_context_key(const char* protos) {
  const char* file = getenv(X509_get_default_cert_file_env());
  const char* dir = getenv(X509_get_default_cert_dir_env());
  char* key = nullptr;
  if (asprintf(&key, "%s\n%s\n%s", protos != nullptr ? protos : "", file != nullptr ? file : "",
               dir != nullptr ? dir : "") < 0)
    return nullptr;
  return key;
}

pthread_mutex_t g_client_lock = PTHREAD_MUTEX_INITIALIZER;
client_context_t g_client_contexts[kClientContexts];

}  // namespace

// A reference to a client context offering `protos` (taken over; null for
// none) that the caller frees; null when none can be made.
SSL_CTX* ssl_client_context(char* protos) {
  char* key = client_context_key(protos);
  if (key == nullptr) return new_client_context(protos);
  SSL_CTX* found = nullptr;
  pthread_mutex_lock(&g_client_lock);
  for (client_context_t& c : g_client_contexts) {
    if (c.ctx != nullptr && strcmp(c.key, key) == 0 && SSL_CTX_up_ref(c.ctx)) {
      found = c.ctx;
      break;
    }
  }
  pthread_mutex_unlock(&g_client_lock);
  if (found != nullptr) {
    free(protos);
    free(key);
    return found;
  }
  SSL_CTX* ctx = new_client_context(protos);
  if (ctx == nullptr) {
    free(key);
    return ctx;
  }
  pthread_mutex_lock(&g_client_lock);
  for (client_context_t& c : g_client_contexts) {
    if (c.ctx == nullptr && SSL_CTX_up_ref(ctx)) {
      c.key = key;
      c.ctx = ctx;
      key = nullptr;
      break;
    }
  }
  pthread_mutex_unlock(&g_client_lock);
  free(key);
  return ctx;
}


void ssl_client_expect_name(SSL* ssl, const char* name) {
  unsigned char addr[16];
  if (inet_pton(AF_INET, name, addr) == 1 || inet_pton(AF_INET6, name, addr) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name);
  } else {
    SSL_set1_host(ssl, name);
  }
}
