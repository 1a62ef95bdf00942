// SPDX-License-Identifier: Apache-2.0
// Session tickets: switched off, tied to the session cache, or encrypted
// with keys that several servers derive from one shared secret file.
//
// The keys follow the clock: the key of turn i (the seconds since the epoch
// divided by the rotation period) encrypts the tickets issued during that
// turn, and is accepted for `lifetime` seconds after the turn ended. Every
// server that reads the same secret with the same period derives the same
// keys at the same time, so no server has to hand keys to another. A
// ticket's key name carries its turn, so finding its key costs one
// derivation; a ticket of an older turn that is still accepted is renewed.
//
// A record of ticket keys is shared by the configuration that made it and
// every context that uses it, each with a reference: a configuration that
// is given new keys lets go of the old ones, and the contexts built before
// keep them for as long as they live.
#include <jni.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>

#include "com_quendo_vfs_OpenSSLConfigExt.h"
#include "ssl_ext.h"

namespace {
constexpr size_t kMinSecret = 32;
constexpr size_t kMaxSecret = 1024;
}  // namespace

struct ssl_ticket_keys_t {
  std::atomic<int> refs;
  char* file;
  int rotate;
  int lifetime;
  pthread_mutex_t lock;
  unsigned char secret[kMaxSecret];
  size_t secret_len;
  ssl_watched_file_t watch;
};

namespace {

std::atomic<int> g_live_keys{0};

ssl_ticket_keys_t* keys_acquire(ssl_ticket_keys_t* k) {
  if (k != nullptr) k->refs.fetch_add(1);
  return k;
}

void keys_release(ssl_ticket_keys_t* k) {
  if (k == nullptr || k->refs.fetch_sub(1) != 1) return;
  free(k->file);
  pthread_mutex_destroy(&k->lock);
  OPENSSL_cleanse(k->secret, sizeof(k->secret));
  delete k;
  g_live_keys.fetch_sub(1);
}

// A context's reference goes with the context.
void free_keys(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  keys_release(static_cast<ssl_ticket_keys_t*>(ptr));
}

struct turn_keys_t {
  unsigned char name[16];  // 8 bytes of turn number, 8 bytes tying it to the secret
  unsigned char aes[32];
  unsigned char mac[32];
};

bool read_secret(const char* file, unsigned char* out, size_t* len, struct stat* st) {
  FILE* f = fopen(file, "rb");
  if (f == nullptr) return false;
  bool ok = fstat(fileno(f), st) == 0;
  size_t n = ok ? fread(out, 1, kMaxSecret, f) : 0;
  fclose(f);
  if (!ok || n < kMinSecret) return false;
  *len = n;
  return true;
}

// Takes in a changed secret file (looked at, at most, once a second). A file
// that went missing or short keeps the secret the server has.
void refresh(ssl_ticket_keys_t* k, time_t now) {
  struct stat st;
  if (ssl_file_changed(&k->watch, k->file, now, &st) != SSL_FILE_CHANGED) return;
  unsigned char secret[kMaxSecret];
  size_t len = 0;
  if (read_secret(k->file, secret, &len, &st)) {
    memcpy(k->secret, secret, len);
    k->secret_len = len;
  } else {
    fprintf(stderr, "ticket key file '%s' unreadable or shorter than %zu bytes: keeping the old keys\n", k->file,
            kMinSecret);
  }
  k->watch.seen = st;
  OPENSSL_cleanse(secret, sizeof(secret));
}

void derive_part(const ssl_ticket_keys_t* k, char label, uint64_t turn, unsigned char out[32]) {
  unsigned char data[9];
  data[0] = (unsigned char)label;
  for (int i = 0; i < 8; i++) data[1 + i] = (unsigned char)(turn >> (56 - 8 * i));
  unsigned int n = 32;
  HMAC(EVP_sha256(), k->secret, (int)k->secret_len, data, sizeof(data), out, &n);
}

void derive(const ssl_ticket_keys_t* k, uint64_t turn, turn_keys_t* out) {
  unsigned char tag[32];
  derive_part(k, 'n', turn, tag);
  for (int i = 0; i < 8; i++) out->name[i] = (unsigned char)(turn >> (56 - 8 * i));
  memcpy(out->name + 8, tag, 8);
  derive_part(k, 'a', turn, out->aes);
  derive_part(k, 'm', turn, out->mac);
}

pthread_once_t g_index_once = PTHREAD_ONCE_INIT;
int g_keys_index = -1;

void make_index() { g_keys_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_keys); }

void use_keys(SSL_CTX* ctx, ssl_ticket_keys_t* k) {
  if (SSL_CTX_set_ex_data(ctx, g_keys_index, k)) keys_acquire(k);
}

bool set_mac_key(EVP_MAC_CTX* hctx, unsigned char* key) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key, 32),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end(),
  };
  return EVP_MAC_CTX_set_params(hctx, params) == 1;
}

int ticket_key_cb(SSL* ssl, unsigned char name[16], unsigned char iv[EVP_MAX_IV_LENGTH], EVP_CIPHER_CTX* cctx,
                  EVP_MAC_CTX* hctx, int enc) {
  ssl_ticket_keys_t* k = static_cast<ssl_ticket_keys_t*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), g_keys_index));
  if (k == nullptr) return enc ? -1 : 0;
  time_t now = ssl_ext_now();
  uint64_t current = (uint64_t)now / (uint64_t)k->rotate;
  turn_keys_t keys;
  pthread_mutex_lock(&k->lock);
  refresh(k, now);
  int result;
  if (enc) {
    derive(k, current, &keys);
    pthread_mutex_unlock(&k->lock);
    memcpy(name, keys.name, sizeof(keys.name));
    result = RAND_bytes(iv, 16) == 1 && EVP_EncryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, keys.aes, iv) == 1 &&
                     set_mac_key(hctx, keys.mac)
                 ? 1
                 : -1;
  } else {
    uint64_t turn = 0;
    for (int i = 0; i < 8; i++) turn = (turn << 8) | name[i];
    derive(k, turn, &keys);
    pthread_mutex_unlock(&k->lock);
    // One turn ahead is allowed for servers whose clocks differ a little.
    bool known = CRYPTO_memcmp(keys.name + 8, name + 8, 8) == 0 && turn <= current + 1 &&
                 (long long)(turn + 1) * k->rotate + k->lifetime > (long long)now;
    if (!known) {
      result = 0;  // a full handshake, and a new ticket
    } else if (EVP_DecryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, keys.aes, iv) != 1 ||
               !set_mac_key(hctx, keys.mac)) {
      result = -1;
    } else {
      result = turn == current ? 1 : 2;
    }
  }
  OPENSSL_cleanse(&keys, sizeof(keys));
  return result;
}

}  // namespace

int ssl_tickets_live_keys() { return g_live_keys.load(); }

void ssl_tickets_share(SSL_CTX* from, SSL_CTX* to) {
  pthread_once(&g_index_once, make_index);
  auto* k = static_cast<ssl_ticket_keys_t*>(SSL_CTX_get_ex_data(from, g_keys_index));
  if (k != nullptr) use_keys(to, k);
}

void ssl_tickets_apply(ssl_config_t* config, SSL_CTX* ctx) {
  ssl_config_ext_t* ext = config->ext;
  if (ext == nullptr) return;
  bool no_cache = !config->enable_session_cache;
  if (ext->tickets_off || (ext->tickets_need_cache && no_cache)) {
    // TLS 1.2 then resumes by session id from the cache alone; TLS 1.3 gets
    // tickets that only name a cached session, or none without the cache.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (no_cache) SSL_CTX_set_num_tickets(ctx, 0);
    return;
  }
  if (ext->ticket_keys != nullptr) {
    pthread_once(&g_index_once, make_index);
    use_keys(ctx, ext->ticket_keys);
    SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticket_key_cb);
  }
}

extern "C" {

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLConfigExt_setTicketKeys(JNIEnv* env, jclass, jlong p_config,
                                                                        jstring j_file, jint rotate,
                                                                        jint lifetime) {
  ssl_config_ext_t* ext = ssl_ext_of(env, p_config);
  if (ext == nullptr) return;
  char* file = ssl_ext_text(env, j_file);
  if (file == nullptr) {
    keys_release(ext->ticket_keys);
    ext->ticket_keys = nullptr;
    return;
  }
  if (rotate <= 0 || lifetime < 0) {
    halverin_printf_exception(env, kConfigException,
                              "<openssl> ticket keys need a rotation period above 0 and a lifetime of 0 or more "
                              "seconds (got %d and %d)",
                              (int)rotate, (int)lifetime);
    free(file);
    return;
  }
  ssl_ticket_keys_t* k = new ssl_ticket_keys_t();
  if (!read_secret(file, k->secret, &k->secret_len, &k->watch.seen)) {
    halverin_printf_exception(env, kConfigException,
                              "<openssl> can't read ticket key file '%s', or it holds fewer than %zu bytes", file,
                              kMinSecret);
    OPENSSL_cleanse(k->secret, sizeof(k->secret));
    delete k;
    free(file);
    return;
  }
  k->refs = 1;  // the configuration's
  k->file = file;
  k->rotate = rotate;
  k->lifetime = lifetime;
  k->watch.checked = ssl_ext_now();
  pthread_mutex_init(&k->lock, nullptr);
  g_live_keys.fetch_add(1);
  ssl_ticket_keys_t* old = ext->ticket_keys;
  ext->ticket_keys = k;
  keys_release(old);
}

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLConfigExt_setTickets(JNIEnv* env, jclass, jlong p_config,
                                                                     jboolean enabled, jboolean without_cache) {
  ssl_config_ext_t* ext = ssl_ext_of(env, p_config);
  if (ext == nullptr) return;
  ext->tickets_off = enabled ? 0 : 1;
  ext->tickets_need_cache = without_cache ? 0 : 1;
}

}  // extern "C"
