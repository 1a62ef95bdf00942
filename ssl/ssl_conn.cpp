// SPDX-License-Identifier: Apache-2.0
// The life of a connection's TLS object when more than one thread holds the
// record: any call may be inside SSL_read, SSL_write or a handshake, blocked
// in poll, recv or send, when another thread closes the connection.
//
// A close takes the object out of the record at once, so no call starts on
// it any more, and shuts the socket down, which makes every blocked poll,
// recv and send on it return. It frees the object and closes the descriptor
// only when no call is inside; otherwise the last call to leave does. The
// descriptor stays open until then so that its number cannot be given to
// another file while a call still waits on it.
//
// Record and count are guarded by one of a few mutexes picked by the
// record's address: each is held only for a few stores, never across I/O.
//
// An OpenSSL object is not safe for two threads at once (a read may write
// the answer to a key update, a write may read), yet a reader and a writer
// may share one connection. Each object has its own `io` mutex, held around
// every OpenSSL call on it (SslIo) and never while a call waits for the
// socket: those calls never wait inside, they report the direction to wait
// for and the caller waits with the mutex released. Only a handshake, which
// no transfer can overtake, holds it for the whole of its bounded wait.
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "halverin_ssl.h"

struct ssl_conn_state_t {
  SSL* ssl;
  int fd;
  pthread_mutex_t* lock;
  pthread_mutex_t io;  // serialises the OpenSSL calls on `ssl`
  int calls;        // calls inside the object
  bool closed;      // out of the record: the last call out frees it
  bool owns_fd;     // the descriptor goes with the object
};

namespace {

constexpr int kStripes = 64;

struct Stripe {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
};
Stripe g_stripes[kStripes];

pthread_mutex_t* stripe_of(const connection_t* conn) {
  uintptr_t a = reinterpret_cast<uintptr_t>(conn);
  a ^= a >> 9;
  a ^= a >> 17;
  return &g_stripes[(a >> 3) % kStripes].m;
}

// The state of the call this thread is in, if any: a close made from inside
// a call (a read that failed closes its connection) counts that call out.
thread_local ssl_conn_state_t* t_inside = nullptr;

pthread_once_t g_index_once = PTHREAD_ONCE_INIT;
int g_state_index = -1;

void make_index() { g_state_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); }

ssl_conn_state_t* state_of(SSL* ssl) {
  return ssl != nullptr && g_state_index >= 0 ? static_cast<ssl_conn_state_t*>(SSL_get_ex_data(ssl, g_state_index))
                                              : nullptr;
}

void free_state(ssl_conn_state_t* st) {
  SSL_set_ex_data(st->ssl, 0, nullptr);
  ERR_clear_error();
  SSL_free(st->ssl);
  ERR_clear_error();
  if (st->owns_fd && st->fd >= 0) close(st->fd);
  pthread_mutex_destroy(&st->io);
  free(st);
}

bool unclean_shutdown(connection_t* conn) {
  server_socket_t* ss = conn->ss;
  return ss != nullptr && ss->ssl_config != nullptr && ss->ssl_config->unclean_shutdown;
}

// The close-notify alert of a finished handshake (or only the record of the
// peer's, for a configuration that closes uncleanly). The socket is left as
// it is: a blocking socket keeps its send timeout, and a non-blocking one
// lets a peer that stopped reading lose the alert instead of holding the
// close up.
void send_close_notify(connection_t* conn, SSL* ssl) {
  ssl_set_deadline(ssl, SSL_NO_LIMIT);
  if (SSL_is_init_finished(ssl)) {
    SSL_set_shutdown(ssl, unclean_shutdown(conn) ? (SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN) : SSL_RECEIVED_SHUTDOWN);
    for (int i = 0; i < 4; i++) SSL_shutdown(ssl);
  }
  ERR_clear_error();
}

}  // namespace

bool ssl_conn_attach(connection_t* conn, SSL* ssl, int fd) {
  pthread_once(&g_index_once, make_index);
  ssl_conn_state_t* st = static_cast<ssl_conn_state_t*>(calloc(1, sizeof(ssl_conn_state_t)));
  if (st == nullptr || g_state_index < 0 || !SSL_set_ex_data(ssl, g_state_index, st)) {
    free(st);
    SSL_free(ssl);
    return false;
  }
  st->ssl = ssl;
  st->fd = fd;
  st->lock = stripe_of(conn);
  pthread_mutex_init(&st->io, nullptr);
  st->owns_fd = true;
  pthread_mutex_lock(st->lock);
  // A close that came first leaves nothing to attach to.
  bool open = conn->fd == fd && conn->ssl_sock == nullptr;
  if (open) conn->ssl_sock = ssl;
  pthread_mutex_unlock(st->lock);
  if (!open) {
    SSL_free(ssl);
    pthread_mutex_destroy(&st->io);
    free(st);
  }
  return open;
}

void ssl_conn_detach(connection_t* conn, SSL* ssl) {
  ssl_conn_state_t* st = state_of(ssl);
  if (st == nullptr) return;
  pthread_mutex_lock(st->lock);
  bool ours = conn->ssl_sock == ssl;
  if (ours) {
    conn->ssl_sock = nullptr;
    st->owns_fd = false;
    st->closed = true;
  }
  bool last = ours && st->calls == 0;
  pthread_mutex_unlock(st->lock);
  if (last) free_state(st);
}

SslCall::SslCall(connection_t* conn) : st_(nullptr), outer_(t_inside) {
  if (conn == nullptr) return;
  pthread_mutex_t* lock = stripe_of(conn);
  pthread_mutex_lock(lock);
  ssl_conn_state_t* st = conn->fd >= 0 ? state_of(static_cast<SSL*>(conn->ssl_sock)) : nullptr;
  if (st != nullptr) st->calls++;
  pthread_mutex_unlock(lock);
  st_ = st;
  if (st != nullptr) t_inside = st;
}

SslCall::~SslCall() {
  t_inside = outer_;
  if (st_ == nullptr) return;
  pthread_mutex_lock(st_->lock);
  bool last = --st_->calls == 0 && st_->closed;
  pthread_mutex_unlock(st_->lock);
  if (last) free_state(st_);
}

SSL* SslCall::ssl() const { return st_ != nullptr ? st_->ssl : nullptr; }

int SslCall::fd() const { return st_ != nullptr ? st_->fd : -1; }

SslIo::SslIo(const SslCall& call) : io_(call.st_ != nullptr ? &call.st_->io : nullptr) {
  if (io_ != nullptr) pthread_mutex_lock(io_);
}

SslIo::~SslIo() {
  if (io_ != nullptr) pthread_mutex_unlock(io_);
}

void ssl_conn_close(connection_t* conn) {
  pthread_mutex_t* lock = stripe_of(conn);
  pthread_mutex_lock(lock);
  SSL* ssl = static_cast<SSL*>(conn->ssl_sock);
  int fd = conn->fd;
  conn->ssl_sock = nullptr;
  conn->fd = -1;
  conn->ssl_cipher = nullptr;
  conn->ssl_bits = 0;
  ssl_conn_state_t* st = state_of(ssl);
  int others = 0;
  if (st != nullptr) {
    // Not yet `closed`: a call that leaves meanwhile must not free what the
    // alert below may still use.
    others = st->calls - (t_inside == st ? 1 : 0);
    st->calls++;
  }
  pthread_mutex_unlock(lock);
  if (st == nullptr) {
    if (fd >= 0) {
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
    return;
  }
  // With no other call inside, the object is this thread's for the alert.
  if (others == 0) send_close_notify(conn, ssl);
  shutdown(st->fd, SHUT_RDWR);
  pthread_mutex_lock(st->lock);
  st->closed = true;
  bool last = --st->calls == 0;
  pthread_mutex_unlock(st->lock);
  if (last) free_state(st);
}
