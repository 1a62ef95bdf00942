// SPDX-License-Identifier: Apache-2.0
// Certificates of a listener beyond its configuration's own: more key pairs
// in the default set (RSA and ECDSA side by side: OpenSSL picks what the
// client can verify), sets chosen by the host name a client asks for (SNI),
// and the swap of all of them while the listener runs.
//
// A listener's context stays the one its configuration built: connection
// records keep a pointer to it for as long as they live. The certificates
// it serves live in separate contexts ("sets") held by a reference-counted
// table; the server-name callback moves each handshake onto the set it
// needs with SSL_set_SSL_CTX, which takes a reference of its own. A reload
// builds a new table and swaps it in: handshakes from then on take the new
// sets, connections already open keep the context they hold, and a set goes
// when the last connection using it and the table that held it are gone.
//
// Engine keys are loaded with the deprecated engine interface, like the
// configuration's own key.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <ctype.h>
#include <jni.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <string>
#include <vector>

#include "com_quendo_vfs_OpenSSLConfigExt.h"
#include "ssl_ext.h"

namespace {

std::atomic<int> g_live_sets{0};

struct cert_table_t {
  std::atomic<int> refs{1};
  SSL_CTX* default_set = nullptr;  // null: the listener's own context
  std::vector<SSL_CTX*> sets;      // one reference each, default_set included
  std::vector<std::pair<std::string, SSL_CTX*>> names;  // lower case; "*.x" matches one label
};

struct listener_t {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  cert_table_t* table = nullptr;
  SSL_CTX* base = nullptr;  // the listener's own context, which owns this record
  const char* next_protos = nullptr;
};

void table_release(cert_table_t* t) {
  if (t == nullptr || t->refs.fetch_sub(1) != 1) return;
  for (SSL_CTX* s : t->sets) SSL_CTX_free(s);
  delete t;
}

void free_listener(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  listener_t* l = static_cast<listener_t*>(ptr);
  if (l == nullptr) return;
  table_release(l->table);
  pthread_mutex_destroy(&l->lock);
  delete l;
}

void free_set(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  if (ptr != nullptr) g_live_sets.fetch_sub(1);
}

pthread_once_t g_index_once = PTHREAD_ONCE_INIT;
int g_listener_index = -1;
int g_set_index = -1;

void make_indexes() {
  g_listener_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_listener);
  g_set_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_set);
}

listener_t* listener_of(SSL_CTX* ctx) {
  pthread_once(&g_index_once, make_indexes);
  return ctx != nullptr ? static_cast<listener_t*>(SSL_CTX_get_ex_data(ctx, g_listener_index)) : nullptr;
}

bool name_matches(const std::string& pattern, const char* name) {
  if (pattern.compare(0, 2, "*.") == 0) {
    const char* dot = strchr(name, '.');
    return dot != nullptr && dot != name && strcasecmp(dot + 1, pattern.c_str() + 2) == 0;
  }
  return strcasecmp(pattern.c_str(), name) == 0;
}

SSL_CTX* pick(const cert_table_t* t, const char* name) {
  if (name != nullptr) {
    for (const auto& entry : t->names) {
      if (name_matches(entry.first, name)) return entry.second;
    }
  }
  return t->default_set;
}

// Every name is accepted, as without sets: a name no set lists gets the default.
int select_by_name(SSL* s, int*, void* arg) {
  listener_t* l = static_cast<listener_t*>(arg);
  pthread_mutex_lock(&l->lock);
  cert_table_t* t = l->table;
  if (t != nullptr) t->refs.fetch_add(1);
  pthread_mutex_unlock(&l->lock);
  SSL_CTX* target = t != nullptr ? pick(t, SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) : nullptr;
  if (target == nullptr) target = l->base;
  if (SSL_get_SSL_CTX(s) != target) SSL_set_SSL_CTX(s, target);
  table_release(t);
  return SSL_TLSEXT_ERR_OK;
}

// A context for one set: what a handshake reads from the context it runs on
// once it has moved there (trusted CAs for client certificates, protocol
// negotiation, the session-id context); everything else stays the listener's.
SSL_CTX* new_set(listener_t* l) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  ssl_set_session_id_context(ctx);
  SSL_CTX_set1_cert_store(ctx, SSL_CTX_get_cert_store(l->base));
  // The level is part of the certificates' settings, which move with the set;
  // a cipher string may have changed the listener's.
  SSL_CTX_set_security_level(ctx, SSL_CTX_get_security_level(l->base));
  if (l->next_protos != nullptr) quendo_ssl_npn_register_server(ctx, const_cast<char*>(l->next_protos));
  ssl_tickets_share(l->base, ctx);
  SSL_CTX_set_ex_data(ctx, g_set_index, ctx);
  g_live_sets.fetch_add(1);
  return ctx;
}

// A certificate and its chain as the context's current certificate.
bool load_cert_chain(JNIEnv* env, SSL_CTX* ctx, const char* cert, const char* chain) {
  if (cert == nullptr || SSL_CTX_use_certificate_file(ctx, cert, SSL_FILETYPE_PEM) != 1)
    return ssl_ext_fail(env, "<openssl> can't load certificate '%s'", cert != nullptr ? cert : "(null)");
  if (chain != nullptr && !ssl_chain_load(ctx, chain))
    return ssl_ext_fail(env, "<openssl> can't load certificate chain '%s'", chain);
  return true;
}

bool load_entry(JNIEnv* env, SSL_CTX* ctx, const ssl_cert_entry_t* e, const char* password) {
  if (!ssl_certs_load_pair(env, ctx, e->cert, e->key, e->chain, password)) return false;
  return e->ocsp == nullptr || ssl_ocsp_attach(env, ctx, e->ocsp);
}

bool load_engine_key(JNIEnv* env, SSL_CTX* ctx, ssl_config_t* config, ENGINE* engine) {
  if (engine == nullptr || config->engine_key == nullptr) {
    halverin_throw_exception(env, kConfigException, "<openssl> the configuration names no private key");
    return false;
  }
  EVP_PKEY* key = ENGINE_load_private_key(engine, config->engine_key, nullptr, config->password);
  if (key == nullptr) return ssl_ext_fail(env, "<openssl> engine can't load the private key '%s'", config->engine_key);
  int r = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (r != 1 || !SSL_CTX_check_private_key(ctx))
    return ssl_ext_fail(env, "<openssl> engine key '%s' does not match the certificate", config->engine_key);
  return true;
}

// The configuration's own certificate and key as the first pair of a set.
bool load_own_pair(JNIEnv* env, SSL_CTX* ctx, ssl_config_t* config, ENGINE* engine) {
  ssl_config_ext_t* ext = config->ext;
  const char* key = ext != nullptr && ext->key_uri != nullptr ? ext->key_uri : config->key_file;
  if (config->certificate_file == nullptr) {
    halverin_throw_exception(env, kConfigException, "<openssl> the configuration names no certificate");
    return false;
  }
  if (key == nullptr) {
    if (!load_cert_chain(env, ctx, config->certificate_file, config->certificate_chain_file) ||
        !load_engine_key(env, ctx, config, engine))
      return false;
  } else if (!ssl_certs_load_pair(env, ctx, config->certificate_file, key, config->certificate_chain_file,
                                  config->password)) {
    return false;
  }
  return ext == nullptr || ext->ocsp_file == nullptr ||
         ssl_ocsp_attach(env, ctx, ext->ocsp_file);
}

// The sets of a configuration: entries with the same host names share one.
// With `own_default` the default set is built too (the configuration's own
// pair and the entries without names); otherwise those are in the
// listener's context already. Null after raising an exception.
cert_table_t* build_table(JNIEnv* env, ssl_config_t* config, listener_t* l, bool own_default, ENGINE* engine) {
  cert_table_t* t = new cert_table_t();
  ssl_cert_entry_t* entries = config->ext != nullptr ? config->ext->certs : nullptr;
  if (own_default) {
    SSL_CTX* d = new_set(l);
    if (d != nullptr) t->sets.push_back(d);
    bool ok = d != nullptr && load_own_pair(env, d, config, engine);
    for (ssl_cert_entry_t* e = entries; ok && e != nullptr; e = e->next) {
      if (e->names == nullptr) ok = load_entry(env, d, e, config->password);
    }
    if (!ok) {
      if (d == nullptr) halverin_throw_exception(env, kConfigException, kOutOfMemory);
      table_release(t);
      return nullptr;
    }
    t->default_set = d;
  }
  std::vector<const char*> done;
  for (ssl_cert_entry_t* e = entries; e != nullptr; e = e->next) {
    if (e->names == nullptr) continue;
    bool seen = false;
    for (const char* n : done) seen = seen || strcmp(n, e->names) == 0;
    if (seen) continue;
    done.push_back(e->names);
    SSL_CTX* set = new_set(l);
    if (set == nullptr) {
      halverin_throw_exception(env, kConfigException, kOutOfMemory);
      table_release(t);
      return nullptr;
    }
    t->sets.push_back(set);
    for (ssl_cert_entry_t* f = e; f != nullptr; f = f->next) {
      if (f->names == nullptr || strcmp(f->names, e->names) != 0) continue;
      if (!load_entry(env, set, f, config->password)) {
        table_release(t);
        return nullptr;
      }
    }
    std::string names = e->names;
    for (char& c : names) c = (char)tolower((unsigned char)c);
    for (size_t at = 0; at < names.size();) {
      size_t end = names.find_first_of(", \t", at);
      if (end == std::string::npos) end = names.size();
      if (end > at) t->names.emplace_back(names.substr(at, end - at), set);
      at = end + 1;
    }
  }
  return t;
}

void install(listener_t* l, cert_table_t* t) {
  pthread_mutex_lock(&l->lock);
  cert_table_t* old = l->table;
  l->table = t;
  pthread_mutex_unlock(&l->lock);
  table_release(old);
}

}  // namespace

int ssl_certs_live_sets() { return g_live_sets.load(); }

bool ssl_certs_load_pair(JNIEnv* env, SSL_CTX* ctx, const char* cert, const char* key, const char* chain,
                         const char* password) {
  ERR_clear_error();
  if (!load_cert_chain(env, ctx, cert, chain)) return false;
  if (key == nullptr) {
    halverin_printf_exception(env, kConfigException, "<openssl> certificate '%s' has no private key", cert);
    return false;
  }
  EVP_PKEY* pkey = ssl_provider_load_key(env, key, password);
  if (pkey == nullptr) return false;
  // A key of another type than the certificate's lands in a slot of its
  // own; the check of the current slot catches that as well.
  int r = SSL_CTX_use_PrivateKey(ctx, pkey);
  EVP_PKEY_free(pkey);
  if (r != 1 || !SSL_CTX_check_private_key(ctx))
    return ssl_ext_fail(env, "<openssl> private key '%s' does not match certificate '%s'", key, cert);
  ERR_clear_error();
  return true;
}

bool ssl_certs_apply(JNIEnv* env, ssl_config_t* config, SSL_CTX* ctx) {
  pthread_once(&g_index_once, make_indexes);
  listener_t* l = new listener_t();
  l->base = ctx;
  l->next_protos = config->next_protos;
  if (!SSL_CTX_set_ex_data(ctx, g_listener_index, l)) {
    delete l;
    halverin_throw_exception(env, kConfigException, kOutOfMemory);
    return false;
  }
  ssl_config_ext_t* ext = config->ext;
  if (ext != nullptr) {
    // The configuration's own certificate is the context's current one.
    if (ext->ocsp_file != nullptr && !ssl_ocsp_attach(env, ctx, ext->ocsp_file))
      return false;
    for (ssl_cert_entry_t* e = ext->certs; e != nullptr; e = e->next) {
      if (e->names == nullptr && !load_entry(env, ctx, e, config->password)) return false;
    }
  }
  cert_table_t* t = build_table(env, config, l, false, nullptr);
  if (t == nullptr) return false;
  install(l, t);
  SSL_CTX_set_tlsext_servername_callback(ctx, select_by_name);
  SSL_CTX_set_tlsext_servername_arg(ctx, l);
  return true;
}

extern "C" {

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLConfigExt_addCertificate(JNIEnv* env, jclass, jlong p_config,
                                                                         jstring j_names, jstring j_cert,
                                                                         jstring j_key, jstring j_chain,
                                                                         jstring j_ocsp) {
  ssl_config_ext_t* ext = ssl_ext_of(env, p_config);
  if (ext == nullptr) return;
  ssl_config_t* config = reinterpret_cast<ssl_config_t*>(p_config);
  ssl_cert_entry_t* e = static_cast<ssl_cert_entry_t*>(calloc(1, sizeof(ssl_cert_entry_t)));
  if (e == nullptr) {
    halverin_throw_exception(env, kConfigException, kOutOfMemory);
    return;
  }
  e->names = ssl_ext_text(env, j_names);
  e->cert = ssl_ext_text(env, j_cert);
  e->key = ssl_ext_text(env, j_key);
  e->chain = ssl_ext_text(env, j_chain);
  e->ocsp = ssl_ext_text(env, j_ocsp);
  bool ok = ssl_ext_try([&](SSL_CTX* scratch) {
    if (scratch == nullptr) halverin_throw_exception(env, kConfigException, kOutOfMemory);
    return scratch != nullptr && load_entry(env, scratch, e, config->password);
  });
  if (!ok) {
    free(e->names);
    free(e->cert);
    free(e->key);
    free(e->chain);
    free(e->ocsp);
    free(e);
    return;
  }
  ssl_cert_entry_t** tail = &ext->certs;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = e;
}

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLConfigExt_setKeyUri(JNIEnv* env, jclass, jlong p_config,
                                                                    jstring j_uri) {
  auto check = [env](SSL_CTX*, ssl_config_t* config, const char* uri) {
    EVP_PKEY* key = ssl_provider_load_key(env, uri, config->password);
    bool ok = key != nullptr;
    EVP_PKEY_free(key);
    return ok;
  };
  ssl_ext_set_checked(env, p_config, j_uri, &ssl_config_ext_t::key_uri, check);
}

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLConfigExt_reloadCertificates(JNIEnv* env, jclass, jlong p_ss,
                                                                             jlong p_config) {
  server_socket_t* ss = reinterpret_cast<server_socket_t*>(p_ss);
  ssl_config_t* config = reinterpret_cast<ssl_config_t*>(p_config);
  if (ss == nullptr || config == nullptr) return;
  listener_t* l = listener_of(static_cast<SSL_CTX*>(ss->context));
  if (l == nullptr) {
    halverin_throw_exception(env, kConfigException, "<openssl> reload needs a listener bound to TLS");
    return;
  }
  cert_table_t* t = build_table(env, config, l, true, static_cast<ENGINE*>(ss->engine));
  if (t != nullptr) install(l, t);
}

}  // extern "C"
