// SPDX-License-Identifier: Apache-2.0
// Listener records: option setters, and the reference count that keeps a
// listener's memory alive while connection records or accepts still use it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "com_quendo_jni_JniServerSocketImpl.h"
#include "com_quendo_jni_JniSocketImpl.h"
#include "halverin_os.h"
#include "jvm.h"
#include "loopback.h"

using halverin_test::env;
using halverin_test::take_exception;

namespace {

// A listener record as the creation calls make it, around a loopback socket.
server_socket_t* make_listener(int* port) {
  // The port stays 0 from the memset, so bind picks a free one and getsockname reads it back. The
  // backlog of 16 lets a client connect before the test accepts, which these single-threaded tests
  // depend on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 16) != 0) return nullptr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  auto* ss = static_cast<server_socket_t*>(qel_malloc(sizeof(server_socket_t)));
  // Zeroing first leaves the fields not set below, ssl_config and tcp_cork among them, null or 0,
  // so the listener starts as a plain one without cork.
  memset(ss, 0, sizeof(*ss));
  ss->fd = fd;
  ss->port = *port;
  ss->conn_socket_timeout = 65000;
  ss->accept = std_accept;
  ss->init = std_init;
  ss->close = std_close_ss;
  // This first reference is the listener's own and closeNative gives it back. Each record that
  // accepts adds one, so two accepted connections make 3.
  ss->conn_refs = 1;
  return ss;
}

jlong h(const void* p) { return reinterpret_cast<jlong>(p); }

// Calls the natives directly as C functions, with a plain java.lang.Object as the receiver and
// records passed as jlong handles. Records from allocate are released by the test itself, not by
// TearDown.
class SocketListener : public testing::Test {
 protected:
  void SetUp() override {
    e = env();
    jclass object = e->FindClass("java/lang/Object");
    obj = e->NewObject(object, e->GetMethodID(object, "<init>", "()V"));
  }
  // A native that left a Java exception pending makes the test fail here, even when its return
  // values were right.
  void TearDown() override { EXPECT_EQ(take_exception(e), ""); }

  connection_t* allocate() {
    return reinterpret_cast<connection_t*>(Java_com_quendo_jni_JniSocketImpl_nativeAllocate(e, obj));
  }
  bool accept(server_socket_t* ss, connection_t* conn) {
    return Java_com_quendo_jni_JniSocketImpl_nativeAccept(e, obj, h(ss), h(conn), nullptr, nullptr);
  }
  void close_conn(connection_t* conn) { Java_com_quendo_jni_JniSocketImpl_nativeClose(e, obj, h(conn)); }
  void free_conn(connection_t* conn) { Java_com_quendo_jni_JniSocketImpl_nativeFree(e, obj, h(conn)); }
  // Expects 0 on every call, so a repeated close of the same listener has to succeed as well.
  void close_listener(server_socket_t* ss) {
    EXPECT_EQ(Java_com_quendo_jni_JniServerSocketImpl_closeNative(e, obj, h(ss)), 0);
  }

  // Stores the record in kept_ because the accept it is passed to is expected to fail, and the
  // test still needs the pointer to free it at the end.
  connection_t* allocate_and_keep() { return kept_ = allocate(); }

  JNIEnv* e = nullptr;
  jobject obj = nullptr;
  connection_t* kept_ = nullptr;
};

TEST_F(SocketListener, FreshRecordHasNoSocketAndThePlainOperations) {
  connection_t* conn = allocate();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->fd, -1);
  EXPECT_EQ(conn->ops, &std_ops);
  EXPECT_EQ(conn->ss, nullptr);
  // Both address pointers lead into the record's own storage, so a byte copy of a record would
  // still point into the original.
  EXPECT_EQ(conn->server_sin, reinterpret_cast<sockaddr*>(conn->server_data));
  EXPECT_EQ(conn->client_sin, reinterpret_cast<sockaddr*>(conn->client_data));
  free_conn(conn);
}

TEST_F(SocketListener, ConnectionTimeoutSetterTable) {
  int port = 0;
  server_socket_t* ss = make_listener(&port);
  ASSERT_NE(ss, nullptr);
  struct Case {
    jint given;
    int stored;
  } cases[] = {{-1, 600000}, {INT32_MIN, 600000}, {0, 500}, {499, 500}, {500, 500}, {65000, 65000}};
  for (const Case& c : cases) {
    Java_com_quendo_jni_JniServerSocketImpl_nativeSetConnectionSocketTimeout(e, obj, h(ss), c.given);
    EXPECT_EQ(ss->conn_socket_timeout, c.stored) << c.given;
  }
  // Accepted connections take the listener's value.
  Java_com_quendo_jni_JniServerSocketImpl_nativeSetConnectionSocketTimeout(e, obj, h(ss), 1500);
  int peer = halverin_test::loopback_connect(port);
  connection_t* conn = allocate();
  ASSERT_TRUE(accept(ss, conn));
  EXPECT_EQ(conn->socket_timeout, 1500);
  EXPECT_EQ(conn->recv_timeout, 1500);
  close(peer);
  free_conn(conn);
  close_listener(ss);
}

TEST_F(SocketListener, CorkIsRefusedOnATlsListener) {
  int port = 0;
  server_socket_t* ss = make_listener(&port);
  ss->ssl_config = reinterpret_cast<ssl_config_t*>(&port);  // any non-null configuration
  Java_com_quendo_jni_JniServerSocketImpl_nativeSetTcpCork(e, obj, h(ss), JNI_TRUE);
  EXPECT_EQ(ss->tcp_cork, 0);
  EXPECT_FALSE(Java_com_quendo_jni_JniServerSocketImpl_nativeIsTcpCork(e, obj, h(ss)));
  // The address stored above belongs to an int, so it has to be cleared before close_listener
  // hands the record back to the library. With it gone the same request takes effect, except in a
  // portable build, where the flag stays 0.
  ss->ssl_config = nullptr;
  Java_com_quendo_jni_JniServerSocketImpl_nativeSetTcpCork(e, obj, h(ss), JNI_TRUE);
  EXPECT_EQ(ss->tcp_cork, HALVERIN_PORTABLE_BUILD ? 0 : 1);
  close_listener(ss);
}

TEST_F(SocketListener, ListenerOutlivesItsConnectionsAndAcceptsInProgress) {
  int port1 = 0;
  int port2 = 0;
  server_socket_t* l1 = make_listener(&port1);
  server_socket_t* l2 = make_listener(&port2);
  connection_t* a = allocate();
  connection_t* b = allocate();
  int p1 = halverin_test::loopback_connect(port1);
  int p2 = halverin_test::loopback_connect(port1);
  ASSERT_TRUE(accept(l1, a));
  ASSERT_TRUE(accept(l1, b));
  EXPECT_EQ(a->ss, l1);
  EXPECT_EQ(l1->conn_refs, 3);  // its own and two records

  // Closed while both connections are open: the record stays readable as closed.
  close_listener(l1);
  close_listener(l1);  // a second close changes nothing
  EXPECT_EQ(l1->fd, -1);
  EXPECT_EQ(l1->conn_refs, 2);
  EXPECT_FALSE(accept(l1, allocate_and_keep()));
  EXPECT_EQ(l1->conn_refs, 2);

  // Accepting into the record again from another listener gives its reference back.
  close_conn(a);
  int p3 = halverin_test::loopback_connect(port2);
  ASSERT_TRUE(accept(l2, a));
  EXPECT_EQ(a->ss, l2);
  EXPECT_EQ(l1->conn_refs, 1);
  EXPECT_EQ(l2->conn_refs, 2);

  // Accepting again from the same listener keeps one reference per record.
  close_conn(a);
  int p4 = halverin_test::loopback_connect(port2);
  ASSERT_TRUE(accept(l2, a));
  EXPECT_EQ(l2->conn_refs, 2);

  // An outgoing connection has no listener.
  close_conn(b);
  jstring host = e->NewStringUTF("127.0.0.1");
  ASSERT_TRUE(Java_com_quendo_jni_JniSocketImpl_nativeConnect(e, obj, h(b), host, port2));
  EXPECT_EQ(b->ss, nullptr);  // l1's last reference went back here

  free_conn(b);
  close_listener(l2);
  EXPECT_EQ(l2->conn_refs, 1);
  free_conn(a);  // l2's last reference
  free_conn(kept_);
  for (int fd : {p1, p2, p3, p4}) close(fd);
}

// Counts what accept and the close variants ask of a TLS-like table.
int g_inits = 0;
int g_closes = 0;
int counting_init(connection_t* conn) {
  g_inits++;
  return std_init(conn);
}
// Counts the call and then closes as usual, so the descriptor is really released and the record
// can accept again in the next step.
int counting_close(connection_t* conn) {
  g_closes++;
  return conn_close(conn);
}

TEST_F(SocketListener, AcceptAndCloseGoThroughTheRecordsOwnOperations) {
  connection_ops_t table = std_ops;
  table.init = counting_init;
  table.close = counting_close;
  int port = 0;
  server_socket_t* ss = make_listener(&port);
  connection_t* conn = allocate();
  conn->ops = &table;  // as the TLS library leaves a record it switched
  g_inits = g_closes = 0;
  struct Step {
    const char* name;
    void (*close_call)(JNIEnv*, jobject, jlong);
    int closes;
  } steps[] = {
      {"nativeClose", Java_com_quendo_jni_JniSocketImpl_nativeClose, 1},
      {"nativeCloseFd", Java_com_quendo_jni_JniSocketImpl_nativeCloseFd, 0},
      {"nativeFree", nullptr, 1},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    int peer = halverin_test::loopback_connect(port);
    int inits = g_inits;
    int closes = g_closes;
    ASSERT_TRUE(accept(ss, conn));
    EXPECT_EQ(g_inits, inits + 1);
    EXPECT_EQ(conn->ops, &table) << "the table survives the accept";
    EXPECT_EQ(conn->jni_env, nullptr) << "no environment is left in the record";
    // accept-init runs the record's init again, not the listener's hook
    EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_nativeAcceptInit(e, obj, h(conn), nullptr, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(g_inits, inits + 2);
    if (st.close_call != nullptr)
      st.close_call(e, obj, h(conn));
    else
      free_conn(conn);
    EXPECT_EQ(g_closes, closes + st.closes);
    close(peer);
  }
  close_listener(ss);
}

TEST_F(SocketListener, OutgoingConnectionsInstallTheirTimeouts) {
  int port = 0;
  server_socket_t* ss = make_listener(&port);
  // A preset of 0 takes the default of 120000 milliseconds, and a preset of 3000 is kept. No
  // accept is needed, as the connection completes in the backlog.
  struct Case {
    int preset;
    int expected;
  } cases[] = {{0, 120000}, {3000, 3000}};
  for (const Case& c : cases) {
    connection_t* conn = allocate();
    conn->socket_timeout = c.preset;
    jstring host = e->NewStringUTF("127.0.0.1");
    ASSERT_TRUE(Java_com_quendo_jni_JniSocketImpl_nativeConnect(e, obj, h(conn), host, port));
    EXPECT_EQ(conn->socket_timeout, c.expected);
    EXPECT_EQ(conn->is_recv_timeout, 1);
    EXPECT_EQ(conn->recv_timeout, c.expected);
    timeval tv;
    socklen_t len = sizeof(tv);
    getsockopt(conn->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    // The kernel reports seconds and microseconds, so 120 s and 0 us give 120000, the same unit as
    // the record's fields.
    EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, c.expected);
    free_conn(conn);
  }
  close_listener(ss);

  // A Unix-domain connect has no default: 0 installs no limit.
  char dir[] = "/tmp/halverin-unixXXXXXX";
  // mkdtemp writes the final name over the X characters, which is why dir is a writable array and
  // the path is built only afterwards.
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/s";
  int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un ua;
  memset(&ua, 0, sizeof(ua));
  ua.sun_family = AF_UNIX;
  strcpy(ua.sun_path, path.c_str());
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&ua), sizeof(ua)), 0);
  listen(lfd, 4);
  connection_t* conn = allocate();
  ASSERT_TRUE(Java_com_quendo_jni_JniSocketImpl_nativeConnectUnix(e, obj, h(conn), e->NewStringUTF(path.c_str())));
  EXPECT_EQ(conn->socket_timeout, 0);
  EXPECT_EQ(conn->recv_timeout, 0);
  free_conn(conn);
  close(lfd);
  // The socket file outlives its descriptor and must go first, since rmdir removes only an empty
  // directory.
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
