// SPDX-License-Identifier: Apache-2.0
// Settings of a TLS configuration beyond its own record: certificates per
// listener and per host name, OCSP stapling, reload, session-ticket keys,
// TLS 1.3 suites, groups and version bounds, and keys from stores. The
// units ssl_certs, ssl_ocsp, ssl_tickets, ssl_protocol and ssl_provider
// implement them on the helpers of ssl_ext; ssl_context applies them to a
// context when it is built.
#pragma once

#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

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

// Raised where "<openssl> out of memory" is all there is to say.
constexpr const char kOutOfMemory[] = "<openssl> out of memory";

// The extension record of a configuration, made on first use; null for a
// configuration handle of 0, and (with a ConfigException raised) without memory.
ssl_config_ext_t* ssl_ext_of(JNIEnv* env, jlong p_config);
// A heap copy of a Java string (cut at 1023 bytes); null for null or empty.
char* ssl_ext_text(JNIEnv* env, jstring s);
// Puts `value` (heap, or null) in `field`, freeing the text it replaces.
void ssl_ext_replace(char** field, char* value);
// The start of a setter of one text: the configuration's extension record
// into *ext and the text as the result. A null or empty text clears `field`
// and gives null, and so does a configuration handle of 0 (with *ext null).
char* ssl_ext_setting(JNIEnv* env, jlong p_config, jstring s, ssl_config_ext_t** ext,
                      char* ssl_config_ext_t::*field);
// Settings that OpenSSL must accept are tried when they are given, so the
// caller learns what is wrong while the configuration still builds as
// before: `check(scratch)` tries one on a server context made for the
// purpose (null when none could be made) and raises the exception itself
// when it refuses.
template <typename Check>
bool ssl_ext_try(Check check) {
  SSL_CTX* scratch = SSL_CTX_new(TLS_server_method());
  bool ok = check(scratch);
  SSL_CTX_free(scratch);
  return ok;
}
// A setter of one text that OpenSSL must accept: `check(scratch, config,
// value)` tries it as ssl_ext_try does; the value then replaces the one in
// `field`, or is freed. A null or empty text clears `field`.
template <typename Check>
void ssl_ext_set_checked(JNIEnv* env, jlong p_config, jstring s, char* ssl_config_ext_t::*field, Check check) {
  ssl_config_ext_t* ext;
  char* value = ssl_ext_setting(env, p_config, s, &ext, field);
  if (value == nullptr) return;
  ssl_config_t* config = reinterpret_cast<ssl_config_t*>(p_config);
  if (ssl_ext_try([&](SSL_CTX* scratch) { return check(scratch, config, static_cast<const char*>(value)); })) {
    ssl_ext_replace(&(ext->*field), value);
  } else {
    free(value);
  }
}
// Raises a ConfigException with the formatted text (a prefix such as
// "<openssl> can't load provider 'x'") and OpenSSL's last queued error line
// after it; the queue is emptied. Always false, for `return ssl_ext_fail(...)`.
bool ssl_ext_fail(JNIEnv* env, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The clock of what follows the time of day while a server runs (the OCSP
// responses' validity, the ticket keys' turns, the once-a-second look at
// their files): seconds since the epoch. Tests put a clock of their own in
// its place; null gives time() back.
time_t ssl_ext_now();
void ssl_ext_set_clock(time_t (*clock)());

// Whether two stat results are of the same file, unchanged.
inline bool ssl_same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}
// A file read again while a server runs (an OCSP response, a ticket secret)
// when it changed; it is looked at no more than once a second.
struct ssl_watched_file_t {
  time_t checked;    // the second it was last looked at
  struct stat seen;  // what it was when last read
};
enum ssl_file_change_t {
  SSL_FILE_SAME,     // unchanged, or looked at this second already
  SSL_FILE_CHANGED,  // *st holds its new status; the caller reads it and keeps *st in `seen`
  SSL_FILE_GONE,     // it cannot be looked at (errno says why)
};
ssl_file_change_t ssl_file_changed(ssl_watched_file_t* w, const char* file, time_t now, struct stat* st);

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
// the listener's ticket keys with ssl_tickets_share. Each context that uses
// a ticket-key record holds a reference to it, and so does the
// configuration until a new record replaces it.
void ssl_tickets_apply(ssl_config_t* config, SSL_CTX* ctx);
void ssl_tickets_share(SSL_CTX* from, SSL_CTX* to);
// Records alive in the process (tests watch replacements with it).
int ssl_tickets_live_keys();

// ssl_protocol: suites, groups, versions.
bool ssl_protocol_apply(JNIEnv* env, ssl_config_ext_t* ext, SSL_CTX* ctx);

// ssl_provider: a private key from an OpenSSL store URI (or a file through
// the store's file loader); null after raising an exception.
EVP_PKEY* ssl_provider_load_key(JNIEnv* env, const char* uri, const char* password);
// The key password for OpenSSL (PEM files and stores alike): `userdata` is
// the password; without one the read fails instead of prompting.
int password_callback(char* buf, int size, int rwflag, void* userdata);
