// SPDX-License-Identifier: Apache-2.0
// Reads and writes of TLS connections that never wait, for servers that park
// their descriptors in a readiness loop. Each call gives OpenSSL one chance
// at the socket under SSL_NO_WAIT and reports, instead of a wait, the
// direction OpenSSL waits for: a read may have to write (the answer to a key
// update) and a write may have to read, so the wait code is OpenSSL's, not
// the call's.
//
// A write that reported a wait leaves its record encrypted inside OpenSSL.
// OpenSSL then needs the same bytes offered again (it only checks that the
// retry is no shorter); the bytes pass through a stack chunk, so the buffer
// moves between the calls, which SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER allows.
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "com_quendo_jni_JniSocketImpl.h"
#include "com_quendo_vfs_OpenSSLFactory.h"
#include "halverin_ssl.h"
#include "jni_util.h"

namespace {

constexpr int kNbWantRead = com_quendo_jni_JniSocketImpl_NB_WANT_READ;
constexpr int kNbWantWrite = com_quendo_jni_JniSocketImpl_NB_WANT_WRITE;
constexpr int kNbEof = com_quendo_jni_JniSocketImpl_NB_EOF;
static_assert(com_quendo_jni_JniSocketImpl_RESULT_FAIL == CONN_FAIL, "failure code shared with Java");
static_assert(com_quendo_jni_JniSocketImpl_RESULT_RESET == CONN_RESET, "reset code shared with Java");
static_assert(kNbWantRead == -5 && kNbWantWrite == -6 && kNbEof == -7, "wait codes shared with Java");
static_assert(kNbWantRead < CONN_TIMEOUT && kNbWantWrite < CONN_TIMEOUT && kNbEof < CONN_TIMEOUT,
              "wait codes differ from every blocking result");

// One TLS record's worth of plaintext: a write of one chunk is one record.
constexpr int kChunk = 16384;

// The connection's TLS object once its handshake is complete, advancing an
// unfinished (or not yet begun) server handshake by one step first. 0 with
// *ssl set when data can move, else the code to return.
int ready_object(connection_t* conn, const SslCall& call, SSL** ssl) {
  SSL* s = call.ssl();
  if (!conn->is_init || s == nullptr || !ssl_handshake_done(conn, s)) {
    switch (ssl_handshake_step(conn, call, false)) {
      case com_quendo_vfs_OpenSSLFactory_HANDSHAKE_DONE:
        break;
      case com_quendo_vfs_OpenSSLFactory_HANDSHAKE_WANT_READ:
        return kNbWantRead;
      case com_quendo_vfs_OpenSSLFactory_HANDSHAKE_WANT_WRITE:
        return kNbWantWrite;
      default:
        return CONN_FAIL;
    }
    if (s == nullptr) return CONN_FAIL;
    // Partial writes let a write report what the socket took; a write retried
    // after a wait code comes from a chunk at another address. The object
    // keeps the mode, and its socket never waits outside a handshake. Its
    // record buffers go back to malloc whenever they are empty, so that a
    // connection waiting for its next request holds none (thousands of idle
    // connections are common for this path).
    SSL_set_mode(s, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  } else if ((SSL_get_mode(s) & SSL_MODE_ENABLE_PARTIAL_WRITE) == 0) {
    // Finished by a blocking read.
    SSL_set_mode(s, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  }
  *ssl = s;
  return 0;
}

// The code of a call that moved nothing: `error` is errno right after it.
int nothing_moved(SSL* ssl, int ret, int error) {
  int err = SSL_get_error(ssl, ret);
  int code = CONN_FAIL;
  switch (err) {
    case SSL_ERROR_WANT_READ:
      code = ssl_ready_for_input(ssl) == 0 ? kNbWantWrite : kNbWantRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      code = kNbWantWrite;
      break;
    case SSL_ERROR_ZERO_RETURN:
      code = kNbEof;
      break;
    case SSL_ERROR_SYSCALL:
      // No errno: the socket reached its end without an alert.
      if (error == 0) code = kNbEof;
      if (error == ECONNRESET || error == EPIPE) code = CONN_RESET;
      break;
    default:
      // OpenSSL 3 reports the socket's end without an alert as a protocol error.
      if (ssl_is_unexpected_eof(err)) {
        code = kNbEof;
      } else if (error == ECONNRESET || error == EPIPE) {
        code = CONN_RESET;
      }
      break;
  }
  ERR_clear_error();
  return code;
}

connection_t* tls_conn(JNIEnv* env, jlong p_conn, jbyteArray buf, jint offset, jint length) {
  connection_t* conn = reinterpret_cast<connection_t*>(p_conn);
  if (conn == nullptr || buf == nullptr || !halverin::conn_has_socket(conn) || conn->ops != &ssl_ops) return nullptr;
  return halverin::region_ok(env->GetArrayLength(buf), offset, length) ? conn : nullptr;
}

// The preamble of both transfers: the record and the region checked, then
// `transfer` on the connection object, which is held against a close from
// another thread for as long as it runs, and against the other direction's
// calls while one of OpenSSL's runs (`transfer` takes SslIo around each).
template <typename Transfer>
jint tls_transfer(JNIEnv* env, jlong p_conn, jbyteArray buf, jint offset, jint length, Transfer transfer) {
  connection_t* conn = tls_conn(env, p_conn, buf, offset, length);
  if (conn == nullptr) return CONN_FAIL;
  if (length == 0) return 0;
  SslCall call(conn);
  SSL* ssl = nullptr;
  int code;
  {
    SslIo io(call);
    code = ready_object(conn, call, &ssl);
  }
  if (code != 0) return code;
  return transfer(call, ssl);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_quendo_vfs_OpenSSLFactory_readNow(JNIEnv* env, jclass, jlong p_conn, jbyteArray buf,
                                                                 jint offset, jint length) {
  return tls_transfer(env, p_conn, buf, offset, length, [&](const SslCall& call, SSL* ssl) -> jint {
    char chunk[kChunk];
    int total = 0;
    // Until the buffer is full or OpenSSL runs out of input, so that a short
    // count tells the caller that the connection is drained. What fails after
    // bytes moved is reported by the next call.
    while (total < length) {
      int want = length - total < kChunk ? length - total : kChunk;
      int got = 0;
      int code = 0;
      {
        SslIo io(call);
        while (got < want) {
          size_t n = 0;
          ERR_clear_error();
          errno = 0;
          if (SSL_read_ex(ssl, chunk + got, (size_t)(want - got), &n) == 1 && n > 0) {
            got += (int)n;
            continue;
          }
          code = nothing_moved(ssl, 0, errno);
          break;
        }
      }
      if (got > 0) env->SetByteArrayRegion(buf, offset + total, got, reinterpret_cast<const jbyte*>(chunk));
      total += got;
      if (code != 0) return total > 0 ? total : code;
    }
    return total;
  });
}

JNIEXPORT jint JNICALL Java_com_quendo_vfs_OpenSSLFactory_writeNow(JNIEnv* env, jclass, jlong p_conn, jbyteArray buf,
                                                                  jint offset, jint length) {
  return tls_transfer(env, p_conn, buf, offset, length, [&](const SslCall& call, SSL* ssl) -> jint {
    char chunk[kChunk];
    // Record by record until the socket stops taking them. A record that could
    // not be sent whole waits in the socket BIO and is not counted: its bytes
    // are the first the caller offers again, and count once it went out.
    auto send = [&](const char* bytes, int sublen) -> int {
      SslIo io(call);
      int flushed = ssl_flush_out(ssl);
      int error = errno;
      int owed = flushed > 0 ? ssl_take_owed(ssl) : 0;
      if (flushed < 0) return error == ECONNRESET || error == EPIPE ? CONN_RESET : CONN_FAIL;
      if (flushed == 0) return kNbWantWrite;
      if (owed > 0) return owed < sublen ? owed : sublen;
      size_t moved = 0;
      ERR_clear_error();
      errno = 0;
      if (SSL_write_ex(ssl, bytes, (size_t)sublen, &moved) != 1 || moved == 0) return nothing_moved(ssl, 0, errno);
      flushed = ssl_flush_out(ssl);
      if (flushed == 0) {
        ssl_set_owed(ssl, (int)moved);
        return kNbWantWrite;
      }
      if (flushed < 0) return errno == ECONNRESET || errno == EPIPE ? CONN_RESET : CONN_FAIL;
      return (int)moved;
    };
    halverin::ArrayMove m =
        halverin::move_array(env, buf, offset, length, chunk, kChunk, halverin::ShortPass::kStop, send);
    // What stopped the call after bytes moved is reported by the next one.
    return m.moved > 0 ? m.moved : m.code;
  });
}

JNIEXPORT jboolean JNICALL Java_com_quendo_vfs_OpenSSLFactory_inputEnded(JNIEnv*, jclass, jlong p_conn) {
  connection_t* conn = reinterpret_cast<connection_t*>(p_conn);
  if (conn == nullptr || !halverin::conn_has_socket(conn) || conn->ops != &ssl_ops) return JNI_FALSE;
  SslCall call(conn);
  SSL* ssl = call.ssl();
  if (ssl == nullptr) return JNI_FALSE;
  SslIo io(call);
  return (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0 ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
