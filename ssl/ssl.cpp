// SPDX-License-Identifier: Apache-2.0
// TLS on the connections of libhalverin: the TLS connection operations
// (ssl_ops), the switch of accepted connections to them, and the client
// handshake. The configuration is in ssl_config, contexts are built in
// ssl_context, client contexts in ssl_client, the process-wide set-up is in
// ssl_lifecycle.

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "com_quendo_vfs_OpenSSLClientFactory.h"
#include "com_quendo_vfs_OpenSSLFactory.h"
#include "halverin_ssl.h"
#include "jni_util.h"
#include "socket_util.h"

namespace {

constexpr const char* kIOException = "java/io/IOException";
constexpr const char* kIllegalState = "java/lang/IllegalStateException";
constexpr const char* kClientDisconnect = "com/quendo/vfs/ClientDisconnectException";

constexpr int kServerNameRoom = 256;   // the server-name extension carries at most 255 bytes
constexpr int kNonblockReadMs = 100;

}  // namespace

// ---------------------------------------------------------------- OpenSSL error reports

// Raised on the calling thread's environment: a connection may be used from
// any thread, so an environment kept in its record could be another's.
int ssl_io_exception_cb(const char* str, size_t len, void* user_data) {
  int error = errno;
  JNIEnv* env = user_data != nullptr ? halverin::thread_env() : nullptr;
  if (env == nullptr) {
    fprintf(stderr, "%.*s", (int)len, str);
    return 0;
  }
  if (env->ExceptionCheck()) return 0;
  char line[4096];
  ssl_error_line(line, sizeof(line), str, len);
  if (strstr(line, "ssl handshake failure") != nullptr) {
    halverin_throw_exception(env, kClientDisconnect, line);
  } else {
    halverin_printf_exception(env, kIOException, "errno=%d openssl='%s'", error, line);
  }
  return 0;
}

// OpenSSL 3 reports a peer that closed the socket without a close-notify alert
// as a protocol error; OpenSSL 1.0 reported it as an end of file on the socket
// with no queued error. Callers treat it as the latter.
bool ssl_is_unexpected_eof(int ssl_error) {
  return ssl_error == SSL_ERROR_SSL &&
         ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

bool ssl_is_peer_alert(int ssl_error) {
  int reason = ERR_GET_REASON(ERR_peek_error());
  return ssl_error == SSL_ERROR_SSL && reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256;
}

// The peer's shut-down sending side is reported by poll_read as a failed wait
// although bytes it sent before may still be buffered; TLS reads go on to
// decrypt them (the read after them sees the end of the stream).
int ssl_wait_readable(int fd, int ms) {
  int r = poll_read(fd, ms);
  if (r < 0 && errno == ECONNRESET) return 1;
  return r;
}

bool ssl_listener_gone(connection_t* conn) {
  return !conn->is_client && (conn->ss == nullptr || conn->ss->fd < 0);
}

namespace {

// ---------------------------------------------------------------- connection helpers

// A failed TLS transfer ends the connection: the result code of `error`,
// after the close. A read that only ran out of time keeps it open.
int close_on_read_error(connection_t* conn, int error) {
  if (error == EAGAIN) return CONN_TIMEOUT;
  conn->ops->close(conn);
  return halverin::errno_result(error);
}

int close_on_write_error(connection_t* conn, int error) {
  conn->ops->close(conn);
  return halverin::errno_result(error);
}

int calculate_poll_result(connection_t* conn, int r) {
  if (r == 0) return CONN_TIMEOUT;
  if (errno == EINTR) return r;
  return close_on_read_error(conn, errno);
}

int ssl_close(connection_t* conn);

// Runs the handshake of a connection that has not had one, or completes one
// that handshake steps began; false when it failed (the connection is then
// closed). The handshake holds the object: a writer that comes meanwhile
// waits for it to end, as it could not write before anyway.
bool ensure_handshake(connection_t* conn, const SslCall& call) {
  SSL* ssl = call.ssl();
  bool ok;
  {
    SslIo io(call);
    if (!conn->is_init) {
      ok = ssl_open(conn, ssl) > 0;
    } else {
      ok = ssl == nullptr || ssl_handshake_done(conn, ssl) || ssl_finish_handshake(conn, ssl) > 0;
    }
  }
  if (!ok) ssl_close(conn);
  return ok;
}

// An accepted record gets its server object here, before the record is
// handed on, so that every connection accepted into it, the first or a later
// one, starts its handshake on its first read and a close from another thread
// always finds the object in the record.
void prepare_accepted(connection_t* conn) {
  server_socket_t* ss = conn->ss;
  if (conn->is_client || ss->ssl_config == nullptr || !halverin::conn_has_socket(conn)) return;
  if (ss->context != nullptr) conn->ssl_context = ss->context;
  if (conn->ssl_context == nullptr || conn->ssl_sock != nullptr) return;
  conn->ssl_lock = &ss->ssl_config->ssl_lock;
  ssl_prepare_server(conn, static_cast<SSL_CTX*>(conn->ssl_context));
}

int ssl_init(connection_t* conn) {
  if (conn == nullptr || conn->ss == nullptr || conn->ss->init == nullptr) return 0;
  int r = conn->ss->init(conn);
  prepare_accepted(conn);
  return r;
}

// One OpenSSL transfer on the object of `call`, holding it for the call:
// `op` returns OpenSSL's result, *ssl_error and *error get SSL_get_error and
// errno right after it.
template <typename Op>
int locked_transfer(const SslCall& call, SSL* ssl, Op op, int* ssl_error, int* error) {
  SslIo io(call);
  ERR_clear_error();
  errno = 0;
  int n = op();
  *error = errno;
  *ssl_error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, n);
  return n;
}

// A transfer that wants the other direction waits for it in short slices:
// the reader or writer that shares the connection may move the bytes it waits
// for, and nothing would then wake this wait.
constexpr int kOtherDirectionMs = 10;

int slice(int left) { return left < 0 || left > kOtherDirectionMs ? kOtherDirectionMs : left; }

int ssl_read(connection_t* conn, char* buf, int len, int timeout) {
  if (conn == nullptr || !halverin::conn_has_socket(conn) || conn->is_read_shutdown) return CONN_FAIL;
  if (ssl_listener_gone(conn)) {
    conn->ops->close(conn);
    return CONN_FAIL;
  }
  // The object and its descriptor stay valid for the whole read, whatever
  // another thread closes meanwhile (it shuts the socket down to wake us).
  SslCall call(conn);
  int fd = call.fd() >= 0 ? call.fd() : conn->fd;
  int ms = timeout < 0 ? conn->socket_timeout : timeout;
  bool wait_first = true;
  if (timeout > 0 && conn->is_recv_timeout) {
    if (conn->recv_timeout != timeout) {
      conn->recv_timeout = timeout;
      halverin::set_recv_timeout(fd, timeout);
    }
    wait_first = false;
  }
  long long deadline = ssl_deadline_in(ms);
  if (wait_first) {
    SSL* pending = call.ssl();
    if (pending == nullptr || !SSL_has_pending(pending)) {
      int r = ssl_wait_readable(fd, ms);
      if (r <= 0) return calculate_poll_result(conn, r);
    }
  }
  if (!ensure_handshake(conn, call)) return CONN_FAIL;
  SSL* ssl = call.ssl();
  if (ssl == nullptr || !halverin::conn_has_socket(conn)) return CONN_FAIL;
  // The whole call is bounded by its wait time, however the record's bytes
  // trickle in. OpenSSL never waits here: it says which direction it wants,
  // and the wait happens with the object free for the writer.
  int err = SSL_ERROR_NONE;
  int error = 0;
  for (;;) {
    int n = locked_transfer(call, ssl, [&] { return SSL_read(ssl, buf, len); }, &err, &error);
    if (n > 0) return n;
    bool again = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ||
                 (err == SSL_ERROR_SYSCALL && (error == EINTR || error == EAGAIN));
    if (!again) break;
    int left = ssl_wait_left(deadline);
    if (left == 0) return CONN_TIMEOUT;
    int ready;
    {
      SslIo io(call);
      ready = ssl_ready_for_input(ssl);
    }
    if (ready < 0) return close_on_read_error(conn, errno);
    bool read = err != SSL_ERROR_WANT_WRITE && ready > 0;
    int r = read ? ssl_wait_readable(fd, left) : poll_write(fd, slice(left));
    if (r < 0) return calculate_poll_result(conn, r);
  }
  // The peer ended the connection: its close-notify, or a fatal alert, which
  // is how an OpenSSL peer answers our sending side's end without one.
  if (err == SSL_ERROR_ZERO_RETURN || ssl_is_peer_alert(err)) {
    ssl_close(conn);
    return CONN_FAIL;
  }
  if (err == SSL_ERROR_SYSCALL || ssl_is_unexpected_eof(err)) return close_on_read_error(conn, error);
  if (err == SSL_ERROR_SSL && (error == EPIPE || error == ECONNRESET)) return close_on_read_error(conn, error);
  // An errno left by an earlier system call of the same read is no timeout.
  if (err == SSL_ERROR_SSL && (error == EAGAIN || error == EINTR)) return close_on_read_error(conn, 0);
  errno = error;
  ERR_print_errors_cb(ssl_io_exception_cb, conn);
  return close_on_read_error(conn, error);
}

int ssl_read_nonblock(connection_t* conn, char* buf, int len) { return ssl_read(conn, buf, len, kNonblockReadMs); }

// A write's records that the socket did not take at once stay in the socket
// BIO; the write waits (with the object free for the reader) until they are
// out. A write that runs out of time there reports them owed, and the same
// bytes offered again are counted once they went out instead of being sent twice.
int ssl_write(connection_t* conn, char* buf, int len) {
  // A connection whose handshake has not begun is written to only after a read.
  if (conn == nullptr || !conn->is_init || !halverin::conn_has_socket(conn)) return CONN_FAIL;
  SslCall call(conn);
  if (call.ssl() == nullptr) return CONN_FAIL;
  if (!ensure_handshake(conn, call)) return CONN_FAIL;
  if (len <= 0) return 0;
  SSL* ssl = call.ssl();
  int fd = call.fd();
  // Each wait for room (or for the input a write may need) lasts at most the
  // connection's timeout, as a blocking send would under its send timeout.
  int wait_ms = conn->socket_timeout > 0 ? conn->socket_timeout : -1;
  long long input_deadline = SSL_NO_WAIT;  // set when a wait for input begins
  int err = SSL_ERROR_NONE;
  int error = 0;
  for (;;) {
    int n = 0;
    int flushed;
    {
      SslIo io(call);
      flushed = ssl_flush_out(ssl);
      error = errno;
      if (flushed > 0) {
        int owed = ssl_take_owed(ssl);
        if (owed > 0) return owed < len ? owed : len;
        ERR_clear_error();
        errno = 0;
        n = SSL_write(ssl, buf, len);
        error = errno;
        err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, n);
        if (n > 0) {
          flushed = ssl_flush_out(ssl);
          error = errno;
          if (flushed > 0) return n;
          ssl_set_owed(ssl, n);
        }
      }
    }
    if (flushed < 0) return close_on_write_error(conn, error);
    if (n <= 0 && flushed > 0) {
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
      if (err == SSL_ERROR_WANT_READ) {
        if (input_deadline == SSL_NO_WAIT) input_deadline = ssl_deadline_in(wait_ms);
        int left = ssl_wait_left(input_deadline);
        if (left == 0) return CONN_TIMEOUT;
        int w = ssl_wait_readable(fd, slice(left));
        if (w < 0 && errno != EINTR) return close_on_read_error(conn, errno);
        continue;
      }
    }
    // Room for what the socket BIO keeps, or for OpenSSL's own write.
    int w = poll_write(fd, wait_ms);
    if (w == 0) return CONN_TIMEOUT;
    if (w < 0) {
      if (errno == EINTR) continue;
      return close_on_write_error(conn, errno);
    }
  }
  bool explained = err == SSL_ERROR_SYSCALL ||
                   (err == SSL_ERROR_SSL && (error == EPIPE || error == EAGAIN || error == ECONNRESET ||
                                             error == EINTR));
  if (!explained) {
    errno = error;
    ERR_print_errors_cb(ssl_io_exception_cb, conn);
  }
  return close_on_write_error(conn, error);
}

int ssl_close(connection_t* conn) {
  if (conn == nullptr) return 0;
  ssl_conn_close(conn);
  conn_close(conn);
  return 0;
}

int ssl_read_client_certificate(connection_t* conn, char* buffer, int length) {
  if (conn == nullptr || !halverin::conn_has_socket(conn)) return -1;
  SslCall call(conn);
  if (!ensure_handshake(conn, call)) return -1;
  SSL* ssl = call.ssl();
  if (ssl == nullptr) return -1;
  X509* cert;
  {
    SslIo io(call);
    cert = SSL_get1_peer_certificate(ssl);
  }
  if (cert == nullptr) return -1;
  int result = -1;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio != nullptr) {
    PEM_write_bio_X509(bio, cert);
    int n = (int)BIO_ctrl_pending(bio);
    result = n <= length ? BIO_read(bio, buffer, n) : n;
    BIO_free(bio);
  }
  X509_free(cert);
  return result;
}

int ssl_get_string(connection_t* conn, char* name, char* buffer, int length) {
  if (conn == nullptr || !halverin::conn_has_socket(conn) || name == nullptr) return -1;
  if (strcmp(name, "negotiated-protocol") != 0) return -1;
  SslCall call(conn);
  if (call.ssl() == nullptr) return -1;
  SslIo io(call);
  return quendo_ssl_npn_get_protocol(conn, buffer, length);
}

ssl_config_t* as_config(jlong handle) { return reinterpret_cast<ssl_config_t*>(handle); }

}  // namespace

extern "C" {

connection_ops_t ssl_ops = {
    ssl_init, ssl_read, ssl_read_nonblock, ssl_write, nullptr, ssl_close, ssl_read_client_certificate, ssl_get_string,
};

JNIEXPORT jlong JNICALL Java_com_quendo_vfs_OpenSSLFactory_open(JNIEnv* env, jclass, jlong p_conn, jlong p_config) {
  connection_t* conn = reinterpret_cast<connection_t*>(p_conn);
  ssl_config_t* config = as_config(p_config);
  if (conn == nullptr || config == nullptr) return 0;
  server_socket_t* ss = conn->ss;
  if (ss == nullptr) return 0;
  if (conn->ssl_context == nullptr) {
    conn->ssl_context = ss->context != nullptr
                            ? ss->context
                            : ssl_create_context(env, config, static_cast<ENGINE*>(ss->engine));
  }
  conn->ssl_lock = &config->ssl_lock;
  // The object is made here, before any call can be inside it, so that a
  // close from another thread always finds it in the record. Without one the
  // first read reports why.
  if (conn->ssl_context != nullptr && conn->ssl_sock == nullptr && !conn->is_init &&
      halverin::conn_has_socket(conn))
    ssl_prepare_server(conn, static_cast<SSL_CTX*>(conn->ssl_context));
  conn->ops = &ssl_ops;
  return p_conn;
}

JNIEXPORT jlong JNICALL Java_com_quendo_vfs_OpenSSLClientFactory_openClient(JNIEnv* env, jclass, jlong p_conn,
                                                                           jstring j_server_name,
                                                                           jstring j_next_protos) {
  connection_t* conn = reinterpret_cast<connection_t*>(p_conn);
  if (conn == nullptr || !halverin::conn_has_socket(conn)) return 0;
  char server_name[kServerNameRoom] = "";
  if (j_server_name != nullptr) halverin::copy_utf_cut(env, j_server_name, server_name);
  SSL_CTX* ctx = ssl_client_context(strdup_utf(env, j_next_protos));
  if (ctx == nullptr) return 0;
  SSL* ssl = SSL_new(ctx);
  // The connection object holds its own reference.
  SSL_CTX_free(ctx);
  if (ssl == nullptr) return 0;
  if (server_name[0]) {
    SSL_set_tlsext_host_name(ssl, server_name);
    ssl_client_expect_name(ssl, server_name);
  }
  int fd = conn->fd;
  if (!ssl_attach_socket(ssl, fd)) {
    SSL_free(ssl);
    return 0;
  }
  SSL_set_ex_data(ssl, 0, conn);
  SSL_set_connect_state(ssl);
  conn->ssl_cipher = nullptr;  // a fresh handshake lies ahead
  // In the record before the handshake: a close from another thread then
  // wakes the handshake and leaves the object to it.
  int was_init = conn->is_init;
  conn->is_init = 1;
  conn->is_client = 1;
  __atomic_store_n(&conn->ops, &ssl_ops, __ATOMIC_RELEASE);
  bool ok = false;
  if (ssl_conn_attach(conn, ssl, fd)) {
    SslCall call(conn);
    SslIo io(call);
    if (call.ssl() != nullptr) {
      if (!conn->is_recv_timeout) halverin::set_nonblocking(fd, true);
      int ssl_error = SSL_ERROR_NONE;
      // Only a completed handshake counts: 0 means the server ended it.
      ok = ssl_drive_handshake(call.ssl(), fd, ssl_handshake_budget(conn), &ssl_error) > 0 &&
           halverin::conn_has_socket(conn);
      if (ok) {
        ssl_record_cipher(conn, call.ssl());
      } else {
        ERR_clear_error();
        if (!conn->is_recv_timeout) halverin::set_nonblocking(fd, false);
        ssl_conn_detach(conn, call.ssl());
      }
    }
  }
  if (!ok) {
    // The connection stays as it was, plain, unless another thread closed it.
    conn->is_init = was_init;
    conn->is_client = 0;
    __atomic_store_n(&conn->ops, &std_ops, __ATOMIC_RELEASE);
    return 0;
  }
  conn->ops = &ssl_ops;
  return p_conn;
}

}  // extern "C"
