// SPDX-License-Identifier: Apache-2.0
// The natives of JniSocketImpl that make, fill, close and describe connection
// records: allocation, accept and connect with the address report, the close
// variants, and the getters of the connection's state.
#include "halverin_os.h"  // first: platform.h decides what is compiled below

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "com_quendo_jni_JniSocketImpl.h"
#include "jni_util.h"
#include "socket_address.h"
#include "socket_listener.h"
#include "socket_transfer.h"
#include "socket_util.h"

namespace {

constexpr int kCertRoom = 8192;   // client certificate, on the stack
constexpr int kInfoName = 1024;   // info-string name
constexpr int kInfoValue = 4096;  // info-string value
constexpr int kConnectTimeout = 120000;

using halverin::as_conn;
using halverin::as_sa;
using halverin::as_ss;
using halverin::conn_has_socket;

void socket_fill_address(JNIEnv* env, jobject obj, server_socket_t* ss, connection_t* conn, jbyteArray local_addr,
                         jbyteArray remote_addr) {
  if (local_addr == nullptr || remote_addr == nullptr) return;
  if (ss->_isSecure != nullptr) env->SetBooleanField(obj, ss->_isSecure, halverin::conn_tls_negotiated(conn));
  struct Side {
    jbyteArray array;
    const sockaddr* addr;
    jfieldID port;
  } sides[] = {{local_addr, conn->server_sin, ss->_localPort}, {remote_addr, conn->client_sin, ss->_remotePort}};
  for (const Side& s : sides) {
    jbyte form[16];
    halverin::get_address(s.addr, form);
    env->SetByteArrayRegion(s.array, 0, 16, form);
    if (env->ExceptionCheck()) return;  // array shorter than 16 bytes
    if (s.port != nullptr) env->SetIntField(obj, s.port, halverin::sockaddr_port(s.addr));
  }
}

// The end of every accept: `conn` holds the new descriptor, and the accept's
// reference on `ss` goes to the record.
void accepted(JNIEnv* env, jobject obj, server_socket_t* ss, connection_t* conn, jbyteArray local_addr,
              jbyteArray remote_addr) {
  halverin::listener_attach(conn, ss);
  conn->ops->init(conn);
  socket_fill_address(env, obj, ss, conn, local_addr, remote_addr);
}

// Installs the kernel receive and send timeouts of an outgoing connection.
void install_timeouts(connection_t* conn) {
  timeval tv = halverin::to_timeval(conn->socket_timeout);
  if (setsockopt(conn->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0) {
    conn->is_recv_timeout = 1;
    conn->recv_timeout = conn->socket_timeout;
  }
  setsockopt(conn->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool check_unclosed(JNIEnv* env, connection_t* conn, const char* message) {
  if (!conn_has_socket(conn)) return true;
  halverin_throw_exception(env, "java/lang/IllegalStateException", message);
  return false;
}

// Connects a new socket of the address's family; the record becomes an
// outgoing connection with no listener.
bool connect_socket(connection_t* conn, const sockaddr* addr, socklen_t len, bool reuse) {
  int fd = socket(addr->sa_family, SOCK_STREAM, 0);
  if (fd < 0) return false;
  if (reuse) halverin::set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (connect(fd, addr, len) != 0) {
    close(fd);
    return false;
  }
#if defined(SO_NOSIGPIPE)
  halverin::set_int_option(fd, SOL_SOCKET, SO_NOSIGPIPE, 1);
#endif
  conn->fd = fd;
  halverin::listener_attach(conn, nullptr);
  return true;
}

void close_connection(connection_t* conn) {
  if (!conn_has_socket(conn)) return;
  fflush(stderr);
  conn->ops->close(conn);
}

int read_long_certificate(JNIEnv* env, connection_t* conn, jbyteArray buf, jint offset, int size) {
  char* cert = static_cast<char*>(malloc((size_t)size));
  if (cert == nullptr) return CONN_FAIL;
  int n = conn->ops->read_client_certificate(conn, cert, size);
  if (n > size) n = CONN_FAIL;  // the certificate changed between the two reads
  if (n >= 0) env->SetByteArrayRegion(buf, offset, n, reinterpret_cast<jbyte*>(cert));
  free(cert);
  return n;
}

}  // namespace

extern "C" {

// ---- records

JNIEXPORT jlong JNICALL Java_com_quendo_jni_JniSocketImpl_nativeAllocate(JNIEnv*, jobject) {
  auto* conn = static_cast<connection_t*>(malloc(sizeof(connection_t)));
  if (conn == nullptr) return 0;
  halverin::connection_init(conn);
  return reinterpret_cast<jlong>(conn);
}

JNIEXPORT void JNICALL Java_com_quendo_jni_JniSocketImpl_nativeFree(JNIEnv*, jobject, jlong conn_fd) {
  connection_t* conn = as_conn(conn_fd);
  if (conn == nullptr) return;
  if (conn_has_socket(conn)) conn->ops->close(conn);
  halverin::listener_release(conn->ss);
  free(conn);
}

// ---- accept and connect

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniSocketImpl_nativeAccept(JNIEnv* env, jobject obj, jlong ss_fd,
                                                                           jlong conn_fd, jbyteArray local_addr,
                                                                           jbyteArray remote_addr) {
  connection_t* conn = as_conn(conn_fd);
  server_socket_t* ss = as_ss(ss_fd);
  if (conn == nullptr || ss == nullptr || obj == nullptr || env == nullptr) return JNI_FALSE;
  if (!check_unclosed(env, conn, "unclosed socket in accept")) return JNI_FALSE;
  // The accept holds the listener while it blocks and while it initialises
  // the connection: a close on another thread may give back the listener's
  // own reference meanwhile. The hook sets `ss` itself; the record's own
  // reference moves only once the accept succeeded.
  halverin::listener_retain(ss);
  server_socket_t* previous = conn->ss;
  int taken = ss->accept(ss, conn);
  conn->ss = previous;
  if (!taken) {
    halverin::listener_release(ss);
    return JNI_FALSE;
  }
  accepted(env, obj, ss, conn, local_addr, remote_addr);
  return JNI_TRUE;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_acceptNow(JNIEnv* env, jobject obj, jlong ss_fd,
                                                                     jlong conn_fd, jbyteArray local_addr,
                                                                     jbyteArray remote_addr) {
  connection_t* conn = as_conn(conn_fd);
  server_socket_t* ss = as_ss(ss_fd);
  if (conn == nullptr || ss == nullptr || obj == nullptr) return -1;
  if (!check_unclosed(env, conn, "unclosed socket in accept")) return -1;
  halverin::listener_retain(ss);
  int lfd = ss->fd;
  // The listener stays non-blocking from here on: a readiness test before a
  // blocking accept would race with any other taker of the same connection.
  // The waiting accept copes with that (std_accept waits for readiness).
  if (lfd < 0 || !halverin::set_nonblocking(lfd)) {
    halverin::listener_release(ss);
    return -1;
  }
  memset(conn->client_data, 0, sizeof(conn->client_data));
  conn->client_sin = as_sa(conn->client_data);
  socklen_t len = sizeof(conn->client_data);
  int fd;
  do {
    fd = accept(lfd, conn->client_sin, &len);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int error = errno;
    bool open = halverin::listener_is_open(ss);
    halverin::listener_release(ss);
    if (!open) return -1;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED) return 0;
    // Out of descriptors or memory: the connection stays queued on a listener
    // that is still good, so the caller pauses instead of giving it up.
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) return -2;
    return -1;
  }
  // An accepted socket does not inherit the listener's O_NONBLOCK on Linux,
  // but it does elsewhere; the waiting natives expect a blocking descriptor.
  halverin::set_nonblocking(fd, false);
  conn->fd = fd;
  accepted(env, obj, ss, conn, local_addr, remote_addr);
  return 1;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_nativeAcceptInit(JNIEnv* env, jobject obj, jlong conn_fd,
                                                                           jbyteArray local_addr,
                                                                           jbyteArray remote_addr, jbyteArray buf,
                                                                           jint offset, jint length) {
  connection_t* conn = as_conn(conn_fd);
  if (conn == nullptr || env == nullptr || obj == nullptr) return CONN_FAIL;
  if (conn->ss == nullptr) {
    halverin_printf_exception(env, "java/io/IOException", "%s:%d server socket is not available in nativeAccept\n",
                              "jni_socket", __LINE__);
    return CONN_FAIL;
  }
  conn->ops->init(conn);
  socket_fill_address(env, obj, conn->ss, conn, local_addr, remote_addr);
  if (length <= 0) return 0;
  if (env->ExceptionCheck()) return CONN_FAIL;
  return Java_com_quendo_jni_JniSocketImpl_readNative(env, obj, conn_fd, buf, offset, length, -1);
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniSocketImpl_nativeConnect(JNIEnv* env, jobject, jlong conn_fd,
                                                                            jstring jhost, jint port) {
  connection_t* conn = as_conn(conn_fd);
  if (conn == nullptr || env == nullptr || jhost == nullptr) return JNI_FALSE;
  if (!check_unclosed(env, conn, "unclosed socket in connect")) return JNI_FALSE;
  char text[halverin::kHostText];
  if (!halverin::get_host_text(env, jhost, text)) return JNI_FALSE;
  sockaddr_storage addr;
  memset(&addr, 0, sizeof(addr));
  int family = 0;
  int protocol = 0;
  socklen_t len = 0;
  if (halverin::lookup_addr(env, text, port, &addr, &family, &protocol, &len) == nullptr) return JNI_FALSE;
  if (!connect_socket(conn, as_sa(&addr), len, false)) return JNI_FALSE;
  if (conn->socket_timeout == 0) conn->socket_timeout = kConnectTimeout;
  install_timeouts(conn);
  return JNI_TRUE;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniSocketImpl_nativeConnectUnix(JNIEnv* env, jobject,
                                                                                jlong conn_fd, jstring jpath) {
  connection_t* conn = as_conn(conn_fd);
  if (conn == nullptr || env == nullptr || jpath == nullptr) return JNI_FALSE;
  if (!check_unclosed(env, conn, "unclosed socket in connect")) return JNI_FALSE;
  sockaddr_un addr;
  if (!halverin::unix_address(env, jpath, &addr)) return JNI_FALSE;
  if (!connect_socket(conn, as_sa(&addr), sizeof(addr), true)) return JNI_FALSE;
  install_timeouts(conn);
  return JNI_TRUE;
}

// ---- closing

JNIEXPORT void JNICALL Java_com_quendo_jni_JniSocketImpl_nativeCloseWrite(JNIEnv*, jobject, jlong conn_fd) {
  connection_t* conn = as_conn(conn_fd);
  if (conn != nullptr && conn_has_socket(conn)) shutdown(conn->fd, SHUT_WR);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_writeCloseNative(JNIEnv* env, jobject, jlong conn_fd,
                                                                           jbyteArray buf, jint offset,
                                                                           jint length) {
  int r = halverin::write_native(env, conn_fd, buf, offset, length);
  if (connection_t* conn = as_conn(conn_fd)) close_connection(conn);
  return r;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_JniSocketImpl_nativeClose(JNIEnv*, jobject, jlong conn_fd) {
  if (connection_t* conn = as_conn(conn_fd)) close_connection(conn);
}

JNIEXPORT void JNICALL Java_com_quendo_jni_JniSocketImpl_nativeCloseFd(JNIEnv*, jobject, jlong conn_fd) {
  connection_t* conn = as_conn(conn_fd);
  if (conn == nullptr) return;
  int fd = conn->fd;
  conn->fd = -1;
  if (fd >= 0) close(fd);
}

// ---- state

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniSocketImpl_nativeIsEof(JNIEnv*, jobject, jlong conn_fd) {
  connection_t* conn = as_conn(conn_fd);
  if (conn == nullptr || !conn_has_socket(conn)) return JNI_TRUE;
  char b;
  return recv(conn->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniSocketImpl_isSecure(JNIEnv*, jobject, jlong conn_fd) {
  connection_t* conn = as_conn(conn_fd);
  return conn != nullptr && halverin::conn_tls_negotiated(conn);
}

JNIEXPORT jstring JNICALL Java_com_quendo_jni_JniSocketImpl_getCipher(JNIEnv* env, jobject, jlong conn_fd) {
  connection_t* conn = as_conn(conn_fd);
  if (conn == nullptr || !halverin::conn_tls_negotiated(conn)) return nullptr;
  return env->NewStringUTF(conn->ssl_cipher);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_getCipherBits(JNIEnv*, jobject, jlong conn_fd) {
  connection_t* conn = as_conn(conn_fd);
  // The strength is recorded with the cipher at the handshake and cleared at the close.
  return conn != nullptr && halverin::conn_tls_negotiated(conn) ? conn->ssl_bits : 0;
}

JNIEXPORT jstring JNICALL Java_com_quendo_jni_JniSocketImpl_getInfoString(JNIEnv* env, jobject, jlong conn_fd,
                                                                           jstring j_name) {
  connection_t* conn = as_conn(conn_fd);
  if (conn == nullptr || j_name == nullptr || !conn_has_socket(conn)) return nullptr;
  char name[kInfoName];
  if (!halverin::copy_utf_cut(env, j_name, name)) return nullptr;
  char value[kInfoValue];
  int n = conn->ops->get_string(conn, name, value, kInfoValue);
  if (n <= 0) return nullptr;
  value[n < kInfoValue ? n : kInfoValue - 1] = 0;
  return env->NewStringUTF(value);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_getClientCertificate(JNIEnv* env, jobject, jlong conn_fd,
                                                                               jbyteArray buf, jint offset,
                                                                               jint length) {
  connection_t* conn = halverin::region_conn(env, conn_fd, buf, offset, length);
  if (conn == nullptr) return CONN_FAIL;
  char cert[kCertRoom];
  int offered = length < kCertRoom ? length : kCertRoom;
  int n = conn->ops->read_client_certificate(conn, cert, offered);
  if (n < 0) return n;
  if (n <= offered) {
    env->SetByteArrayRegion(buf, offset, n, reinterpret_cast<jbyte*>(cert));
    return n;
  }
  // Longer than the stack buffer but within what the caller offers: fetch it
  // again into a buffer of its size, so a returned length never exceeds what
  // was offered without the bytes being there.
  if (n > length) return n;
  return read_long_certificate(env, conn, buf, offset, n);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_getNativeFd(JNIEnv*, jobject, jlong conn_fd) {
  connection_t* conn = as_conn(conn_fd);
  return conn != nullptr ? conn->fd : -1;
}

}  // extern "C"
