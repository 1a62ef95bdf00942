// Client contexts: each outgoing TLS connection gets a context of its own,
// with the protocols it offers, that verifies the server against OpenSSL's
// default trusted locations and the name the client asked for.
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <stdlib.h>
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

}  // namespace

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

void expect_server_name(SSL* ssl, const char* name) {
  unsigned char addr[16];
  if (inet_pton(AF_INET, name, addr) == 1 || inet_pton(AF_INET6, name, addr) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name);
  } else {
    SSL_set1_host(ssl, name);
  }
}
