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

struct connection_t {
  server_socket_t* ss;
  int id;
  JNIEnv* jni_env;
  void* ssl_context;  // SSL_CTX*
  connection_ops_t* ops;
  int fd;
  int is_init;
  void* ssl_sock;  // SSL*
  int is_client;
  pthread_mutex_t* ssl_lock;
  int socket_timeout;
  int sent_data;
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
  int pipe[2];
};

struct server_socket_t {
  ssl_config_t* ssl_config;
  int conn_socket_timeout;
  int tcp_no_delay;
  int tcp_keepalive;
  int tcp_cork;
  int fd;
  int port;
  pthread_mutex_t ssl_lock;
  pthread_mutex_t accept_lock;
  int verify_client;
  void* engine;   // ENGINE*
  void* context;  // SSL_CTX*
  int (*accept)(server_socket_t* ss, connection_t* conn);
  int (*init)(connection_t* conn);
  void (*close)(server_socket_t* ss);
  int server_index;
  jfieldID _localAddrBuffer;
  jfieldID _localAddrLength;
  jfieldID _localPort;
  jfieldID _remoteAddrBuffer;
  jfieldID _remoteAddrLength;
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
HALVERIN_PINNED(server_socket_t, conn_socket_timeout, 8);
HALVERIN_PINNED(server_socket_t, tcp_cork, 20);
HALVERIN_PINNED(server_socket_t, fd, 24);
HALVERIN_PINNED(server_socket_t, port, 28);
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

// The one test of whether a record's connection runs TLS: the TLS library
// hangs its connection object there when it switches the record over.
inline bool conn_is_tls(const connection_t* conn) { return conn->ssl_sock != nullptr; }

}  // namespace halverin
