// Unit jni_socket of libhalverin: listening sockets, accept and connect with
// peer-address reporting, and the data-transfer natives. Every transfer goes
// through the connection's operations table, so plain and TLS connections are
// served by the same code.
#include "halverin_os.h"  // first: platform.h decides what is compiled below

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "com_quendo_jni_JniServerSocketImpl.h"
#include "com_quendo_jni_JniSocketImpl.h"
#include "com_quendo_jni_JniStream.h"
#include "file_io.h"
#include "jni_util.h"
#include "os.h"
#include "socket_util.h"

static_assert(CONN_FAIL == com_quendo_jni_JniSocketImpl_RESULT_FAIL, "result codes as Java declares them");
static_assert(CONN_INTERRUPT == com_quendo_jni_JniSocketImpl_RESULT_INTERRUPTED, "result codes as Java declares them");
static_assert(CONN_RESET == com_quendo_jni_JniSocketImpl_RESULT_RESET, "result codes as Java declares them");
static_assert(CONN_TIMEOUT == com_quendo_jni_JniSocketImpl_RESULT_TIMEOUT, "result codes as Java declares them");

namespace {

constexpr int kChunk = 16384;       // read and write transfer chunk
constexpr int kGather = 32768;      // two-range write gathering buffer
constexpr int kCertRoom = 8192;     // client certificate, on the stack
constexpr int kInfoName = 1024;     // info-string name
constexpr int kInfoValue = 4096;    // info-string value
constexpr int kMmapBlock = 8192;    // mapped-region block
constexpr int kHostText = 256;      // address literal, cut to 255 bytes
constexpr int kListenerTimeout = 65000;
constexpr int kConnectTimeout = 120000;
constexpr int kBindWakeups = 6;
constexpr int kBindRetries = 51;
constexpr int kBindPauseUs = 100000;

connection_t* as_conn(jlong h) { return reinterpret_cast<connection_t*>(h); }
server_socket_t* as_ss(jlong h) { return reinterpret_cast<server_socket_t*>(h); }
sockaddr* as_sa(void* p) { return reinterpret_cast<sockaddr*>(p); }

using halverin::set_int_option;
using halverin::set_nonblocking;
using halverin::to_timeval;

// ---- listener lifetime

void ss_retain(server_socket_t* ss) { __atomic_add_fetch(&ss->conn_refs, 1, __ATOMIC_RELAXED); }

// Gives back a reference: the listener's own (given back by closeNative), or
// that of a connection record or an accept running on it. The memory of a
// record whose last reference is gone is kept, closed, for the life of the
// process: a server's accepting threads loop back into nativeAccept while
// another thread closes the listener, and a call that arrives after the close
// must find a closed record (fd -1), not memory the allocator gave to
// something else. No caller can prevent that race from the Java side, since
// the threads blocked in accept need the close to return.
void ss_release(server_socket_t* ss) {
  if (ss != nullptr) __atomic_sub_fetch(&ss->conn_refs, 1, __ATOMIC_ACQ_REL);
}

// Points a connection record at `ss` (or at none), moving the record's
// reference from its previous listener. The caller hands over a reference on
// `ss` that it already holds.
void conn_set_listener(connection_t* conn, server_socket_t* ss) {
  server_socket_t* old = conn->ss;
  conn->ss = ss;
  if (old == ss) {
    ss_release(ss);  // the record already held one
    return;
  }
  ss_release(old);
}

// ---- addresses

sockaddr* lookup_addr(JNIEnv* env, const char* addr_name, int port, sockaddr_storage* buffer, int* p_family,
                      int* p_protocol, socklen_t* p_sin_length) {
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  char service[16];
  snprintf(service, sizeof(service), "%d", port);
  addrinfo* list = nullptr;
  if (getaddrinfo(addr_name, service, &hints, &list) != 0 || list == nullptr ||
      list->ai_addrlen > sizeof(*buffer)) {
    if (list != nullptr) freeaddrinfo(list);
    halverin_printf_exception(env, "java/net/SocketException", "can't find address %s", addr_name);
    return nullptr;
  }
  *p_family = list->ai_family;
  *p_protocol = list->ai_protocol;
  memcpy(buffer, list->ai_addr, list->ai_addrlen);
  *p_sin_length = list->ai_addrlen;
  freeaddrinfo(list);
  return as_sa(buffer);
}

// Whether a string's bytes were had; if not, "missing addr" is raised unless
// the JVM already raised its own error.
bool have_text(JNIEnv* env, long copied) {
  if (copied >= 0) return true;
  if (!env->ExceptionCheck()) halverin_throw_exception(env, "java/lang/NullPointerException", "missing addr");
  return false;
}

// Copies the Java text of an address literal, cut to 255 bytes.
bool get_host_text(JNIEnv* env, jstring jaddr, char (&text)[kHostText]) {
  return have_text(env, halverin::copy_utf(env, jaddr, text, sizeof(text)));
}

// Builds a Unix-domain address. A path that does not fit sun_path with its
// terminator is refused: cutting it would bind or connect to another file.
bool unix_address(JNIEnv* env, jstring jpath, sockaddr_un* addr) {
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  char path[kHostText];  // enough to quote a refused path in the message
  long len = halverin::copy_utf(env, jpath, path, sizeof(path));
  if (!have_text(env, len)) return false;
  if ((size_t)len >= sizeof(addr->sun_path)) {
    halverin_printf_exception(env, "java/net/SocketException",
                              "unix socket path of %ld bytes exceeds the limit of %zu bytes: %s", len,
                              sizeof(addr->sun_path) - 1, path);
    return false;
  }
  memcpy(addr->sun_path, path, (size_t)len);
  return true;
}

// ---- binding

int bind_retry(int fd, const sockaddr* addr, socklen_t len) {
  // A listener of ours that still holds the address may have a thread blocked
  // in accept; connecting to it lets that thread return and close it.
  for (int i = 0; i < kBindWakeups; i++) {
    int s = socket(addr->sa_family, SOCK_STREAM, 0);
    if (s < 0) break;
    set_nonblocking(s);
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
  if (set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0 ||
      (shared && halverin::os_share_port(fd) != 0)) {
    close(fd);
    return -1;
  }
  if (addr->sa_family == AF_INET6 && set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0) != 0) {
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
  if (server_socket_t* ss = as_ss(ss_fd)) ss->*flag = enable ? 1 : 0;
}

jboolean listener_flag(jlong ss_fd, int server_socket_t::*flag) {
  server_socket_t* ss = as_ss(ss_fd);
  return ss != nullptr && ss->*flag;
}

int sockaddr_port(const sockaddr* addr) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(addr);
  return (b[2] << 8) | b[3];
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
    char text[kHostText];
    if (!get_host_text(env, jaddr, text)) return 0;
    int family = 0;
    int protocol = 0;
    if (lookup_addr(env, text, port, &addr, &family, &protocol, &len) == nullptr) return 0;
  }
  int fd = bound_socket(as_sa(&addr), len, shared);
  if (fd < 0) return 0;
  sockaddr_storage bound;
  socklen_t blen = sizeof(bound);
  int bound_port = port;
  if (getsockname(fd, as_sa(&bound), &blen) == 0) bound_port = sockaddr_port(as_sa(&bound));
  return bound_listener(env, fd, bound_port);
}

// ---- accept and connect

// The 16-byte IPv6 form: IPv6 as is, anything else as ::ffff:a.b.c.d.
void get_address(const sockaddr* addr, jbyte* dst) {
  memset(dst, 0, 16);
  if (addr->sa_family == AF_INET6) {
    memcpy(dst, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, 16);
    return;
  }
  dst[10] = (jbyte)0xff;
  dst[11] = (jbyte)0xff;
  memcpy(dst + 12, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
}

void socket_fill_address(JNIEnv* env, jobject obj, server_socket_t* ss, connection_t* conn, jbyteArray local_addr,
                         jbyteArray remote_addr) {
  if (local_addr == nullptr || remote_addr == nullptr) return;
  if (ss->_isSecure != nullptr)
    env->SetBooleanField(obj, ss->_isSecure, conn->ssl_sock != nullptr && conn->ssl_cipher != nullptr);
  struct Side {
    jbyteArray array;
    const sockaddr* addr;
    jfieldID port;
  } sides[] = {{local_addr, conn->server_sin, ss->_localPort}, {remote_addr, conn->client_sin, ss->_remotePort}};
  for (const Side& s : sides) {
    jbyte form[16];
    get_address(s.addr, form);
    env->SetByteArrayRegion(s.array, 0, 16, form);
    if (env->ExceptionCheck()) return;  // array shorter than 16 bytes
    if (s.port != nullptr) env->SetIntField(obj, s.port, sockaddr_port(s.addr));
  }
}

// Installs the kernel receive and send timeouts of an outgoing connection.
void install_timeouts(connection_t* conn) {
  timeval tv = to_timeval(conn->socket_timeout);
  if (setsockopt(conn->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0) {
    conn->is_recv_timeout = 1;
    conn->recv_timeout = conn->socket_timeout;
  }
  setsockopt(conn->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool check_unclosed(JNIEnv* env, connection_t* conn, const char* message) {
  if (!halverin::conn_has_socket(conn)) return true;
  halverin_throw_exception(env, "java/lang/IllegalStateException", message);
  return false;
}

// Connects a new socket of the address's family; the record becomes an
// outgoing connection with no listener.
bool connect_socket(connection_t* conn, const sockaddr* addr, socklen_t len, bool reuse) {
  int fd = socket(addr->sa_family, SOCK_STREAM, 0);
  if (fd < 0) return false;
  if (reuse) set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (connect(fd, addr, len) != 0) {
    close(fd);
    return false;
  }
#if defined(SO_NOSIGPIPE)
  set_int_option(fd, SOL_SOCKET, SO_NOSIGPIPE, 1);
#endif
  conn->fd = fd;
  conn_set_listener(conn, nullptr);
  return true;
}

// ---- transfers

// Common preamble: handle, Java buffer and socket present.
connection_t* transfer_conn(JNIEnv* env, jlong conn_fd, jobject buf) {
  connection_t* conn = as_conn(conn_fd);
  if (conn == nullptr || buf == nullptr || !halverin::conn_has_socket(conn)) return nullptr;
  conn->jni_env = env;
  return conn;
}

bool array_region_ok(JNIEnv* env, jbyteArray buf, jint offset, jint length) {
  return halverin::region_ok(env->GetArrayLength(buf), offset, length);
}

// The preamble of a transfer on [offset, offset + length) of a Java array.
connection_t* region_conn(JNIEnv* env, jlong conn_fd, jbyteArray buf, jint offset, jint length) {
  connection_t* conn = transfer_conn(env, conn_fd, buf);
  return conn != nullptr && array_region_ok(env, buf, offset, length) ? conn : nullptr;
}

// The result `n` of a read of at most `want` bytes into `chunk`, with the
// bytes copied to the Java array: never more than the chunk holds, whatever
// the operation claims.
int deliver(JNIEnv* env, jbyteArray buf, jint offset, const char* chunk, int n, int want) {
  if (n > want) n = want;
  if (n > 0) env->SetByteArrayRegion(buf, offset, n, reinterpret_cast<const jbyte*>(chunk));
  return n;
}

// Writes all of [p, p + len) through the operations, continuing partial
// writes; the count, or the first negative code. A write that moves nothing
// would never finish the request, so it counts as a failure.
int write_fully(connection_t* conn, char* p, int len) {
  int done = 0;
  while (done < len) {
    int r = conn->ops->write(conn, p + done, len - done);
    if (r < 0) return r;
    if (r == 0) return CONN_FAIL;
    done += r;
  }
  return done;
}

// Writes [offset, offset + length) of a Java array through the chunk buffer;
// after a partial write the next chunk starts at the first unwritten byte.
int write_array(JNIEnv* env, connection_t* conn, jbyteArray buf, jint offset, jint length) {
  char chunk[kChunk];
  int total = 0;
  while (total < length) {
    int sublen = length - total < kChunk ? length - total : kChunk;
    env->GetByteArrayRegion(buf, offset + total, sublen, reinterpret_cast<jbyte*>(chunk));
    int r = conn->ops->write(conn, chunk, sublen);
    if (r < 0) return r;
    if (r == 0) return CONN_FAIL;
    total += r;
  }
  return total;
}

jint write_native(JNIEnv* env, jlong conn_fd, jbyteArray buf, jint offset, jint length) {
  connection_t* conn = region_conn(env, conn_fd, buf, offset, length);
  if (conn == nullptr) return CONN_FAIL;
  if (length == 0) return 0;
  return write_array(env, conn, buf, offset, length);
}

void close_connection(JNIEnv* env, connection_t* conn) {
  if (!halverin::conn_has_socket(conn)) return;
  conn->jni_env = env;
  fflush(stderr);
  conn->ops->close(conn);
}

// Corking is set up per connection by std_init, and only where the system has it.
void tarsk_tcp_cork(connection_t* conn) {
  if (conn->tcp_cork && !conn->is_cork) {
    halverin::os_set_cork(conn->fd, true);
    conn->is_cork = 1;
  }
}

void tarsk_tcp_uncork(connection_t* conn) {
  if (conn->tcp_cork && conn->is_cork) {
    halverin::os_set_cork(conn->fd, false);
    conn->is_cork = 0;
  }
}

int write_mapped_block(connection_t* conn, char* block, int sublen) { return conn->ops->write(conn, block, sublen); }

// The file named by the Java bytes, opened for reading; -1 when the name is
// refused or the file cannot be opened.
int open_named_file(JNIEnv* env, jbyteArray name, jint length) {
  halverin::PathArg p;
  if (name == nullptr || !array_region_ok(env, name, 0, length) || !p.take(env, name, length)) return -1;
  return open(p.path, O_RDONLY | O_CLOEXEC);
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

// ======================================================================
// Listening sockets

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
  if (!unix_address(env, jpath, &addr)) return 0;
  int fd = bound_socket(as_sa(&addr), sizeof(addr));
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
  server_socket_t* ss = as_ss(ss_fd);
  if (ss == nullptr || ss->fd < 0) return;
  listen(ss->fd, backlog < 0 ? 0 : backlog);
}

JNIEXPORT void JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeSetConnectionSocketTimeout(JNIEnv*, jobject,
                                                                                                 jlong ss_fd,
                                                                                                 jint timeout) {
  server_socket_t* ss = as_ss(ss_fd);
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
  server_socket_t* ss = as_ss(ss_fd);
  if (halverin::os_have_cork() && ss != nullptr && ss->ssl_config == nullptr) ss->tcp_cork = enable ? 1 : 0;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeIsTcpCork(JNIEnv*, jobject, jlong ss_fd) {
  server_socket_t* ss = as_ss(ss_fd);
  return ss != nullptr && ss->tcp_cork;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniServerSocketImpl_getLocalPort(JNIEnv*, jobject, jlong ss_fd) {
  server_socket_t* ss = as_ss(ss_fd);
  return ss != nullptr ? ss->port : 0;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeGetSystemFD(JNIEnv*, jobject, jlong ss_fd) {
  server_socket_t* ss = as_ss(ss_fd);
  return ss != nullptr ? ss->fd : -1;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeSetSaveOnExec(JNIEnv*, jobject,
                                                                                        jlong ss_fd) {
  server_socket_t* ss = as_ss(ss_fd);
  if (ss == nullptr || ss->fd < 0) return JNI_FALSE;
  int flags = fcntl(ss->fd, F_GETFD);
  if (flags < 0) return JNI_FALSE;
  return fcntl(ss->fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniServerSocketImpl_closeNative(JNIEnv*, jobject, jlong ss_fd) {
  server_socket_t* ss = as_ss(ss_fd);
  if (ss == nullptr) return 0;
  if (__atomic_exchange_n(&ss->is_closed, 1, __ATOMIC_ACQ_REL) != 0) return 0;
  ss->close(ss);
  ss_release(ss);
  return 0;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeIsSendfileEnabled(JNIEnv*, jobject) {
  return halverin::os_have_sendfile();
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniServerSocketImpl_nativeIsCorkEnabled(JNIEnv*, jobject) {
  return halverin::os_have_cork();
}

// ======================================================================
// Connection records, accept and connect

JNIEXPORT jlong JNICALL Java_com_quendo_jni_JniSocketImpl_nativeAllocate(JNIEnv*, jobject) {
  auto* conn = static_cast<connection_t*>(malloc(sizeof(connection_t)));
  if (conn == nullptr) return 0;
  halverin::connection_init(conn);
  return reinterpret_cast<jlong>(conn);
}

JNIEXPORT void JNICALL Java_com_quendo_jni_JniSocketImpl_nativeFree(JNIEnv* env, jobject, jlong conn_fd) {
  connection_t* conn = as_conn(conn_fd);
  if (conn == nullptr) return;
  if (halverin::conn_has_socket(conn)) {
    conn->jni_env = env;
    conn->ops->close(conn);
  }
  ss_release(conn->ss);
  free(conn);
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniSocketImpl_nativeAccept(JNIEnv* env, jobject obj, jlong ss_fd,
                                                                           jlong conn_fd, jbyteArray local_addr,
                                                                           jbyteArray remote_addr) {
  connection_t* conn = as_conn(conn_fd);
  server_socket_t* ss = as_ss(ss_fd);
  if (conn == nullptr || ss == nullptr || obj == nullptr || env == nullptr) return JNI_FALSE;
  if (!check_unclosed(env, conn, "unclosed socket in accept")) return JNI_FALSE;
  conn->jni_env = env;
  // The accept holds the listener while it blocks and while it initialises
  // the connection: a close on another thread may give back the listener's
  // own reference meanwhile.
  ss_retain(ss);
  server_socket_t* previous = conn->ss;
  if (!ss->accept(ss, conn)) {
    conn->ss = previous;
    ss_release(ss);
    return JNI_FALSE;
  }
  conn->ss = previous;
  conn_set_listener(conn, ss);  // hands the accept's reference to the record
  conn->ops->init(conn);
  socket_fill_address(env, obj, ss, conn, local_addr, remote_addr);
  return JNI_TRUE;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_acceptNow(JNIEnv* env, jobject obj, jlong ss_fd,
                                                                     jlong conn_fd, jbyteArray local_addr,
                                                                     jbyteArray remote_addr) {
  connection_t* conn = as_conn(conn_fd);
  server_socket_t* ss = as_ss(ss_fd);
  if (conn == nullptr || ss == nullptr || obj == nullptr) return -1;
  if (!check_unclosed(env, conn, "unclosed socket in accept")) return -1;
  ss_retain(ss);
  int lfd = ss->fd;
  // The listener stays non-blocking from here on: a readiness test before a
  // blocking accept would race with any other taker of the same connection.
  if (lfd < 0 || !halverin::set_nonblocking(lfd)) {
    ss_release(ss);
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
    bool none = (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) && ss->fd >= 0;
    ss_release(ss);
    return none ? 0 : -1;
  }
  // An accepted socket does not inherit the listener's O_NONBLOCK on Linux,
  // but it does elsewhere; the waiting natives expect a blocking descriptor.
  halverin::set_nonblocking(fd, false);
  conn->fd = fd;
  conn_set_listener(conn, ss);  // hands the accept's reference to the record
  conn->ops->init(conn);
  socket_fill_address(env, obj, ss, conn, local_addr, remote_addr);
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
  conn->jni_env = env;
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
  char text[kHostText];
  if (!get_host_text(env, jhost, text)) return JNI_FALSE;
  sockaddr_storage addr;
  memset(&addr, 0, sizeof(addr));
  int family = 0;
  int protocol = 0;
  socklen_t len = 0;
  if (lookup_addr(env, text, port, &addr, &family, &protocol, &len) == nullptr) return JNI_FALSE;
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
  if (!unix_address(env, jpath, &addr)) return JNI_FALSE;
  if (!connect_socket(conn, as_sa(&addr), sizeof(addr), true)) return JNI_FALSE;
  install_timeouts(conn);
  return JNI_TRUE;
}

// ======================================================================
// Transfers

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_readNative(JNIEnv* env, jobject, jlong conn_fd,
                                                                     jbyteArray buf, jint offset, jint length,
                                                                     jlong timeout_ms) {
  connection_t* conn = region_conn(env, conn_fd, buf, offset, length);
  if (conn == nullptr) return CONN_FAIL;
  // An empty read is not an end of stream.
  if (length == 0) return 0;
  char chunk[kChunk];
  int want = length < kChunk ? length : kChunk;
  return deliver(env, buf, offset, chunk, conn->ops->read(conn, chunk, want, (int)timeout_ms), want);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniStream_readNonBlockNative(JNIEnv* env, jobject, jlong conn_fd,
                                                                         jbyteArray buf, jint offset,
                                                                         jint length) {
  connection_t* conn = region_conn(env, conn_fd, buf, offset, length);
  if (conn == nullptr) return CONN_FAIL;
  char chunk[kChunk];
  int want = length < kChunk ? length : kChunk;
  return deliver(env, buf, offset, chunk, conn->ops->read_nonblock(conn, chunk, want), want);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_writeNative(JNIEnv* env, jobject, jlong conn_fd,
                                                                      jbyteArray buf, jint offset, jint length) {
  return write_native(env, conn_fd, buf, offset, length);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_readNow(JNIEnv* env, jclass, jlong conn_fd,
                                                                  jbyteArray buf, jint offset, jint length) {
  connection_t* conn = region_conn(env, conn_fd, buf, offset, length);
  if (conn == nullptr || halverin::conn_is_tls(conn)) return CONN_FAIL;
  if (length == 0) return 0;
  char chunk[kChunk];
  int want = length < kChunk ? length : kChunk;
  ssize_t n;
  do {
    n = recv(conn->fd, chunk, (size_t)want, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return deliver(env, buf, offset, chunk, (int)n, want);
  if (n == 0) return com_quendo_jni_JniSocketImpl_NB_EOF;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return com_quendo_jni_JniSocketImpl_NB_WANT_READ;
  return errno == ECONNRESET ? CONN_RESET : CONN_FAIL;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_writeNow(JNIEnv* env, jclass, jlong conn_fd,
                                                                   jbyteArray buf, jint offset, jint length) {
  connection_t* conn = region_conn(env, conn_fd, buf, offset, length);
  if (conn == nullptr || halverin::conn_is_tls(conn)) return CONN_FAIL;
  char chunk[kChunk];
  int total = 0;
  // Chunk by chunk until the socket takes less than offered: what one call
  // moves is bounded by the send buffer, never by the chunk.
  while (total < length) {
    int sublen = length - total < kChunk ? length - total : kChunk;
    env->GetByteArrayRegion(buf, offset + total, sublen, reinterpret_cast<jbyte*>(chunk));
    ssize_t n;
    do {
      n = send(conn->fd, chunk, (size_t)sublen, MSG_DONTWAIT | HALVERIN_SEND_FLAGS);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (total > 0) break;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return com_quendo_jni_JniSocketImpl_NB_WANT_WRITE;
      return errno == EPIPE || errno == ECONNRESET ? CONN_RESET : CONN_FAIL;
    }
    total += (int)n;
    if (n < sublen) break;
  }
  return total;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_writeNativeNio(JNIEnv* env, jobject, jlong conn_fd,
                                                                         jobject byte_buffer, jint offset,
                                                                         jint length) {
  connection_t* conn = transfer_conn(env, conn_fd, byte_buffer);
  if (conn == nullptr) return CONN_FAIL;
  char* base = static_cast<char*>(env->GetDirectBufferAddress(byte_buffer));
  jlong capacity = env->GetDirectBufferCapacity(byte_buffer);
  if (base == nullptr || offset < 0 || length < 0 || (jlong)offset + length > capacity) return CONN_FAIL;
  if (length == 0) return 0;
  return write_fully(conn, base + offset, length);
}

JNIEXPORT jobject JNICALL Java_com_quendo_jni_JniSocketImpl_createByteBuffer(JNIEnv* env, jobject, jint length) {
  if (length < 0) return nullptr;
  void* p = malloc(length > 0 ? (size_t)length : 1);
  if (p == nullptr) return nullptr;
  jobject b = env->NewDirectByteBuffer(p, length);
  if (b == nullptr) free(p);
  return b;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_writeNative2(JNIEnv* env, jobject, jlong conn_fd,
                                                                       jbyteArray buf1, jint off1, jint len1,
                                                                       jbyteArray buf2, jint off2, jint len2) {
  connection_t* conn = transfer_conn(env, conn_fd, buf1);
  if (conn == nullptr || buf2 == nullptr || !array_region_ok(env, buf1, off1, len1) ||
      !array_region_ok(env, buf2, off2, len2))
    return CONN_FAIL;
  char gather[kGather];
  int total = 0;
  while (len1 > kGather) {
    env->GetByteArrayRegion(buf1, off1, kGather, reinterpret_cast<jbyte*>(gather));
    int r = conn->ops->write(conn, gather, kGather);
    if (r < 0) return r;
    if (r == 0) return CONN_FAIL;
    off1 += r;
    len1 -= r;
    total += r;
  }
  // The short tail of the first range and the start of the second leave in
  // one write, so a head and its body share a packet.
  int buffered = len1;
  env->GetByteArrayRegion(buf1, off1, len1, reinterpret_cast<jbyte*>(gather));
  if (buffered == 0 && len2 == 0) return total;
  do {
    int fill = len2 < kGather - buffered ? len2 : kGather - buffered;
    env->GetByteArrayRegion(buf2, off2, fill, reinterpret_cast<jbyte*>(gather + buffered));
    off2 += fill;
    len2 -= fill;
    buffered += fill;
    int r = write_fully(conn, gather, buffered);
    if (r < 0) return r;
    total += buffered;
    buffered = 0;
  } while (len2 > 0);
  return total;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_writeMmapNative(JNIEnv* env, jobject, jlong conn_fd,
                                                                          jlong mmap_address,
                                                                          jlongArray mmap_blocks_arr, jlong,
                                                                          jlong mmap_length) {
  connection_t* conn = transfer_conn(env, conn_fd, mmap_blocks_arr);
  if (conn == nullptr || mmap_address == 0) return CONN_FAIL;
  if (mmap_length <= 0) return CONN_FAIL;
  halverin::ScopedLongArray block_list(env, mmap_blocks_arr, true);
  if (!block_list) return CONN_FAIL;
  jsize count = block_list.size();
  const jlong* blocks = block_list.get();
  tarsk_tcp_cork(conn);
  char* base = reinterpret_cast<char*>(mmap_address);
  long total = 0;
  int failure = 0;
  bool stopped = false;
  for (jsize i = 0; i < count && mmap_length > 0 && !stopped; i++) {
    int sublen = mmap_length < kMmapBlock ? (int)mmap_length : kMmapBlock;
    char* start = base + (blocks[i] & ~(jlong)(kMmapBlock - 1));
    for (int done = 0; done < sublen;) {
      int r = write_mapped_block(conn, start + done, sublen - done);
      if (r <= 0) {
        failure = r;
        stopped = true;
        break;
      }
      done += r;
      total += r;
    }
    mmap_length -= kMmapBlock;
  }
  tarsk_tcp_uncork(conn);
  return failure < 0 ? failure : (jint)total;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_writeSendfileNative(JNIEnv* env, jobject, jlong conn_fd,
                                                                              jbyteArray j_buf, jint offset,
                                                                              jint length, jbyteArray name,
                                                                              jint name_length,
                                                                              jlong file_length) {
  connection_t* conn = as_conn(conn_fd);
  if (conn == nullptr || !halverin::conn_has_socket(conn) || conn->ssl_bits != 0) return CONN_FAIL;
  if (!halverin::os_have_sendfile()) return CONN_FAIL;
  conn->jni_env = env;
  if (file_length < 0 || (length > 0 && (j_buf == nullptr || !array_region_ok(env, j_buf, offset, length))))
    return CONN_FAIL;
  tarsk_tcp_cork(conn);
  if (length > 0) {
    int r = write_array(env, conn, j_buf, offset, length);
    if (r < 0) return r;
  }
  int file = open_named_file(env, name, name_length);
  if (file < 0) return CONN_FAIL;
  if (conn->ssl_context != nullptr) {
    fputs("OpenSSL and sendfile are not allowed\n", stderr);
    close(file);
    tarsk_tcp_uncork(conn);
    return CONN_FAIL;
  }
  int error = 0;
  // The caller cannot resume a short transfer (it names the file, not an
  // offset), so the whole file is sent or the socket fails.
  long sent = halverin::os_send_file(conn->fd, file, (long)file_length, &error);
  close(file);
  tarsk_tcp_uncork(conn);
  if (error != 0 && error != EAGAIN && error != EPIPE && error != ECONNRESET)
    fprintf(stderr, "sendfile ERR %ld %d\n", sent, error);
  return (jint)sent;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_flushNative(JNIEnv*, jobject, jlong conn_fd) {
  connection_t* conn = as_conn(conn_fd);
  // Descriptor 0 counts as none here, as it always has for this call.
  if (!halverin::os_have_cork() || conn == nullptr || conn->fd <= 0) return CONN_FAIL;
  tarsk_tcp_uncork(conn);
  return 1;
}

// ======================================================================
// Closing and connection state

JNIEXPORT void JNICALL Java_com_quendo_jni_JniSocketImpl_nativeCloseWrite(JNIEnv*, jobject, jlong conn_fd) {
  connection_t* conn = as_conn(conn_fd);
  if (conn != nullptr && halverin::conn_has_socket(conn)) shutdown(conn->fd, SHUT_WR);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_writeCloseNative(JNIEnv* env, jobject, jlong conn_fd,
                                                                           jbyteArray buf, jint offset,
                                                                           jint length) {
  int r = write_native(env, conn_fd, buf, offset, length);
  if (connection_t* conn = as_conn(conn_fd)) close_connection(env, conn);
  return r;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_JniSocketImpl_nativeClose(JNIEnv* env, jobject, jlong conn_fd) {
  if (connection_t* conn = as_conn(conn_fd)) close_connection(env, conn);
}

JNIEXPORT void JNICALL Java_com_quendo_jni_JniSocketImpl_nativeCloseFd(JNIEnv*, jobject, jlong conn_fd) {
  connection_t* conn = as_conn(conn_fd);
  if (conn == nullptr) return;
  int fd = conn->fd;
  conn->fd = -1;
  if (fd >= 0) close(fd);
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniSocketImpl_nativeIsEof(JNIEnv*, jobject, jlong conn_fd) {
  connection_t* conn = as_conn(conn_fd);
  if (conn == nullptr || !halverin::conn_has_socket(conn)) return JNI_TRUE;
  char b;
  return recv(conn->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniSocketImpl_isSecure(JNIEnv*, jobject, jlong conn_fd) {
  connection_t* conn = as_conn(conn_fd);
  return conn != nullptr && conn->ssl_sock != nullptr && conn->ssl_cipher != nullptr;
}

JNIEXPORT jstring JNICALL Java_com_quendo_jni_JniSocketImpl_getCipher(JNIEnv* env, jobject obj, jlong conn_fd) {
  if (!Java_com_quendo_jni_JniSocketImpl_isSecure(env, obj, conn_fd)) return nullptr;
  return env->NewStringUTF(as_conn(conn_fd)->ssl_cipher);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_getCipherBits(JNIEnv*, jobject, jlong conn_fd) {
  connection_t* conn = as_conn(conn_fd);
  return conn != nullptr && conn->ssl_sock != nullptr ? conn->ssl_bits : 0;
}

JNIEXPORT jstring JNICALL Java_com_quendo_jni_JniSocketImpl_getInfoString(JNIEnv* env, jobject, jlong conn_fd,
                                                                           jstring j_name) {
  connection_t* conn = as_conn(conn_fd);
  if (conn == nullptr || j_name == nullptr || !halverin::conn_has_socket(conn)) return nullptr;
  char name[kInfoName];
  if (!halverin::copy_utf_cut(env, j_name, name)) return nullptr;
  conn->jni_env = env;
  char value[kInfoValue];
  int n = conn->ops->get_string(conn, name, value, kInfoValue);
  if (n <= 0) return nullptr;
  value[n < kInfoValue ? n : kInfoValue - 1] = 0;
  return env->NewStringUTF(value);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_getClientCertificate(JNIEnv* env, jobject, jlong conn_fd,
                                                                               jbyteArray buf, jint offset,
                                                                               jint length) {
  connection_t* conn = region_conn(env, conn_fd, buf, offset, length);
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
