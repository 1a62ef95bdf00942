// SPDX-License-Identifier: Apache-2.0
// Records shared by libhalverin and the TLS libraries. The libraries are never
// linked to each other: they read and write the same records through handles
// passed around by Java, so the layout here is their one contract. Keep it
// plain (standard layout, fixed order, no flag-dependent members); the
// static_asserts below make a drifting layout fail to compile.
#pragma once

#include <jni.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/socket.h>

#include <type_traits>

#include "platform.h"

struct connection_t;
struct server_socket_t;
struct ssl_config_t;

// Result codes of read, read_nonblock and write.
enum {
  CONN_FAIL = -1,       // failure, end of stream, or no open socket
  CONN_INTERRUPT = -2,  // interrupted (TLS operations only)
  CONN_RESET = -3,      // peer reset or broken pipe
  CONN_TIMEOUT = -4,    // readiness wait ran out or the socket would block
};

struct connection_ops_t {
  int (*init)(connection_t* conn);
  int (*read)(connection_t* conn, char* buf, int len, int timeout);
  int (*read_nonblock)(connection_t* conn, char* buf, int len);
  int (*write)(connection_t* conn, char* buf, int len);
  int (*write_nonblock)(connection_t* conn, char* buf, int len);
  int (*close)(connection_t* conn);
  int (*read_client_certificate)(connection_t* conn, char* buffer, int length);
  int (*get_string)(connection_t* conn, char* name, char* buffer, int length);
};

// Fields marked reserved are read by no operation; they keep their places so
// that the TLS libraries and libhalverin agree on the layout.
struct connection_t {
  server_socket_t* ss;
  int id;  // reserved
  // Reserved. It once carried the JNIEnv of the call in progress; nothing
  // writes or trusts it any more, since an environment belongs to one thread
  // and the record is seen by others (a close from another thread). Code below
  // the entry points takes the calling thread's environment from
  // halverin::thread_env().
  JNIEnv* jni_env;
  void* ssl_context;  // SSL_CTX*
  connection_ops_t* ops;
  int fd;
  int is_init;
  void* ssl_sock;  // SSL*
  int is_client;
  pthread_mutex_t* ssl_lock;
  int socket_timeout;
  int sent_data;  // reserved: set by every plain write, read by nothing
  int is_recv_timeout;
  int recv_timeout;
  int is_read_shutdown;
  int tcp_cork;
  int is_cork;
  char server_data[128];
  struct sockaddr* server_sin;
  char client_data[128];
  struct sockaddr* client_sin;
  char* ssl_cipher;
  int ssl_bits;
  int pipe[2];  // reserved for zero-copy transfers: never opened, closed by conn_close when set
};

struct server_socket_t {
  ssl_config_t* ssl_config;
  int conn_socket_timeout;
  int tcp_no_delay;
  int tcp_keepalive;
  int tcp_cork;
  int fd;
  int port;
  pthread_mutex_t ssl_lock;     // never locked: connections point at it until the TLS factory re-points them
  pthread_mutex_t accept_lock;  // reserved
  int verify_client;            // reserved: the TLS configuration holds the verification level
  void* engine;   // ENGINE*
  void* context;  // SSL_CTX*
  int (*accept)(server_socket_t* ss, connection_t* conn);
  int (*init)(connection_t* conn);
  void (*close)(server_socket_t* ss);
  int server_index;             // reserved
  jfieldID _localAddrBuffer;    // reserved
  jfieldID _localAddrLength;    // reserved
  jfieldID _localPort;
  jfieldID _remoteAddrBuffer;   // reserved
  jfieldID _remoteAddrLength;   // reserved
  jfieldID _remotePort;
  jfieldID _isSecure;
  // Owned by the socket layer: `conn_refs` counts the listener's own
  // reference (given back by closeNative), one per connection record whose
  // `ss` points here and one per accept in progress. A closed record is never
  // given back to the allocator, so `fd` == -1 stays readable as "closed" for
  // any call that still names it. `is_closed` makes closeNative run once.
  // Updated with atomic builtins.
  int conn_refs;
  int is_closed;
};

static_assert(std::is_standard_layout<connection_t>::value, "connection_t must stay plain");
static_assert(std::is_standard_layout<server_socket_t>::value, "server_socket_t must stay plain");
static_assert(std::is_standard_layout<connection_ops_t>::value, "connection_ops_t must stay plain");

#if defined(__x86_64__) || defined(__aarch64__)
#define HALVERIN_PINNED(record, field, offset) \
  static_assert(offsetof(record, field) == (offset), "layout shared with the TLS libraries")
static_assert(sizeof(connection_ops_t) == 64, "eight operation slots");
HALVERIN_PINNED(connection_t, ss, 0);
HALVERIN_PINNED(connection_t, jni_env, 16);
HALVERIN_PINNED(connection_t, ssl_context, 24);
HALVERIN_PINNED(connection_t, ops, 32);
HALVERIN_PINNED(connection_t, fd, 40);
HALVERIN_PINNED(connection_t, is_init, 44);
HALVERIN_PINNED(connection_t, ssl_sock, 48);
HALVERIN_PINNED(connection_t, is_client, 56);
HALVERIN_PINNED(connection_t, ssl_lock, 64);
HALVERIN_PINNED(connection_t, socket_timeout, 72);
HALVERIN_PINNED(connection_t, is_cork, 96);
HALVERIN_PINNED(connection_t, server_data, 100);
HALVERIN_PINNED(connection_t, server_sin, 232);
HALVERIN_PINNED(connection_t, client_data, 240);
HALVERIN_PINNED(connection_t, client_sin, 368);
HALVERIN_PINNED(connection_t, ssl_cipher, 376);
HALVERIN_PINNED(connection_t, ssl_bits, 384);
HALVERIN_PINNED(connection_t, pipe, 388);
static_assert(sizeof(connection_t) == 400, "layout shared with the TLS libraries");

HALVERIN_PINNED(server_socket_t, ssl_config, 0);
// The five option and state ints follow the configuration pointer back to back.
static_assert(offsetof(server_socket_t, conn_socket_timeout) == 8 && offsetof(server_socket_t, tcp_cork) == 20 &&
                  offsetof(server_socket_t, fd) == 24 && offsetof(server_socket_t, port) == 28,
              "layout shared with the TLS libraries");
HALVERIN_PINNED(server_socket_t, ssl_lock, 32);
HALVERIN_PINNED(server_socket_t, engine, 32 + 2 * sizeof(pthread_mutex_t) + 8);
HALVERIN_PINNED(server_socket_t, context, offsetof(server_socket_t, engine) + 8);
HALVERIN_PINNED(server_socket_t, accept, offsetof(server_socket_t, context) + 8);
HALVERIN_PINNED(server_socket_t, _isSecure, offsetof(server_socket_t, accept) + 32 + 6 * 8);
HALVERIN_PINNED(server_socket_t, conn_refs, offsetof(server_socket_t, _isSecure) + 8);
#undef HALVERIN_PINNED
#endif

extern "C" {

// Runtime shared by every library (each carries its own copy).
HALVERIN_API extern connection_ops_t std_ops;
HALVERIN_API int std_init(connection_t* conn);
HALVERIN_API int std_accept(server_socket_t* ss, connection_t* conn);
HALVERIN_API void std_close_ss(server_socket_t* ss);
HALVERIN_API int conn_close(connection_t* conn);
HALVERIN_API int poll_read(int fd, int ms);
HALVERIN_API int poll_write(int fd, int ms);

HALVERIN_API void* qel_malloc(int size);
HALVERIN_API void qel_free(void* v_data);

HALVERIN_API void halverin_throw_exception(JNIEnv* env, const char* cl, const char* buf);
HALVERIN_API void halverin_printf_exception(JNIEnv* env, const char* cl, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
HALVERIN_API char* halverin_get_utf(JNIEnv* env, jstring jaddr, char* buf, int buflen);
HALVERIN_API int halverin_get_byte_array_region(JNIEnv* env, jbyteArray buf, jint offset, jint sublen,
                                                char* c_buf);
HALVERIN_API int halverin_set_byte_array_region(JNIEnv* env, jbyteArray j_buf, jint offset, jint sublen,
                                                char* c_buf);
}

namespace halverin {

// A new connection record: no socket, no listener, the plain operations, and
// its address pointers at its own buffers. Records are made only through it.
void connection_init(connection_t* conn);

// The one test of whether a record holds a socket.
inline bool conn_has_socket(const connection_t* conn) { return conn->fd >= 0; }

// Deliberately not conn_has_socket: the accept hook and the flush have always
// taken descriptor 0 for "no socket" (a record zero-filled by someone other
// than connection_init), and callers rely on that. No other check uses it.
inline bool conn_has_socket_above_zero(const connection_t* conn) { return conn->fd > 0; }

// The one test of whether a record's connection runs TLS. The TLS library
// hangs its context on a record it takes over, its connection object while a
// connection is open, and the cipher's strength once the handshake is done;
// any of them means the plain paths (sendfile, the non-blocking transfers)
// must not touch the socket, which carries TLS records.
inline bool conn_is_tls(const connection_t* conn) {
  return conn->ssl_sock != nullptr || conn->ssl_context != nullptr || conn->ssl_bits != 0;
}

// Whether the TLS handshake of the connection has been done: it has a TLS
// connection object and a negotiated cipher. What Java sees as secure.
inline bool conn_tls_negotiated(const connection_t* conn) {
  return conn->ssl_sock != nullptr && conn->ssl_cipher != nullptr;
}

// The one test of whether a listener is open: its close sets fd to -1 first.
inline bool listener_is_open(const server_socket_t* ss) { return __atomic_load_n(&ss->fd, __ATOMIC_ACQUIRE) >= 0; }

}  // namespace halverin
