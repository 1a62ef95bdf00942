// SPDX-License-Identifier: Apache-2.0
// Private header of the TLS libraries: the TLS configuration record, the
// connection-operations table of TLS connections, and the functions the units
// of these libraries (and their unit tests) share. Nothing here is exported
// except the three negotiation functions.
#pragma once

#include <openssl/ssl.h>
#include <stddef.h>
#include <string.h>

#include "com_quendo_vfs_OpenSSLFactory.h"
#include "halverin_os.h"
#include "jni_util.h"

// The native copy of a listener's TLS settings. Only the TLS libraries look
// inside; libhalverin carries the pointer in server_socket_t.ssl_config.
struct ssl_config_t {
  JNIEnv* jni_env;  // reserved: kept for the layout of the record; nothing writes or reads it
  char* certificate_file;        // qel_malloc
  char* key_file;                // qel_malloc
  char* certificate_chain_file;  // malloc (as every text below)
  char* ca_certificate_path;
  char* ca_certificate_file;
  char* ca_revocation_path;
  char* ca_revocation_file;
  char* engine;
  char* engine_commands;
  char* engine_key;
  char* password;  // qel_malloc
  int alg_flags;
  int enable_session_cache;
  int session_cache_timeout;
  int unclean_shutdown;
  int verify_client;
  int verify_depth;
  char* cipher_suite;
  int is_honor_cipher_order;
  int is_compression;
  void* crl;
  char* next_protos;
  pthread_mutex_t ssl_lock;
  // Settings beyond the fields above (ssl_ext.h); null until one is made.
  struct ssl_config_ext_t* ext;
};
static_assert(offsetof(ssl_config_t, ext) == offsetof(ssl_config_t, ssl_lock) + sizeof(pthread_mutex_t),
              "extensions stay at the end of the record");

// Protocol bits of ssl_config_t.alg_flags: Java hands them over as
// OpenSSLFactory.PROTOCOL_*.
enum {
  ALG_SSL2 = 0x1,
  ALG_SSL3 = 0x2,
  ALG_TLS1 = 0x4,
};
static_assert(ALG_SSL2 == com_quendo_vfs_OpenSSLFactory_PROTOCOL_SSL2, "OpenSSLFactory.PROTOCOL_SSL2");
static_assert(ALG_SSL3 == com_quendo_vfs_OpenSSLFactory_PROTOCOL_SSL3, "OpenSSLFactory.PROTOCOL_SSL3");
static_assert(ALG_TLS1 == com_quendo_vfs_OpenSSLFactory_PROTOCOL_TLS1, "OpenSSLFactory.PROTOCOL_TLS1");

// The class of every refusal of a TLS configuration.
constexpr const char kConfigException[] = "com/quendo/config/ConfigException";

// The session-id context of every server context of the process, the
// listener's and those of its certificate sets alike: a session resumes
// across the sets of one listener, and only within this server.
constexpr unsigned char kSessionIdContext[] = {'T', 'a', 'r', 's', 'k', 0};
inline void ssl_set_session_id_context(SSL_CTX* ctx) {
  SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof(kSessionIdContext));
}

// Levels of ssl_config_t.verify_client.
enum {
  Q_VERIFY_NONE = 0,
  Q_VERIFY_OPTIONAL_NO_CA = 1,
  Q_VERIFY_OPTIONAL = 2,
  Q_VERIFY_REQUIRE = 3,
};

// OpenSSL 1.0 kept dynamic locks as an opaque record the application defines.
// The library never looks inside: each value is a heap block holding one mutex.
struct CRYPTO_dynlock_value {
  int dummy;
};

// Texts of the configuration (ssl_config): a malloc copy of a Java string,
// cut at 1023 bytes; null for a null string or when its characters cannot
// be obtained.
char* strdup_utf(JNIEnv* env, jstring s);

// Context creation (ssl_context). Failures raise their exception on env and
// return null.
SSL_CTX* ssl_create_context(JNIEnv* env, ssl_config_t* config, ENGINE* e);
ENGINE* ssl_engine_init(JNIEnv* env, ssl_config_t* config);
// Modes every context of the library shares, server or client.
void ssl_tune_context(SSL_CTX* ctx);
// Adds the chain file's certificates to the context's current certificate
// (ssl_chain); false when the file holds none or cannot be read.
bool ssl_chain_load(SSL_CTX* ctx, const char* file);

// Client contexts (ssl_client). A reference the caller frees to a context
// for an outgoing connection offering `protos` (heap, or null; taken over)
// for protocol negotiation, shared with connections that offer the same;
// null when none could be made.
SSL_CTX* ssl_client_context(char* protos);
// The server must present a certificate for `name`; an address literal is
// matched against the certificate's addresses.
void ssl_client_expect_name(SSL* ssl, const char* name);

class SslCall;

// Handshakes and the socket BIO with deadlines (ssl_handshake). A deadline is
// a time on the monotonic clock in milliseconds (ssl_now_ms), or one of:
constexpr long long SSL_NO_WAIT = 0;    // reads take what is there, writes do not block
constexpr long long SSL_NO_LIMIT = -1;  // reads wait as long as it takes
long long ssl_now_ms();
// The deadline `ms` from now: SSL_NO_WAIT for 0, SSL_NO_LIMIT for a negative ms.
long long ssl_deadline_in(int ms);
// Puts the socket under the connection object through the BIO with deadlines,
// starting at SSL_NO_WAIT; false when it cannot be made.
bool ssl_attach_socket(SSL* ssl, int fd);
// The deadline of every read (and handshake) from now on; writes never wait
// (see ssl_flush_out). Only a handshake sets
// another than SSL_NO_WAIT, and sets SSL_NO_WAIT back when it ends, so that a
// transfer never waits while it holds the object (SslIo).
void ssl_set_deadline(SSL* ssl, long long deadline);
// The socket BIO takes every write whole and keeps what the socket did not
// take. ssl_flush_out sends what it keeps without waiting: 1 when nothing is
// left, 0 when the socket is full, -1 when the socket failed (errno).
int ssl_flush_out(SSL* ssl);
// A write whose records could not all be sent reports them owed instead of
// written (ssl_set_owed): the caller offers the same bytes again, and once
// everything kept went out ssl_take_owed gives their count (and 0 from then on).
void ssl_set_owed(SSL* ssl, int n);
int ssl_take_owed(SSL* ssl);
// Before a wait for input, after sending what can be sent: 1 when the wait
// may be for input, 0 when what the BIO keeps must reach the peer first (it
// belongs to a handshake, which the peer answers), -1 when the socket failed.
int ssl_ready_for_input(SSL* ssl);
// Milliseconds left until `deadline` for a poll(): 0 once it passed (or for
// SSL_NO_WAIT), -1 for SSL_NO_LIMIT.
int ssl_wait_left(long long deadline);
// Runs the handshake until it completes or fails, at most `budget_ms` in all.
// Returns the last SSL_do_handshake result; *ssl_error gets SSL_get_error of a
// failure (SSL_ERROR_WANT_READ or _WRITE when the time ran out).
int ssl_drive_handshake(SSL* ssl, int fd, int budget_ms, int* ssl_error);
// The bound of a whole handshake: the connection's timeout, or two minutes without one.
int ssl_handshake_budget(connection_t* conn);
void ssl_record_cipher(connection_t* conn, SSL* ssl);
// The handshake of the connection's object completed once. OpenSSL counts the
// object in a handshake again while it answers a key update (or a ticket):
// the transfers, not a handshake step, carry those through.
bool ssl_handshake_done(connection_t* conn, SSL* ssl);
// The blocking server handshake of a connection not yet attempted, on the
// object `ssl` (null when none could be made): 1 success, -1 failure.
int ssl_open(connection_t* conn, SSL* ssl);
// Completes a handshake that handshake steps began, bounded like ssl_open.
int ssl_finish_handshake(connection_t* conn, SSL* ssl);
// Makes the server connection object of an accepted connection, ready for its
// handshake, and attaches it (ssl_conn_attach); false when it cannot be made.
bool ssl_prepare_server(connection_t* conn, SSL_CTX* ctx);
// One step of a server handshake without waiting, inside `call`; the
// OpenSSLFactory.HANDSHAKE_* codes. A failure raises OpenSSL's reason only
// when `report` is set.
int ssl_handshake_step(connection_t* conn, const SslCall& call, bool report);

// The connection's TLS object across threads (ssl_conn). The object is put in
// the record's ssl_sock by ssl_conn_attach (which frees it and returns false
// when the record was closed meanwhile) and used only inside an SslCall.
struct ssl_conn_state_t;
bool ssl_conn_attach(connection_t* conn, SSL* ssl, int fd);
// Takes the object out of the record again, leaving the socket open; it is
// freed once no call is inside.
void ssl_conn_detach(connection_t* conn, SSL* ssl);
// Closes the connection: the object leaves the record, the socket is shut
// down (waking every call blocked on it), and the object and the descriptor
// go when the last call is out. The alert of a clean close is sent only when
// no other thread is inside.
void ssl_conn_close(connection_t* conn);

// One call on a connection's TLS object: while it lives, the object and its
// descriptor stay valid whatever another thread closes. ssl() is null when
// the record holds none (closed, or the handshake not yet prepared). Calls
// do not nest on one thread.
class SslCall {
  friend class SslIo;

 public:
  explicit SslCall(connection_t* conn);
  ~SslCall();
  SslCall(const SslCall&) = delete;
  SslCall& operator=(const SslCall&) = delete;
  SSL* ssl() const;
  // The descriptor the object works on, open as long as the call lives.
  int fd() const;

 private:
  ssl_conn_state_t* st_;
  ssl_conn_state_t* outer_;
};

// Holds the object of `call` for one OpenSSL call (or a few back to back):
// the reader and the writer of a connection take turns, and neither holds it
// while it waits for the socket. Nothing when the call holds no object. Not
// taken twice on one thread.
class SslIo {
 public:
  explicit SslIo(const SslCall& call);
  ~SslIo();
  SslIo(const SslIo&) = delete;
  SslIo& operator=(const SslIo&) = delete;

 private:
  pthread_mutex_t* io_;
};

// Shared by the connection operations and the handshakes (ssl).
int ssl_io_exception_cb(const char* str, size_t len, void* user_data);
bool ssl_is_unexpected_eof(int ssl_error);
// A failure that is the peer's fatal alert.
bool ssl_is_peer_alert(int ssl_error);
// poll_read, with a peer's shut-down sending side counted as readable.
int ssl_wait_readable(int fd, int ms);
// A server connection whose listener has closed.
bool ssl_listener_gone(connection_t* conn);

// A bounded copy of a text, always terminated.
inline void ssl_copy_text_cut(char* dst, const char* src, size_t room) {
  size_t n = strnlen(src, room - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// OpenSSL's error line `str` of `len` bytes into `line` without its line end:
// the text of an exception message.
inline void ssl_error_line(char* line, size_t room, const char* str, size_t len) {
  while (len > 0 && (str[len - 1] == '\n' || str[len - 1] == '\r')) len--;
  ssl_copy_text_cut(line, str, len + 1 < room ? len + 1 : room);
}

extern "C" {

extern connection_ops_t ssl_ops;

// The OpenSSL 1.0 facilities (ssl_legacy). OpenSSL 3 calls none of them;
// they keep their contract for callers of the old interface.
//
// Process-wide locking callbacks, registered once by ssl_init_locks.
void ssl_init_locks();
extern pthread_mutex_t* g_crypto_locks;
extern int g_crypto_num_locks;
unsigned long ssl_thread_id(void);
void ssl_thread_lock(int mode, int n, const char* file, int line);
CRYPTO_dynlock_value* ssl_create_dynlock(const char* file, int line);
void ssl_lock_dynlock(int mode, CRYPTO_dynlock_value* lock, const char* file, int line);
void ssl_destroy_dynlock(CRYPTO_dynlock_value* lock, const char* file, int line);

// Temporary RSA keys, made by a context build while they are missing.
// OpenSSL 3 has no temporary-RSA handshake any more. A key that cannot be
// made stays null and refuses nothing.
extern RSA* g_rsa_512;
extern RSA* g_rsa_1024;
void ssl_make_temporary_keys();
RSA* ssl_get_temporary_RSA_key(SSL* ssl, int isExport, int keyLen);
// The server-name callback of a listener's context before its certificate
// selection takes the name over: it accepts every name.
int ssl_servername_cb(SSL* s, int* ad, void* arg);

// Next-protocol negotiation (ssl_npn) or its stub (ssl_npn_stub).
HALVERIN_API int quendo_ssl_npn_register_server(SSL_CTX* ctx, char* protocols);
HALVERIN_API int quendo_ssl_npn_register_client(SSL_CTX* ctx, char* protocols);
HALVERIN_API int quendo_ssl_npn_get_protocol(connection_t* conn, char* buffer, int buflen);
}
