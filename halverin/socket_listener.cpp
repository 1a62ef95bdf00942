// SPDX-License-Identifier: Apache-2.0
// The natives of JniServerSocketImpl: listening sockets are created, given
// the options they pass on to what they accept, and closed here.
#include "halverin_os.h"  // first: platform.h decides what is compiled below

#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "com_quendo_jni_JniServerSocketImpl.h"
#include "jni_util.h"
#include "os.h"
#include "socket_address.h"
#include "socket_listener.h"
#include "socket_util.h"

namespace halverin {

void listener_retain(server_socket_t* ss) { __atomic_add_fetch(&ss->conn_refs, 1, __ATOMIC_RELAXED); }

// The memory of a record whose last reference is gone is kept, closed, for
// the life of the process: a server's accepting threads loop back into
// nativeAccept while another thread closes the listener, and a call that
// arrives after the close must find a closed record (fd -1), not memory the
// allocator gave to something else. No caller can prevent that race from the
// Java side, since the threads blocked in accept need the close to return.
void listener_release(server_socket_t* ss) {
  if (ss != nullptr) __atomic_sub_fetch(&ss->conn_refs, 1, __ATOMIC_ACQ_REL);
}

void listener_attach(connection_t* conn, server_socket_t* ss) {
  server_socket_t* old = conn->ss;
  conn->ss = ss;
  if (old == ss) {
    listener_release(ss);  // the record already held one
    return;
  }
  listener_release(old);
}

}  // namespace halverin

namespace {

constexpr int kListenerTimeout = 65000;
constexpr int kBindWakeups = 6;
constexpr int kBindRetries = 51;
constexpr int kBindPauseUs = 100000;

int bind_retry(int fd, const sockaddr* addr, socklen_t len) {
  // A listener of ours that still holds the address may have a thread blocked
  // in accept; connecting to it lets that thread return and close it.
  for (int i = 0; i < kBindWakeups; i++) {
    int s = socket(addr->sa_family, SOCK_STREAM, 0);
    if (s < 0) break;
    halverin::set_nonblocking(s);
    int r = connect(s, addr, len);
    close(s);
    if (r != 0) break;
  }
  for (int i = 0; i < kBindRetries; i++) {
    if (bind(fd, addr, len) == 0) return 0;
    timeval pause = {0, kBindPauseUs};
    select(0, nullptr, nullptr, nullptr, &pause);
  }
  return -1;
}

// Creates a stream socket bound to the address (with the retry); -1 on
// failure. A shared port lets other sockets that share it bind it too.
int bound_socket(const sockaddr* addr, socklen_t len, bool shared = false) {
  int fd = socket(addr->sa_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (halverin::set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0 || (shared && halverin::os_share_port(fd) != 0)) {
    close(fd);
    return -1;
  }
  if (addr->sa_family == AF_INET6 && halverin::set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0) != 0) {
    fputs("Cannot set ipv6_v6only", stderr);
  }
  if (bind(fd, addr, len) != 0 && bind_retry(fd, addr, len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void init_server_socket(JNIEnv* env, server_socket_t* ss) {
  halverin::ScopedLocalRef<jclass> cls(env, env->FindClass("com/quendo/jni/JniSocketImpl"));
  if (!cls) return;
  struct Field {
    jfieldID* slot;
    const char* name;
    const char* sig;
    const char* message;
  } fields[] = {
      {&ss->_isSecure, "_isSecure", "Z", "can't load _isSecure field"},
      {&ss->_localPort, "_localPort", "I", "can't load _localPort field"},
      {&ss->_remotePort, "_remotePort", "I", "can't load _remotePort field"},
  };
  for (const Field& f : fields) {
    // GetFieldID may not be called with the lookup error of an earlier field pending.
    *f.slot = env->ExceptionCheck() ? nullptr : env->GetFieldID(cls.get(), f.name, f.sig);
    if (*f.slot == nullptr) halverin_throw_exception(env, "com/quendo/config/ConfigException", f.message);
  }
}

// A new listener record around `fd`; null when none can be had.
server_socket_t* create_listener(JNIEnv* env, int fd, int port) {
  auto* ss = static_cast<server_socket_t*>(qel_malloc(sizeof(server_socket_t)));
  if (ss == nullptr) return nullptr;
  memset(ss, 0, sizeof(*ss));
  ss->fd = fd;
  ss->port = port;
  ss->conn_socket_timeout = kListenerTimeout;
  ss->accept = std_accept;
  ss->init = std_init;
  ss->close = std_close_ss;
  ss->conn_refs = 1;  // the listener's own, given back by closeNative
  init_server_socket(env, ss);
  return ss;
}

// Wraps a socket bound here; the socket is closed when no record can be had.
jlong bound_listener(JNIEnv* env, int fd, int port) {
  server_socket_t* ss = create_listener(env, fd, port);
  if (ss == nullptr) close(fd);
  return reinterpret_cast<jlong>(ss);
}

// The connection options a listener passes on to what it accepts.
void set_listener_flag(jlong ss_fd, int server_socket_t::*flag, jboolean enable) {
  if (server_socket_t* ss = halverin::as_ss(ss_fd)) ss->*flag = enable ? 1 : 0;
}

jboolean listener_flag(jlong ss_fd, int server_socket_t::*flag) {
  server_socket_t* ss = halverin::as_ss(ss_fd);
  return ss != nullptr && ss->*flag;
}

jlong bind_port(JNIEnv* env, jstring jaddr, jint port, bool shared) {
  sockaddr_storage addr;
  memset(&addr, 0, sizeof(addr));
  socklen_t len = sizeof(addr);
  if (jaddr == nullptr) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons((uint16_t)port);
    len = sizeof(*sin6);
  } else {
    char text[halverin::kHostText];
    if (!halverin::get_host_text(env, jaddr, text)) return 0;
    int family = 0;
    int protocol = 0;
    if (halverin::lookup_addr(env, text, port, &addr, &family, &protocol, &len) == nullptr) return 0;
  }
  int fd = bound_socket(halverin::as_sa(&addr), len, shared);
  if (fd < 0) return 0;
  sockaddr_storage bound;
  socklen_t blen = sizeof(bound);
  int bound_port = port;
  if (getsockname(fd, halverin::as_sa(&bound), &blen) == 0) bound_port = halverin::sockaddr_port(halverin::as_sa(&bound));
  return bound_listener(env, fd, bound_port);
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_quendo_jni_JniServerSocketImpl_bindPort(JNIEnv* env, jobject, jstring jaddr,
                                                                          jint port) {
  return bind_port(env, jaddr, port, false);
}

JNIEXPORT jlong JNICALL Java_com_quendo_jni_JniServerSocketImpl_bindPortShared(JNIEnv* env, jobject,
                                                                                jstring jaddr, jint port) {
  return bind_port(env, jaddr, port, true);
}

JNIEXPORT jlong JNICALL Java_com_quendo_jni_JniServerSocketImpl_bindUnix(JNIEnv* env, jobject, jstring jpath) {
  if (jpath == nullptr) {
    halverin_throw_exception(env, "java/lang/NullPointerException", "missing path");
    return 0;
  }
  sockaddr_un addr;
  if (!halverin::unix_address(env, jpath, &addr)) return 0;
  int fd = bound_socket(halverin::as_sa(&addr), sizeof(addr));
  if (fd < 0) return 0;
  return bound_listener(env, fd, 1);
}

JNIEXPORT jlong JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeOpenPort(JNIEnv* env, jobject, jint sock,
                                                                                jint port) {
  if (sock < 0) return 0;
  // The adopted descriptor stays the caller's when no record can be had.
  return reinterpret_cast<jlong>(create_listener(env, sock, port));
}

JNIEXPORT void JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeListen(JNIEnv*, jobject, jlong ss_fd,
                                                                             jint backlog) {
  server_socket_t* ss = halverin::as_ss(ss_fd);
  if (ss == nullptr || !halverin::listener_is_open(ss)) return;
  listen(ss->fd, backlog < 0 ? 0 : backlog);
}

JNIEXPORT void JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeSetConnectionSocketTimeout(JNIEnv*, jobject,
                                                                                                 jlong ss_fd,
                                                                                                 jint timeout) {
  server_socket_t* ss = halverin::as_ss(ss_fd);
  if (ss == nullptr) return;
  if (timeout < 0)
    ss->conn_socket_timeout = 600000;
  else if (timeout < 500)
    ss->conn_socket_timeout = 500;
  else
    ss->conn_socket_timeout = timeout;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeSetTcpNoDelay(JNIEnv*, jobject, jlong ss_fd,
                                                                                    jboolean enable) {
  set_listener_flag(ss_fd, &server_socket_t::tcp_no_delay, enable);
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeIsTcpNoDelay(JNIEnv*, jobject,
                                                                                       jlong ss_fd) {
  return listener_flag(ss_fd, &server_socket_t::tcp_no_delay);
}

JNIEXPORT void JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeSetTcpKeepalive(JNIEnv*, jobject,
                                                                                      jlong ss_fd,
                                                                                      jboolean enable) {
  set_listener_flag(ss_fd, &server_socket_t::tcp_keepalive, enable);
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeIsTcpKeepalive(JNIEnv*, jobject,
                                                                                         jlong ss_fd) {
  return listener_flag(ss_fd, &server_socket_t::tcp_keepalive);
}

JNIEXPORT void JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeSetTcpCork(JNIEnv*, jobject, jlong ss_fd,
                                                                                 jboolean enable) {
  // A TLS listener keeps corking off: its writes are records, not raw segments.
  server_socket_t* ss = halverin::as_ss(ss_fd);
  if (halverin::os_have_cork() && ss != nullptr && ss->ssl_config == nullptr) ss->tcp_cork = enable ? 1 : 0;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeIsTcpCork(JNIEnv*, jobject, jlong ss_fd) {
  return listener_flag(ss_fd, &server_socket_t::tcp_cork);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniServerSocketImpl_getLocalPort(JNIEnv*, jobject, jlong ss_fd) {
  server_socket_t* ss = halverin::as_ss(ss_fd);
  return ss != nullptr ? ss->port : 0;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeGetSystemFD(JNIEnv*, jobject, jlong ss_fd) {
  server_socket_t* ss = halverin::as_ss(ss_fd);
  return ss != nullptr ? ss->fd : -1;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeSetSaveOnExec(JNIEnv*, jobject,
                                                                                        jlong ss_fd) {
  server_socket_t* ss = halverin::as_ss(ss_fd);
  if (ss == nullptr || !halverin::listener_is_open(ss)) return JNI_FALSE;
  int flags = fcntl(ss->fd, F_GETFD);
  if (flags < 0) return JNI_FALSE;
  return fcntl(ss->fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniServerSocketImpl_closeNative(JNIEnv*, jobject, jlong ss_fd) {
  server_socket_t* ss = halverin::as_ss(ss_fd);
  if (ss == nullptr) return 0;
  if (__atomic_exchange_n(&ss->is_closed, 1, __ATOMIC_ACQ_REL) != 0) return 0;
  ss->close(ss);
  halverin::listener_release(ss);
  return 0;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeIsSendfileEnabled(JNIEnv*, jobject) {
  return halverin::os_have_sendfile();
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeIsCorkEnabled(JNIEnv*, jobject) {
  return halverin::os_have_cork();
}

}  // extern "C"
