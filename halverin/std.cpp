// SPDX-License-Identifier: Apache-2.0
// Plain (non-TLS) connection operations and the listening-socket hooks.
// Sockets are blocking; every wait is bounded by the connection's timeouts.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "halverin_os.h"
#include "jni_util.h"
#include "os.h"
#include "socket_util.h"

namespace {

constexpr int kAddrRoom = 128;
constexpr int kReadRounds = 5;
constexpr int kWriteRounds = 7;
constexpr int kCloseWakeups = 21;
constexpr int kAcceptRecheckMs = 200;

using halverin::set_int_option;
using halverin::set_nonblocking;
using halverin::to_timeval;

int tarsk_tcp_set_recv_timeout(connection_t* conn, int timeout_ms) {
  return halverin::set_recv_timeout(conn->fd, timeout_ms);
}

int calculate_poll_result(connection_t*, int r) {
  if (r == 0) return CONN_TIMEOUT;
  if (r > 0) return r;
  return errno == EAGAIN ? CONN_TIMEOUT : CONN_FAIL;
}

int read_exception_status(connection_t*, int error) {
  return (error == EINTR || error == EAGAIN) ? CONN_TIMEOUT : CONN_FAIL;
}

// The plain operations retry an interrupted send themselves, so one that is
// still interrupted has run out of time. The write operation raises
// ClientDisconnectException itself, as the operations table's contract has
// it (its callers pass the code on unchanged), on the environment of the
// thread it runs on: the record's environment field may belong to a thread
// that used the record before, and no environment is trusted across threads.
// A thread the JVM does not know gets no exception and no message.
int write_exception_status(connection_t* conn, int error) {
  int code = halverin::errno_result(error == EINTR ? EAGAIN : error);
  if (code == CONN_FAIL) return code;
  // A connection closed by another thread while this one waited in send ends
  // without an exception: the close was meant.
  if (!halverin::conn_has_socket(conn)) return code;
  return halverin::raise_write_result(halverin::thread_env(), code, conn->fd, error);
}

// The result of a read whose wait for input did not report readiness. A wait
// ended by the peer's shutdown of its side still leaves the bytes it sent
// before in the socket: they are delivered before the end is reported, so a
// client that sends its request and half-closes is still answered.
int wait_failed(connection_t* conn, char* buf, int len, int r) {
  if (r < 0 && errno == ECONNRESET) {
    ssize_t n = recv(conn->fd, buf, (size_t)len, MSG_DONTWAIT);
    if (n > 0) return (int)n;
    errno = ECONNRESET;
  }
  return calculate_poll_result(conn, r);
}

int std_read(connection_t* conn, char* buf, int len, int timeout) {
  if (conn == nullptr || !halverin::conn_has_socket(conn) || conn->is_read_shutdown) return CONN_FAIL;
  int ms = timeout < 0 ? conn->socket_timeout : timeout;
  if (!conn->is_recv_timeout) {
    int r = poll_read(conn->fd, ms);
    if (r <= 0) return wait_failed(conn, buf, len, r);
  } else {
    if (conn->recv_timeout != ms) {
      conn->recv_timeout = ms;
      tarsk_tcp_set_recv_timeout(conn, ms);
    }
    // The kernel rounds a receive timeout up to whole clock ticks (10 ms on a
    // 100 Hz kernel, for a wait of 1 ms asked), so input that is not there yet
    // is waited for with poll, which keeps to the millisecond.
    if (ms > 0) {
      ssize_t n = recv(conn->fd, buf, (size_t)len, MSG_DONTWAIT);
      if (n > 0) return (int)n;
      if (n == 0) return CONN_FAIL;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return read_exception_status(conn, errno);
      int r = poll_read(conn->fd, ms);
      if (r <= 0) return wait_failed(conn, buf, len, r);
    }
  }
  for (int round = 0; round < kReadRounds; round++) {
    ssize_t n = recv(conn->fd, buf, (size_t)len, 0);
    if (n > 0) return (int)n;
    if (n == 0) return CONN_FAIL;
    int error = errno;
    if (error != EINTR) return read_exception_status(conn, error);
    int r = poll_read(conn->fd, conn->socket_timeout);
    if (r <= 0) return wait_failed(conn, buf, len, r);
  }
  return CONN_TIMEOUT;
}

int std_read_nonblock(connection_t* conn, char* buf, int len) {
  if (conn == nullptr || !halverin::conn_has_socket(conn)) return CONN_FAIL;
  return (int)recv(conn->fd, buf, (size_t)len, 0);
}

int std_write(connection_t* conn, char* buf, int len) {
  if (conn == nullptr || !halverin::conn_has_socket(conn)) return CONN_FAIL;
  conn->sent_data = 1;
  if (!conn->is_recv_timeout && poll_write(conn->fd, conn->socket_timeout) == 0) return CONN_TIMEOUT;
  int error = 0;
  for (int round = 0; round < kWriteRounds; round++) {
    ssize_t n = send(conn->fd, buf, (size_t)len, HALVERIN_SEND_FLAGS);
    if (n >= 0) return (int)n;
    error = errno;
    if (error != EAGAIN && error != EINTR) return write_exception_status(conn, error);
    int r = poll_write(conn->fd, conn->socket_timeout);
    if (r == 0) return CONN_TIMEOUT;
    if (r < 0 && errno != EINTR) return write_exception_status(conn, errno);
  }
  return write_exception_status(conn, error);
}

int std_write_nonblock(connection_t* conn, char* buf, int len) {
  if (conn == nullptr || !halverin::conn_has_socket(conn)) return CONN_FAIL;
  return (int)send(conn->fd, buf, (size_t)len, HALVERIN_SEND_FLAGS);
}

int std_read_client_certificate(connection_t*, char*, int) { return -1; }

int std_get_string(connection_t*, char*, char*, int) { return -1; }

}  // namespace

extern "C" {

connection_ops_t std_ops = {
    std_init,  std_read,   std_read_nonblock,           std_write,
    std_write_nonblock, conn_close, std_read_client_certificate, std_get_string,
};

int std_init(connection_t* conn) {
  server_socket_t* ss = conn->ss;
  conn->socket_timeout = ss->conn_socket_timeout;
  if (ss->tcp_no_delay) set_int_option(conn->fd, IPPROTO_TCP, TCP_NODELAY, 1);
  conn->tcp_cork = halverin::os_have_cork() && ss->tcp_cork ? 1 : 0;
  if (ss->tcp_keepalive) set_int_option(conn->fd, SOL_SOCKET, SO_KEEPALIVE, 1);
#if defined(SO_NOSIGPIPE)
  set_int_option(conn->fd, SOL_SOCKET, SO_NOSIGPIPE, 1);
#endif
  conn->is_recv_timeout = 0;
  timeval tv = to_timeval(conn->socket_timeout);
  if (setsockopt(conn->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0) {
    conn->is_recv_timeout = 1;
    conn->recv_timeout = conn->socket_timeout;
    setsockopt(conn->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  conn->ssl_lock = &ss->ssl_lock;
  conn->ssl_sock = nullptr;
  conn->is_init = 0;
  conn->server_sin = reinterpret_cast<sockaddr*>(conn->server_data);
  socklen_t len = kAddrRoom;
  getsockname(conn->fd, conn->server_sin, &len);
  return 1;
}

int conn_close(connection_t* conn) {
  if (conn == nullptr) return -1;
  int fd = conn->fd;
  int p0 = conn->pipe[0];
  int p1 = conn->pipe[1];
  conn->fd = -1;
  conn->pipe[0] = 0;
  conn->pipe[1] = 0;
  // A thread blocked in poll, recv or send on this socket is not woken by
  // close() on Linux; shutting the socket down first makes it return at once
  // instead of at its timeout, and before the number can be reused.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  // close() is never retried: on Linux the descriptor is gone even when it
  // reports EINTR, and a retry could close a descriptor another thread got.
  if (fd >= 0) close(fd);
  if (p0 > 0) close(p0);
  if (p1 > 0) close(p1);
  return 1;
}

int std_accept(server_socket_t* ss, connection_t* conn) {
  if (ss == nullptr || conn == nullptr) return 0;
  int lfd = ss->fd;
  if (lfd < 0 || halverin::conn_has_socket_above_zero(conn)) return 0;
  memset(conn->client_data, 0, sizeof(conn->client_data));
  conn->client_sin = reinterpret_cast<sockaddr*>(conn->client_data);
  socklen_t len = kAddrRoom;
  int fd = accept(lfd, conn->client_sin, &len);
  // A listener that the non-blocking accept has used is non-blocking: this
  // accept still waits for a peer, until the listener closes. The waits are
  // bounded so that a close is seen even where it does not wake them.
  while (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && halverin::listener_is_open(ss) &&
         halverin::os_wait_readable(lfd, kAcceptRecheckMs) >= 0) {
    len = kAddrRoom;
    fd = accept(lfd, conn->client_sin, &len);
  }
  if (fd < 0) return 0;
  conn->ss = ss;
  conn->fd = fd;
  return 1;
}

void std_close_ss(server_socket_t* ss) {
  if (ss == nullptr) return;
  int fd = __atomic_exchange_n(&ss->fd, -1, __ATOMIC_SEQ_CST);
  if (fd < 0) return;
  sockaddr_storage addr;
  socklen_t len = kAddrRoom;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    for (int i = 0; i < kCloseWakeups; i++) {
      int s = socket(addr.ss_family, SOCK_STREAM, 0);
      if (s < 0) break;
      set_nonblocking(s);
      int r = connect(s, reinterpret_cast<sockaddr*>(&addr), len);
      close(s);
      if (r != 0) break;
    }
  }
  // The wake-up connections release at most as many accepting threads as
  // completed; on Linux shutting the listener's read side makes every accept
  // blocked on it return at once, however many threads wait there.
  shutdown(fd, SHUT_RD);
  close(fd);
}

int poll_read(int fd, int ms) { return halverin::os_wait_readable(fd, ms); }

int poll_write(int fd, int ms) { return halverin::os_wait_writable(fd, ms); }

}  // extern "C"

namespace halverin {

void connection_init(connection_t* conn) {
  memset(conn, 0, sizeof(*conn));
  conn->fd = -1;
  conn->server_sin = reinterpret_cast<sockaddr*>(conn->server_data);
  conn->client_sin = reinterpret_cast<sockaddr*>(conn->client_data);
  conn->ops = &std_ops;
}

}  // namespace halverin
