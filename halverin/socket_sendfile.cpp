// SPDX-License-Identifier: Apache-2.0
// The file transfer that never waits: a loop thread hands a range of an open
// file to the kernel on a plain connection, takes what the socket's buffer
// holds, and waits for room in its select manager like for any other write.
#include "halverin_os.h"  // first: platform.h decides what is compiled below

#include <errno.h>
#include <sys/socket.h>

#include "com_quendo_jni_JniSocketImpl.h"
#include "os.h"
#include "socket_transfer.h"
#include "socket_util.h"

namespace {

#ifdef MSG_MORE
constexpr int kMoreFlag = MSG_MORE;
#else
constexpr int kMoreFlag = 0;
#endif

// What one call may move: its count must fit the int it returns.
constexpr long kMostPerCall = 1L << 30;

// Restores a descriptor's blocking mode when the call leaves: the waiting
// natives that may use the connection next expect a blocking socket.
class NonBlockingWhile {
 public:
  explicit NonBlockingWhile(int fd) : fd_(fd), ok_(halverin::set_nonblocking(fd, true)) {}
  ~NonBlockingWhile() {
    if (ok_) halverin::set_nonblocking(fd_, false);
  }
  NonBlockingWhile(const NonBlockingWhile&) = delete;
  NonBlockingWhile& operator=(const NonBlockingWhile&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_;
};

}  // namespace

extern "C" {

// The head of an answer whose body follows at once (a sendfile): the kernel is
// told that more comes, so the head leaves in one segment with the file's first
// bytes rather than as a small packet of its own. The next write without the
// hint, or the end of the sendfile, pushes it out.
JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_writeMoreNow(JNIEnv* env, jclass, jlong conn_fd,
                                                                       jbyteArray buf, jint offset, jint length) {
  connection_t* conn = halverin::region_conn(env, conn_fd, buf, offset, length);
  if (conn == nullptr || halverin::conn_is_tls(conn)) return CONN_FAIL;
  return halverin::send_now(env, conn, buf, offset, length, kMoreFlag);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_sendfileNow(JNIEnv*, jclass, jlong conn_fd, jint file_fd,
                                                                      jlong offset, jlong count) {
  connection_t* conn = halverin::as_conn(conn_fd);
  if (conn == nullptr || !halverin::conn_has_socket(conn) || halverin::conn_is_tls(conn)) return CONN_FAIL;
  if (!halverin::os_have_sendfile() || file_fd < 0 || offset < 0 || count < 0) return CONN_FAIL;
  if (count == 0) return 0;
  long want = count < kMostPerCall ? (long)count : kMostPerCall;
  long at = (long)offset;
  long sent = 0;
  int error = 0;
  {
    NonBlockingWhile nb(conn->fd);
    if (!nb.ok()) return CONN_FAIL;
    // The kernel may take less than offered while room remains (it moves a
    // file in pieces), so the transfer goes on until the socket says it is
    // full, the file ends or the count is reached.
    while (sent < want) {
      long r = halverin::os_send_file_at(conn->fd, file_fd, &at, want - sent, &error);
      if (r <= 0) break;
      sent += r;
    }
  }
  if (sent > 0 || error == 0) return (jint)sent;
  if (error == EAGAIN || error == EWOULDBLOCK) return com_quendo_jni_JniSocketImpl_NB_WANT_WRITE;
  return error == EPIPE || error == ECONNRESET ? CONN_RESET : CONN_FAIL;
}

}  // extern "C"
