// SPDX-License-Identifier: Apache-2.0
// OCSP stapling from a DER response that the operator fetches and keeps in
// a file. The file is looked at again (at most once a second) at the
// handshakes that ask for a staple, and read again when it changed. A
// response is stapled only while it is a successful one for exactly this
// certificate (by issuer and serial), says "good" and has not expired;
// otherwise the handshake goes without a staple and standard error says why,
// once per file change or expiry.
#include <errno.h>
#include <jni.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <vector>

#include "com_quendo_vfs_OpenSSLConfigExt.h"
#include "ssl_ext.h"

namespace {

// Staples a stored OCSP response to handshakes, one source per certificate, and vets it both when
// it is configured and when its file changes. ssl_ocsp_attach finds the context's certificate and
// issuer, has ssl_ocsp_check judge the file, and appends a source to a list kept in the context's
// ex data. During a handshake staple picks the source by certificate, lets refresh update it under
// the source's lock, and hands OpenSSL a copy. The list itself has no lock, so attach everything
// before the context serves handshakes. Certificate and chain must be loaded before attaching.
constexpr long kMaxResponseBytes = 1 << 20;
constexpr long kClockSkewSeconds = 300;  // a response made on a clock a little ahead is still good

// One stapled certificate. The source owns file and holds a reference on leaf and issuer; lock
// guards watch, der and next_update, which handshakes on several threads may change. A next_update
// of 0 means the response names no end.
struct ocsp_source_t {
  char* file = nullptr;
  X509* leaf = nullptr;
  X509* issuer = nullptr;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  ssl_watched_file_t watch = {};
  std::vector<unsigned char> der;  // empty: nothing to staple
  time_t next_update = 0;
};

struct ocsp_list_t {
  std::vector<ocsp_source_t*> sources;
};

// OpenSSL calls this when a context is freed, also for contexts that never had a response
// attached, hence the null check.
void free_list(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  ocsp_list_t* list = static_cast<ocsp_list_t*>(ptr);
  if (list == nullptr) return;
  for (ocsp_source_t* s : list->sources) {
    free(s->file);
    X509_free(s->leaf);
    X509_free(s->issuer);
    pthread_mutex_destroy(&s->lock);
    delete s;
  }
  delete list;
}

pthread_once_t g_index_once = PTHREAD_ONCE_INIT;
int g_list_index = -1;

void make_index() { g_list_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_list); }

// Takes sizes from 1 byte to kMaxResponseBytes and fails on a short read. st comes from the open
// descriptor, so it describes the very file that was read, even if the path is replaced meanwhile.
bool read_file(const char* file, std::vector<unsigned char>* out, struct stat* st) {
  FILE* f = fopen(file, "rb");
  if (f == nullptr) return false;
  bool ok = fstat(fileno(f), st) == 0 && st->st_size > 0 && st->st_size <= kMaxResponseBytes;
  if (ok) {
    out->resize((size_t)st->st_size);
    ok = fread(out->data(), 1, out->size(), f) == out->size();
  }
  fclose(f);
  return ok;
}

// The fields are UTC, so timegm is used and not mktime, which would apply the local zone. Absent
// and unparsable times both give 0; for an expiry time that is present, 0 lies before now and
// counts as expired.
time_t as_time(const ASN1_GENERALIZEDTIME* t) {
  struct tm tm = {};
  if (t == nullptr || !ASN1_TIME_to_tm(t, &tm)) return 0;
  return timegm(&tm);
}

// Brings a source up to date with its file and the clock; the lock is held.
void refresh(ocsp_source_t* s, time_t now) {
  struct stat st;
  ssl_file_change_t change = ssl_file_changed(&s->watch, s->file, now, &st);
  if (change == SSL_FILE_GONE) {
    if (!s->der.empty()) fprintf(stderr, "OCSP response '%s' not stapled: %s\n", s->file, strerror(errno));
    s->der.clear();
    // Forget the old file's state, so that a file that comes back is not compared with the one
    // that went.
    memset(&s->watch.seen, 0, sizeof(s->watch.seen));
  } else if (change == SSL_FILE_CHANGED) {
    std::vector<unsigned char> der;
    // This default is reported when read_file fails, since only ssl_ocsp_check writes another
    // reason.
    char why[200] = "cannot be read";
    time_t next = 0;
    if (read_file(s->file, &der, &st) &&
        ssl_ocsp_check(der.data(), (long)der.size(), s->leaf, s->issuer, now, why, sizeof(why), &next)) {
      s->der.swap(der);
      s->next_update = next;
    } else {
      fprintf(stderr, "OCSP response '%s' not stapled: %s\n", s->file, why);
      s->der.clear();
    }
    // Recorded for a refused response too, so that a bad file is not parsed and reported anew at
    // each look.
    s->watch.seen = st;
  }
  // Catches a response that was good when read and ran out since. Clearing der also keeps the
  // message from repeating at the next handshake.
  if (!s->der.empty() && s->next_update != 0 && now >= s->next_update) {
    fprintf(stderr, "OCSP response '%s' not stapled: it has expired\n", s->file);
    s->der.clear();
  }
}

// Runs inside the handshake. The first source for the chosen certificate decides alone: if it has
// nothing to staple, later sources for the same certificate are not tried. NOACK lets the
// handshake go on without a staple.
int staple(SSL* ssl, void* arg) {
  ocsp_list_t* list = static_cast<ocsp_list_t*>(arg);
  X509* leaf = SSL_get_certificate(ssl);  // the one chosen for this client
  if (list == nullptr || leaf == nullptr) return SSL_TLSEXT_ERR_NOACK;
  for (ocsp_source_t* s : list->sources) {
    if (X509_cmp(s->leaf, leaf) != 0) continue;
    pthread_mutex_lock(&s->lock);
    refresh(s, ssl_ext_now());
    unsigned char* copy = nullptr;
    long len = (long)s->der.size();
    // Copied under the lock because another handshake's refresh may swap or clear der as soon as
    // it is released. OpenSSL frees the response with OPENSSL_free, so the copy must come from its
    // own allocator.
    if (len > 0) copy = static_cast<unsigned char*>(OPENSSL_memdup(s->der.data(), (size_t)len));
    pthread_mutex_unlock(&s->lock);
    if (copy == nullptr) return SSL_TLSEXT_ERR_NOACK;
    if (!SSL_set_tlsext_status_ocsp_resp(ssl, copy, len)) {  // takes the copy on success
      OPENSSL_free(copy);
      return SSL_TLSEXT_ERR_NOACK;
    }
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The result is borrowed from the context's chain; a caller that keeps it needs its own reference.
// Null when there is no chain or no certificate in it issued the leaf.
X509* issuer_in_chain(SSL_CTX* ctx, X509* leaf) {
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get0_chain_certs(ctx, &chain);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); i++) {
    X509* c = sk_X509_value(chain, i);
    if (X509_check_issued(c, leaf) == X509_V_OK) return c;
  }
  return nullptr;
}

}  // namespace

// Returns true and sets next_update only for a usable response; otherwise why holds the reason.
// The tests run in order, as the later ones need what the earlier ones established: the times, for
// instance, are filled in by the status lookup.
bool ssl_ocsp_check(const unsigned char* der, long len, X509* leaf, X509* issuer, time_t now, char* why,
                    size_t room, time_t* next_update) {
  const unsigned char* p = der;
  OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &p, len);
  OCSP_BASICRESP* basic = resp != nullptr ? OCSP_response_get1_basic(resp) : nullptr;
  OCSP_CERTID* id = basic != nullptr ? OCSP_cert_to_id(nullptr, leaf, issuer) : nullptr;
  int status = -1, reason = 0;
  ASN1_GENERALIZEDTIME *revoked = nullptr, *this_update = nullptr, *next = nullptr;
  bool ok = false;
  if (resp == nullptr) {
    snprintf(why, room, "it is not a DER OCSP response");
  } else if (OCSP_response_status(resp) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    snprintf(why, room, "the responder reported status %d", OCSP_response_status(resp));
  } else if (basic == nullptr || id == nullptr) {
    snprintf(why, room, "it holds no basic response");
  } else if (!OCSP_resp_find_status(basic, id, &status, &reason, &revoked, &this_update, &next)) {
    snprintf(why, room, "it does not match the certificate");
  } else if (status != V_OCSP_CERTSTATUS_GOOD) {
    snprintf(why, room, "it says the certificate is %s", OCSP_cert_status_str(status));
  } else if (next != nullptr && as_time(next) <= now) {
    snprintf(why, room, "it has expired");
  } else if (this_update != nullptr && as_time(this_update) > now + kClockSkewSeconds) {
    // With now at 1000, a start time of 1300 still passes and 1301 is refused.
    snprintf(why, room, "it is not valid yet");
  } else {
    *next_update = as_time(next);
    ok = true;
  }
  OCSP_CERTID_free(id);
  OCSP_BASICRESP_free(basic);
  OCSP_RESPONSE_free(resp);
  // Failed parses leave entries in the thread's error queue, which a later SSL_get_error on this
  // thread could take for a connection failure.
  ERR_clear_error();
  return ok;
}

// On false a Java exception has been raised and the context is unchanged.
bool ssl_ocsp_attach(JNIEnv* env, SSL_CTX* ctx, const char* file) {
  pthread_once(&g_index_once, make_index);
  X509* leaf = SSL_CTX_get0_certificate(ctx);
  X509* issuer = leaf != nullptr ? issuer_in_chain(ctx, leaf) : nullptr;
  if (issuer == nullptr) {
    halverin_printf_exception(env, kConfigException,
                              "<openssl> OCSP response '%s' needs the certificate's issuer in its chain", file);
    return false;
  }
  std::vector<unsigned char> der;
  struct stat st;
  if (!read_file(file, &der, &st)) {
    halverin_printf_exception(env, kConfigException, "<openssl> can't read OCSP response '%s'", file);
    return false;
  }
  char why[200];
  time_t next = 0;
  if (!ssl_ocsp_check(der.data(), (long)der.size(), leaf, issuer, ssl_ext_now(), why, sizeof(why), &next)) {
    halverin_printf_exception(env, kConfigException, "<openssl> OCSP response '%s' is not usable: %s", file, why);
    return false;
  }
  // The first response creates the list and registers the callback; later ones, for the context's
  // other certificates, only append to it.
  ocsp_list_t* list = static_cast<ocsp_list_t*>(SSL_CTX_get_ex_data(ctx, g_list_index));
  if (list == nullptr) {
    list = new ocsp_list_t();
    SSL_CTX_set_ex_data(ctx, g_list_index, list);
    SSL_CTX_set_tlsext_status_cb(ctx, staple);
    SSL_CTX_set_tlsext_status_arg(ctx, list);
  }
  ocsp_source_t* s = new ocsp_source_t();
  s->file = strdup(file);
  // leaf and issuer are borrowed from the context, so the source takes references that free_list
  // gives back.
  X509_up_ref(leaf);
  s->leaf = leaf;
  X509_up_ref(issuer);
  s->issuer = issuer;
  s->der.swap(der);
  s->watch.seen = st;
  s->next_update = next;
  list->sources.push_back(s);
  return true;
}

extern "C" {

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLConfigExt_setOcspResponse(JNIEnv* env, jclass, jlong p_config,
                                                                          jstring j_file) {
  // Checked against the configuration's own certificate and chain.
  auto check = [env](SSL_CTX* scratch, ssl_config_t* config, const char* file) {
    bool loaded = scratch != nullptr && config->certificate_file != nullptr &&
                  SSL_CTX_use_certificate_file(scratch, config->certificate_file, SSL_FILETYPE_PEM) == 1 &&
                  (config->certificate_chain_file == nullptr || ssl_chain_load(scratch, config->certificate_chain_file));
    ERR_clear_error();
    if (!loaded) {
      halverin_printf_exception(env, kConfigException,
                                "<openssl> OCSP response '%s' needs the configuration's certificate and chain", file);
      return false;
    }
    return ssl_ocsp_attach(env, scratch, file);
  };
  ssl_ext_set_checked(env, p_config, j_file, &ssl_config_ext_t::ocsp_file, check);
}

}  // extern "C"
