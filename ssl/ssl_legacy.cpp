// SPDX-License-Identifier: Apache-2.0
// The OpenSSL 1.0 facilities of the library: the locking and dynamic-lock
// callbacks, the temporary RSA keys and the server-name callback that
// accepts every name.
//
// OpenSSL 3 never calls any of them: it locks for itself and ignores the
// callback registration, has no temporary-RSA handshake, and every
// listener's certificate selection replaces the server-name callback. They
// stay because the library's contract names them (they keep their
// behaviour for a caller of the old interface, and a build against OpenSSL
// 1.0 needs them); nothing that runs depends on them, and a key that cannot
// be made refuses nothing.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdlib.h>

#include "halverin_ssl.h"

namespace {

pthread_mutex_t g_rsa_lock = PTHREAD_MUTEX_INITIALIZER;

// Two first context builds may race here, hence the lock. A refused
// generation (a FIPS build allows no RSA key under 2048 bits; a hardware
// engine made the default RSA method may make none) leaves the key null,
// and the next build tries again.
void ensure_temporary_key(RSA** slot, int bits) {
  pthread_mutex_lock(&g_rsa_lock);
  if (*slot == nullptr) *slot = RSA_generate_key(bits, RSA_F4, nullptr, nullptr);
  pthread_mutex_unlock(&g_rsa_lock);
  ERR_clear_error();
}

}  // namespace

extern "C" {

pthread_mutex_t* g_crypto_locks = nullptr;
int g_crypto_num_locks = 0;

void ssl_init_locks() {
  int n = CRYPTO_num_locks();
  pthread_mutex_t* locks = static_cast<pthread_mutex_t*>(calloc((size_t)n, sizeof(pthread_mutex_t)));
  if (locks == nullptr) return;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  for (int i = 0; i < n; i++) pthread_mutex_init(&locks[i], &attr);
  pthread_mutexattr_destroy(&attr);
  g_crypto_num_locks = n;
  __atomic_store_n(&g_crypto_locks, locks, __ATOMIC_RELEASE);
  CRYPTO_set_id_callback(ssl_thread_id);
  CRYPTO_set_locking_callback(ssl_thread_lock);
  CRYPTO_set_dynlock_create_callback(ssl_create_dynlock);
  CRYPTO_set_dynlock_lock_callback(ssl_lock_dynlock);
  CRYPTO_set_dynlock_destroy_callback(ssl_destroy_dynlock);
}

unsigned long ssl_thread_id(void) { return (unsigned long)pthread_self(); }

void ssl_thread_lock(int mode, int n, const char*, int) {
  pthread_mutex_t* locks = __atomic_load_n(&g_crypto_locks, __ATOMIC_ACQUIRE);
  if (locks == nullptr || n < 0 || n >= g_crypto_num_locks) return;
  if (mode & CRYPTO_LOCK) {
    pthread_mutex_lock(&locks[n]);
  } else {
    pthread_mutex_unlock(&locks[n]);
  }
}

CRYPTO_dynlock_value* ssl_create_dynlock(const char*, int) {
  pthread_mutex_t* m = static_cast<pthread_mutex_t*>(calloc(1, sizeof(pthread_mutex_t)));
  if (m != nullptr) pthread_mutex_init(m, nullptr);
  return reinterpret_cast<CRYPTO_dynlock_value*>(m);
}

void ssl_lock_dynlock(int mode, CRYPTO_dynlock_value* lock, const char*, int) {
  if (lock == nullptr) return;
  pthread_mutex_t* m = reinterpret_cast<pthread_mutex_t*>(lock);
  if (mode & CRYPTO_LOCK) {
    pthread_mutex_lock(m);
  } else {
    pthread_mutex_unlock(m);
  }
}

void ssl_destroy_dynlock(CRYPTO_dynlock_value* lock, const char*, int) {
  if (lock != nullptr) free(lock);
}

RSA* g_rsa_512 = nullptr;
RSA* g_rsa_1024 = nullptr;

void ssl_make_temporary_keys() {
  ensure_temporary_key(&g_rsa_512, 512);
  ensure_temporary_key(&g_rsa_1024, 1024);
}

RSA* ssl_get_temporary_RSA_key(SSL*, int isExport, int keyLen) {
  return (isExport && keyLen == 512) ? g_rsa_512 : g_rsa_1024;
}

int ssl_servername_cb(SSL* s, int*, void*) {
  // The name selects nothing here: the certificate selection that replaces
  // this callback is what chooses by name.
  (void)SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
  return SSL_TLSEXT_ERR_OK;
}

}  // extern "C"
