// Settings of a TLS configuration beyond its own record: certificates per
// listener and per host name, OCSP stapling, reload, session-ticket keys,
// TLS 1.3 suites, groups and version bounds, and keys from stores. The
// units ssl_certs, ssl_ocsp, ssl_tickets, ssl_protocol and ssl_provider
// implement them; ssl_ext applies them to a context when it is built.
#pragma once

#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "halverin_ssl.h"

struct ssl_ticket_keys_t;
struct ssl_ocsp_t;

// One certificate with its key, added beside the configuration's own.
struct ssl_cert_entry_t {
  char* names;  // host names it serves; null: the default set
  char* cert;
  char* key;  // PEM file or store URI
  char* chain;
  char* ocsp;
  ssl_cert_entry_t* next;
};

struct ssl_config_ext_t {
  ssl_cert_entry_t* certs;  // in the order they were added
  char* ocsp_file;          // staple of the configuration's own certificate
  char* key_uri;            // the configuration's own key from a store
  char* ciphersuites;       // TLS 1.3
  char* groups;
  int min_version;  // 0: no bound
  int max_version;
  int tickets_off;
  int tickets_need_cache;  // no tickets while the session cache is off
  ssl_ticket_keys_t* ticket_keys;
};

// The extension record of a configuration, made on first use; null for a
// configuration handle of 0, and (with a ConfigException raised) without memory.
ssl_config_ext_t* ssl_ext_of(JNIEnv* env, jlong p_config);
// A heap copy of a Java string (cut at 1023 bytes); null for null or empty.
char* ssl_ext_text(JNIEnv* env, jstring s);
// The start of a setter of one text: the configuration's extension record
// into *ext and the text as the result. A null or empty text clears `field`
// and gives null, and so does a configuration handle of 0 (with *ext null).
char* ssl_ext_setting(JNIEnv* env, jlong p_config, jstring s, ssl_config_ext_t** ext,
                      char* ssl_config_ext_t::*field);
// The end of a setter whose value OpenSSL must accept: `check` tries it on a
// server context made for the purpose (null when none could be made) and
// raises the exception itself when it refuses; the value then goes into
// `field`, or is freed.
template <typename Check>
void ssl_ext_set_checked(ssl_config_ext_t* ext, char* ssl_config_ext_t::*field, char* value, Check check) {
  SSL_CTX* scratch = SSL_CTX_new(TLS_server_method());
  bool ok = check(scratch);
  SSL_CTX_free(scratch);
  if (ok) {
    ext->*field = value;
  } else {
    free(value);
  }
}
// Whether two stat results are of the same file, unchanged: the files read
// again while a server runs (OCSP responses, ticket secrets) are re-read
// only when this says no.
inline bool ssl_same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}
// Raises a ConfigException with OpenSSL's first queued error line appended
// to `what` (a prefix such as "cannot load provider 'x'").
void ssl_ext_fail(JNIEnv* env, const char* what);

// ssl_certs: the listener's certificate sets and the host-name selection.
bool ssl_certs_apply(JNIEnv* env, ssl_config_t* config, SSL_CTX* ctx);
// Loads one certificate, its key (file or store URI) and its chain into ctx;
// false after raising an exception.
bool ssl_certs_load_pair(JNIEnv* env, SSL_CTX* ctx, const char* cert, const char* key, const char* chain,
                         const char* password);
// Cert-set contexts alive in the process (tests watch reloads with it).
int ssl_certs_live_sets();

// ssl_ocsp: the staple of the context's current certificate (the one just
// loaded, whose issuer must be in its chain), from a DER file; false after
// raising an exception.
bool ssl_ocsp_attach(JNIEnv* env, SSL_CTX* ctx, const char* file);
// Checks a DER OCSP response against a certificate and its issuer; on
// failure `why` tells the reason. *next_update gets the end of its validity
// (0: none given).
bool ssl_ocsp_check(const unsigned char* der, long len, X509* leaf, X509* issuer, time_t now, char* why,
                    size_t room, time_t* next_update);

// ssl_tickets: ticket keys and switches. A set context of a listener takes
// the listener's ticket keys with ssl_tickets_share.
bool ssl_tickets_apply(JNIEnv* env, ssl_config_t* config, SSL_CTX* ctx);
void ssl_tickets_share(SSL_CTX* from, SSL_CTX* to);

// ssl_protocol: suites, groups, versions.
bool ssl_protocol_apply(JNIEnv* env, ssl_config_ext_t* ext, SSL_CTX* ctx);

// ssl_provider: a private key from an OpenSSL store URI (or a file through
// the store's file loader); null after raising an exception.
EVP_PKEY* ssl_provider_load_key(JNIEnv* env, const char* uri, const char* password);
