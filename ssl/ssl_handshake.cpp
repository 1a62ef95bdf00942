// SPDX-License-Identifier: Apache-2.0
// Handshakes of TLS connections: the blocking server handshake of a
// connection's first read, the step that advances a server handshake once
// without waiting (so that a connection can wait for its peer in a select
// manager instead of holding a thread), the client handshake's drive, and the
// socket BIO through which every TLS read and handshake bounds its waits.
//
// Why a BIO of our own: accepted sockets stay blocking with a kernel receive
// timeout, and OpenSSL reads a record (or a hello) in as many recv() calls as
// the peer's pace needs. A peer that sends one byte just before each timeout
// runs out would keep one SSL_accept or SSL_read going for as long as it
// likes. This BIO never blocks in recv(): it waits with poll() for what is
// left of the whole call's deadline, so one call never outlasts its timeout.
#include <errno.h>
#include <limits.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include "com_quendo_vfs_OpenSSLFactory.h"
#include "halverin_ssl.h"
#include "jni_util.h"
#include "socket_util.h"

namespace {

constexpr int kStepDone = com_quendo_vfs_OpenSSLFactory_HANDSHAKE_DONE;
constexpr int kStepWantRead = com_quendo_vfs_OpenSSLFactory_HANDSHAKE_WANT_READ;
constexpr int kStepWantWrite = com_quendo_vfs_OpenSSLFactory_HANDSHAKE_WANT_WRITE;
constexpr int kStepFailed = com_quendo_vfs_OpenSSLFactory_HANDSHAKE_FAILED;
constexpr int kDefaultHandshakeMs = 120000;  // bound of a handshake on a connection without timeout

// ---------------------------------------------------------------- the socket BIO

struct deadline_socket_t {
  int fd;
  long long deadline;  // monotonic ms, or SSL_NO_WAIT / SSL_NO_LIMIT
  // Ciphertext the socket did not take yet, in order: the BIO takes every
  // write whole, so OpenSSL never holds a half-sent record of its own. (With
  // one pending inside OpenSSL, a read that has to answer a key update fails,
  // and a reader and a writer could not share the connection.)
  char* out;
  size_t out_len;
  size_t out_cap;
  // Plaintext bytes of the last write whose records are still in `out`: the
  // caller offers them again, and they count once `out` has gone out.
  int owed;
};

constexpr size_t kKeptOutRoom = 65536;  // a larger buffer is freed once empty

deadline_socket_t* socket_of(BIO* b) { return static_cast<deadline_socket_t*>(BIO_get_data(b)); }

int deadline_read(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  deadline_socket_t* s = socket_of(b);
  if (s == nullptr || buf == nullptr || len <= 0) return 0;
  for (;;) {
    ssize_t n = recv(s->fd, buf, (size_t)len, MSG_DONTWAIT);
    if (n > 0) return (int)n;
    if (n == 0) {
      // OpenSSL tells a peer that left without its close-notify alert by this flag.
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    int ms = ssl_wait_left(s->deadline);
    if (ms == 0) break;
    pollfd p = {s->fd, POLLIN, 0};
    if (poll(&p, 1, ms) < 0 && errno != EINTR) return -1;
  }
  BIO_set_retry_read(b);
  errno = EAGAIN;
  return -1;
}

// Sends without waiting; the count sent, or -1 with errno (EAGAIN when full).
ssize_t send_now(int fd, const char* p, size_t n) {
  ssize_t r;
  do {
    r = send(fd, p, n, HALVERIN_SEND_FLAGS | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  return r;
}

// 1 when nothing is held any more, 0 when the socket is full, -1 on a
// failure of the socket (errno).
int flush_out(deadline_socket_t* s) {
  size_t off = 0;
  int result = 1;
  while (off < s->out_len) {
    ssize_t n = send_now(s->fd, s->out + off, s->out_len - off);
    if (n > 0) {
      off += (size_t)n;
      continue;
    }
    result = errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    break;
  }
  int error = errno;
  s->out_len -= off;
  if (s->out_len > 0 && off > 0) memmove(s->out, s->out + off, s->out_len);
  if (s->out_len == 0 && s->out_cap > kKeptOutRoom) {
    free(s->out);
    s->out = nullptr;
    s->out_cap = 0;
  }
  errno = error;
  return result;
}

bool hold_out(deadline_socket_t* s, const char* p, size_t n) {
  if (s->out_len + n > s->out_cap) {
    size_t cap = s->out_cap > 0 ? s->out_cap : 4096;
    while (cap < s->out_len + n) cap *= 2;
    char* grown = static_cast<char*>(realloc(s->out, cap));
    if (grown == nullptr) return false;
    s->out = grown;
    s->out_cap = cap;
  }
  memcpy(s->out + s->out_len, p, n);
  s->out_len += n;
  return true;
}

// Every write is taken whole: what the socket does not take at once waits in
// `out`, behind what already waits there. Handshake flights end with a
// flush (deadline_ctrl), which reports a full socket to OpenSSL; the
// transfers flush the records of data themselves.
int deadline_write(BIO* b, const char* buf, int len) {
  BIO_clear_retry_flags(b);
  deadline_socket_t* s = socket_of(b);
  if (s == nullptr || buf == nullptr || len <= 0) return 0;
  size_t sent = 0;
  int flushed = s->out_len == 0 ? 1 : flush_out(s);
  if (flushed < 0) return -1;
  if (flushed > 0) {
    ssize_t n = send_now(s->fd, buf, (size_t)len);
    if (n == len) return len;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    sent = n > 0 ? (size_t)n : 0;
  }
  if (!hold_out(s, buf + sent, (size_t)len - sent)) {
    errno = ENOMEM;
    return -1;
  }
  return len;
}

long deadline_ctrl(BIO* b, int cmd, long, void* ptr) {
  deadline_socket_t* s = socket_of(b);
  switch (cmd) {
    case BIO_C_GET_FD:
      if (s == nullptr) return -1;
      if (ptr != nullptr) *static_cast<int*>(ptr) = s->fd;
      return s->fd;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    case BIO_CTRL_FLUSH:
      // What a full socket leaves is sent by the caller, which does so before
      // it waits for input (OpenSSL's buffering BIO in front of this one
      // would not pass a retry on).
      return s == nullptr || s->out_len == 0 || flush_out(s) >= 0 ? 1 : -1;
    case BIO_CTRL_WPENDING:
      return s != nullptr ? (long)s->out_len : 0;
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int deadline_destroy(BIO* b) {
  deadline_socket_t* s = socket_of(b);
  if (s != nullptr) free(s->out);
  free(s);
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

BIO_METHOD* g_deadline_method = nullptr;
int g_deadline_type = -1;
pthread_once_t g_deadline_once = PTHREAD_ONCE_INIT;

void make_deadline_method() {
  // A type of its own, so that nothing takes this BIO for the plain socket BIO.
  int type = BIO_get_new_index();
  if (type < 0) return;
  type |= BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
  BIO_METHOD* m = BIO_meth_new(type, "socket with deadlines");
  if (m == nullptr) return;
  g_deadline_type = type;
  BIO_meth_set_read(m, deadline_read);
  BIO_meth_set_write(m, deadline_write);
  BIO_meth_set_ctrl(m, deadline_ctrl);
  BIO_meth_set_destroy(m, deadline_destroy);
  g_deadline_method = m;
}

// ---------------------------------------------------------------- server handshake

void raise_state(const char* message) {
  halverin_throw_exception(halverin::thread_env(), "java/lang/IllegalStateException", message);
}

// The connection object of a server handshake that is about to begin (made
// when the connection was switched to TLS); null after a failure that raised
// its exception.
SSL* server_object(connection_t* conn, SSL* ssl) {
  conn->is_init = 1;
  server_socket_t* ss = conn->ss;
  if (ss == nullptr || ss->fd < 0 || ss->ssl_config == nullptr) {
    raise_state("ssl_open called with closed ServerSocket");
    return nullptr;
  }
  if (conn->ssl_context == nullptr) {
    raise_state("ssl_open is missing the SSL context");
    return nullptr;
  }
  if (ssl == nullptr) {
    // A close from another thread takes the object and the descriptor out of
    // the record together; a record that still holds its socket never had one.
    if (halverin::conn_has_socket(conn))
      halverin_throw_exception(halverin::thread_env(), "java/io/IOException", "OpenSSL can't allocate SSL socket context");
    return nullptr;
  }
  return ssl;
}

// A failed server handshake. A peer that went away or stayed silent is no
// error of the server's and raises nothing; anything else reports OpenSSL's
// first queued error (when `report` is set). The object stays for the
// caller's close.
int handshake_failed(connection_t* conn, int ssl_error, int error, bool report = true) {
  bool quiet = !report || ssl_error == SSL_ERROR_ZERO_RETURN || ssl_error == SSL_ERROR_WANT_READ ||
               ssl_error == SSL_ERROR_WANT_WRITE ||
               (ssl_error == SSL_ERROR_SYSCALL && (error == ECONNRESET || error == EPIPE)) ||
               ssl_is_unexpected_eof(ssl_error);
  if (!quiet) {
    errno = error;
    ERR_print_errors_cb(ssl_io_exception_cb, conn);
  }
  ERR_clear_error();
  return -1;
}

// Why a step failed when OpenSSL reports nothing of the server's: what the
// peer did. Read before the error queue is cleared.
const char* step_quiet_reason(int ssl_error, int error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return "the peer closed the connection during the handshake";
  if (ssl_error == SSL_ERROR_SYSCALL && (error == ECONNRESET || error == EPIPE))
    return "the peer reset the connection during the handshake";
  if (ssl_error == SSL_ERROR_SYSCALL || ssl_is_unexpected_eof(ssl_error))
    return "the peer left during the handshake";
  return "the handshake failed";
}

// The reason of the last handshakeStep of this thread that failed, and the
// connection it was for: the step reports its failure by its result alone,
// and a caller that logs asks for the reason right after, on the same thread.
struct step_failure_t {
  connection_t* conn;
  char reason[1024];
};
thread_local step_failure_t t_step_failure = {nullptr, {0}};

}  // namespace

int ssl_handshake_budget(connection_t* conn) {
  return conn->socket_timeout > 0 ? conn->socket_timeout : kDefaultHandshakeMs;
}

long long ssl_now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int ssl_wait_left(long long deadline) {
  if (deadline == SSL_NO_LIMIT) return -1;
  if (deadline == SSL_NO_WAIT) return 0;
  long long left = deadline - ssl_now_ms();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : (int)left;
}

long long ssl_deadline_in(int ms) {
  if (ms < 0) return SSL_NO_LIMIT;
  if (ms == 0) return SSL_NO_WAIT;
  return ssl_now_ms() + ms;
}

bool ssl_attach_socket(SSL* ssl, int fd) {
  pthread_once(&g_deadline_once, make_deadline_method);
  if (g_deadline_method == nullptr) return false;
  deadline_socket_t* s = static_cast<deadline_socket_t*>(malloc(sizeof(deadline_socket_t)));
  BIO* b = s != nullptr ? BIO_new(g_deadline_method) : nullptr;
  if (b == nullptr) {
    free(s);
    return false;
  }
  s->fd = fd;
  s->deadline = SSL_NO_WAIT;
  s->out = nullptr;
  s->out_len = 0;
  s->out_cap = 0;
  s->owed = 0;
  BIO_set_data(b, s);
  BIO_set_init(b, 1);
  SSL_set_bio(ssl, b, b);
  return true;
}

namespace {

deadline_socket_t* socket_of(SSL* ssl) {
  BIO* b = SSL_get_wbio(ssl);
  if (b == nullptr || BIO_method_type(b) != g_deadline_type) return nullptr;
  return socket_of(b);
}

}  // namespace

void ssl_set_deadline(SSL* ssl, long long deadline) {
  deadline_socket_t* s = socket_of(ssl);
  if (s != nullptr) s->deadline = deadline;
}

int ssl_flush_out(SSL* ssl) {
  deadline_socket_t* s = socket_of(ssl);
  if (s == nullptr || s->out_len == 0) return 1;
  return flush_out(s);
}

int ssl_ready_for_input(SSL* ssl) {
  int flushed = ssl_flush_out(ssl);
  if (flushed != 0) return flushed;
  // A handshake's flight (or a renegotiation's) must reach the peer before it
  // answers; the records of data that a writer left wait for room while the
  // reader reads, or neither side could read while both write.
  return SSL_in_init(ssl) ? 0 : 1;
}

int ssl_take_owed(SSL* ssl) {
  deadline_socket_t* s = socket_of(ssl);
  if (s == nullptr || s->out_len > 0) return 0;
  int owed = s->owed;
  s->owed = 0;
  return owed;
}

void ssl_set_owed(SSL* ssl, int n) {
  deadline_socket_t* s = socket_of(ssl);
  if (s != nullptr) s->owed = n;
}

namespace {

int drive_until(SSL* ssl, int fd, long long deadline, int* ssl_error) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(ssl);
    if (r > 0) return r;
    int err = SSL_get_error(ssl, r);
    *ssl_error = err;
    if (r == 0 || (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)) return r;
    int left = ssl_wait_left(deadline);
    if (left == 0) return -1;
    int ready = ssl_ready_for_input(ssl);
    if (ready < 0) {
      *ssl_error = SSL_ERROR_SYSCALL;
      return -1;
    }
    bool read = err == SSL_ERROR_WANT_READ && ready > 0;
    int w = read ? ssl_wait_readable(fd, left) : poll_write(fd, left);
    if (w == 0) return -1;
    if (w < 0 && errno != EINTR) {
      *ssl_error = SSL_ERROR_SYSCALL;
      return -1;
    }
  }
}

}  // namespace

// Outside a handshake the object never waits in its socket: the transfers
// wait for the direction OpenSSL asks for themselves, with the object free.
int ssl_drive_handshake(SSL* ssl, int fd, int budget_ms, int* ssl_error) {
  long long deadline = ssl_now_ms() + budget_ms;
  ssl_set_deadline(ssl, deadline);
  int r = drive_until(ssl, fd, deadline, ssl_error);
  int saved = errno;
  ssl_set_deadline(ssl, SSL_NO_WAIT);
  errno = saved;
  return r;
}

bool ssl_handshake_done(connection_t* conn, SSL* ssl) {
  return SSL_is_init_finished(ssl) || conn->ssl_cipher != nullptr;
}

void ssl_record_cipher(connection_t* conn, SSL* ssl) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  conn->ssl_cipher = cipher != nullptr ? const_cast<char*>(SSL_CIPHER_get_name(cipher)) : nullptr;
  conn->ssl_bits = 0;
  if (cipher != nullptr) SSL_CIPHER_get_bits(cipher, &conn->ssl_bits);
}

int ssl_finish_handshake(connection_t* conn, SSL* ssl) {
  int ssl_error = SSL_ERROR_NONE;
  if (ssl_drive_handshake(ssl, SSL_get_fd(ssl), ssl_handshake_budget(conn), &ssl_error) > 0) {
    ssl_record_cipher(conn, ssl);
    return 1;
  }
  return handshake_failed(conn, ssl_error, errno);
}

bool ssl_prepare_server(connection_t* conn, SSL_CTX* ctx) {
  int fd = conn->fd;
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr || !ssl_attach_socket(ssl, fd)) {
    SSL_free(ssl);
    return false;
  }
  SSL_set_ex_data(ssl, 0, conn);
  SSL_set_accept_state(ssl);
  conn->ssl_cipher = nullptr;  // a fresh handshake lies ahead
  if (!ssl_conn_attach(conn, ssl, fd)) return false;
  if (!conn->is_recv_timeout) halverin::set_nonblocking(fd, true);
  return true;
}

int ssl_open(connection_t* conn, SSL* ssl) {
  if (conn->is_init) return 1;
  if (server_object(conn, ssl) == nullptr) return -1;
  return ssl_finish_handshake(conn, ssl);
}

int ssl_handshake_step(connection_t* conn, const SslCall& call, bool report) {
  // The notes say why a step failed where nothing is raised; they are kept
  // only by a caller that captures the step's reason (handshakeStep).
  if (conn == nullptr || !halverin::conn_has_socket(conn) || conn->ops != &ssl_ops) {
    halverin::ExceptionCapture::note("not an open TLS connection");
    return kStepFailed;
  }
  if (ssl_listener_gone(conn)) {
    halverin::ExceptionCapture::note("the listening socket was closed");
    conn->ops->close(conn);
    return kStepFailed;
  }
  SSL* ssl = call.ssl();
  if (!conn->is_init) {
    if (server_object(conn, ssl) == nullptr) {
      halverin::ExceptionCapture::note("the connection was closed");
      conn->ops->close(conn);
      return kStepFailed;
    }
  } else if (ssl == nullptr) {
    halverin::ExceptionCapture::note("the connection was closed");
    return kStepFailed;
  } else if (ssl_handshake_done(conn, ssl)) {
    return kStepDone;
  }
  ssl_set_deadline(ssl, SSL_NO_WAIT);
  ERR_clear_error();
  errno = 0;
  int r = SSL_do_handshake(ssl);
  if (r > 0) {
    ssl_record_cipher(conn, ssl);
    return kStepDone;
  }
  int err = SSL_get_error(ssl, r);
  if (r < 0 && err == SSL_ERROR_WANT_READ) {
    int ready = ssl_ready_for_input(ssl);
    if (ready > 0) return kStepWantRead;
    if (ready == 0) return kStepWantWrite;
    err = SSL_ERROR_SYSCALL;
  }
  if (r < 0 && err == SSL_ERROR_WANT_WRITE) return kStepWantWrite;
  int error = errno;
  halverin::ExceptionCapture::note(step_quiet_reason(err, error));
  handshake_failed(conn, err, error, report);
  conn->ops->close(conn);
  return kStepFailed;
}

extern "C" {

// A failed step raises nothing: what OpenSSL (or the record's state) would
// raise is captured as the step's reason, for handshakeFailure.
JNIEXPORT jint JNICALL Java_com_quendo_vfs_OpenSSLFactory_handshakeStep(JNIEnv*, jclass, jlong p_conn) {
  connection_t* conn = reinterpret_cast<connection_t*>(p_conn);
  if (conn == nullptr) return kStepFailed;
  if (t_step_failure.conn == conn) t_step_failure.conn = nullptr;
  halverin::ExceptionCapture capture;
  int r;
  {
    SslCall call(conn);
    SslIo io(call);
    r = ssl_handshake_step(conn, call, true);
  }
  if (r == kStepFailed) {
    const char* reason = capture.text();
    ssl_copy_text_cut(t_step_failure.reason, reason != nullptr ? reason : "the handshake failed", sizeof(t_step_failure.reason));
    t_step_failure.conn = conn;
  }
  return r;
}

JNIEXPORT jstring JNICALL Java_com_quendo_vfs_OpenSSLFactory_handshakeFailure(JNIEnv* env, jclass, jlong p_conn) {
  connection_t* conn = reinterpret_cast<connection_t*>(p_conn);
  if (conn == nullptr || t_step_failure.conn != conn) return nullptr;
  return env->NewStringUTF(t_step_failure.reason);
}

}  // extern "C"
