// SPDX-License-Identifier: Apache-2.0
// The handshake step and the time bounds of handshakes and reads, against
// openssl s_client and s_server behind a relay that can drip their bytes, and
// against hand-made hostile peers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "com_quendo_vfs_OpenSSLFactory.h"
#include "jvm.h"
#include "tls_fixture.h"

extern "C" {
JNIEXPORT jint JNICALL Java_com_quendo_vfs_OpenSSLFactory_handshakeStep(JNIEnv*, jclass, jlong);
JNIEXPORT jlong JNICALL Java_com_quendo_vfs_OpenSSLClientFactory_openClient(JNIEnv*, jclass, jlong, jstring, jstring);
}

using halverin_test::env;
using halverin_test::take_exception;
using tls_test::Conn;
using tls_test::Listener;
using tls_test::now_ms;
using tls_test::Peer;
using tls_test::pki;

namespace {

constexpr int kDone = com_quendo_vfs_OpenSSLFactory_HANDSHAKE_DONE;
constexpr int kWantRead = com_quendo_vfs_OpenSSLFactory_HANDSHAKE_WANT_READ;
constexpr int kFailed = com_quendo_vfs_OpenSSLFactory_HANDSHAKE_FAILED;

int step(connection_t* c) {
  return Java_com_quendo_vfs_OpenSSLFactory_handshakeStep(env(), nullptr, reinterpret_cast<jlong>(c));
}

// The reason handshakeFailure gives for the connection, "" for null.
std::string failure(connection_t* c) {
  jstring s = Java_com_quendo_vfs_OpenSSLFactory_handshakeFailure(env(), nullptr, reinterpret_cast<jlong>(c));
  if (s == nullptr) return "";
  const char* chars = env()->GetStringUTFChars(s, nullptr);
  std::string text = chars != nullptr ? chars : "";
  if (chars != nullptr) env()->ReleaseStringUTFChars(s, chars);
  env()->DeleteLocalRef(s);
  return text;
}

// Loopback connections of the tests send each write at once.
int tcp_connect(int port) {
  int s = tls_test::tcp_connect(port);
  int one = 1;
  if (s >= 0) setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return s;
}

// Listens on a free port and forwards one connection to `target_port`; the
// bytes of the direction(s) asked for go one at a time, `gap_us` apart.
class Relay {
 public:
  Relay(int target_port, bool drip_up, bool drip_down, int gap_us)
      : target_(target_port), drip_up_(drip_up), drip_down_(drip_down), gap_us_(gap_us) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(lfd_, 4);
    socklen_t len = sizeof(a);
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    close(lfd_);
  }
  int port() const { return port_; }
  long long bytes_up() const { return up_; }
  void drip_up(bool on) { drip_up_ = on; }
  // While held, nothing goes from the server to the client.
  void hold_down(bool on) { hold_down_ = on; }

 private:
  void run() {
    pollfd lp = {lfd_, POLLIN, 0};
    long long end = now_ms() + 30000;
    while (!stop_ && poll(&lp, 1, 50) == 0 && now_ms() < end) {
    }
    if (stop_ || now_ms() >= end) return;
    int a = accept(lfd_, nullptr, nullptr);
    int b = tcp_connect(target_);
    int one = 1;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char buf[16384];
    while (!stop_ && a >= 0 && b >= 0 && now_ms() < end) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, (short)(hold_down_ ? 0 : POLLIN), 0}};
      if (poll(p, 2, 50) <= 0) continue;
      bool gone = false;
      for (int i = 0; i < 2 && !gone; i++) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = i == 0 ? a : b, to = i == 0 ? b : a;
        bool drip = i == 0 ? drip_up_ : drip_down_;
        ssize_t n = recv(from, buf, drip ? 1 : sizeof(buf), 0);
        if (n <= 0) {
          gone = true;
          break;
        }
        if (i == 0) up_ += n;
        if (send(to, buf, (size_t)n, MSG_NOSIGNAL) != n) gone = true;
        if (drip) usleep((useconds_t)gap_us_);
      }
      if (gone) break;
    }
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }

  int target_;
  std::atomic<bool> drip_up_, drip_down_;
  int gap_us_;
  int lfd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hold_down_{false};
  std::atomic<long long> up_{0};
  std::thread thread_;
};

std::vector<std::string> quiet_client(int port, std::vector<std::string> extra) {
  extra.insert(extra.end(), {"-quiet", "-verify_quiet", "-CAfile", pki("root.pem")});
  return tls_test::s_client(port, extra);
}

// Runs handshake steps, waiting between them for the direction each asks
// for, until the handshake ends or `ms` pass; returns the last step's result.
int step_until_done(connection_t* c, int ms, int* steps) {
  long long end = now_ms() + ms;
  int r = kWantRead;
  for (*steps = 0; now_ms() < end; ++*steps) {
    r = step(c);
    if (r == kDone || r == kFailed) return r;
    pollfd p = {c->fd, (short)(r == kWantRead ? POLLIN : POLLOUT), 0};
    poll(&p, 1, (int)std::max(1LL, end - now_ms()));
  }
  return r;
}

int read_some(connection_t* c, char* buf, int len, int timeout) {
  c->jni_env = env();
  return c->ops->read(c, buf, len, timeout);
}

}  // namespace

TEST(SslHandshakeStep, DrippedClientRecordsCompleteStepByStep) {
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    Listener l(tls_test::server_config());
    Relay relay(l.port(), true, false, 200);
    Peer peer(quiet_client(relay.port(), {version}));
    Conn conn;
    ASSERT_TRUE(l.accept(conn.c));
    int steps = 0;
    ASSERT_EQ(step_until_done(conn.c, 20000, &steps), kDone) << version << ": " << peer.output();
    // Every byte of the hello arrives alone, so the step came back for more many times.
    EXPECT_GT(steps, 50) << version;
    EXPECT_NE(conn->ssl_cipher, nullptr);
    EXPECT_GT(conn->ssl_bits, 0);
    EXPECT_EQ(step(conn.c), kDone) << "a finished handshake stays done";
    // Afterwards reads and writes go on as after the first read's handshake.
    peer.send("ping");
    char buf[64];
    EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), 10000), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), 0), CONN_TIMEOUT);
    char pong[] = "pong";
    conn->jni_env = env();
    EXPECT_EQ(conn->ops->write(conn.c, pong, 4), 4);
    EXPECT_TRUE(peer.wait_for("pong", 5000)) << peer.output();
    EXPECT_EQ(take_exception(), "");
  }
}

TEST(SslHandshakeStep, ReadFinishesAHandshakeStepsBegan) {
  Listener l(tls_test::server_config());
  Relay relay(l.port(), false, false, 0);
  relay.hold_down(true);
  Peer peer(quiet_client(relay.port(), {}));
  Conn conn;
  ASSERT_TRUE(l.accept(conn.c));
  pollfd p = {conn->fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  // The hello is there: the server answers it and waits for the client's finish,
  // which cannot come before the answer reaches the client.
  EXPECT_EQ(step(conn.c), kWantRead);
  EXPECT_EQ(conn->ssl_cipher, nullptr);
  relay.hold_down(false);
  peer.send("abc");
  char buf[16];
  EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), 10000), 3);
  EXPECT_NE(conn->ssl_cipher, nullptr);
  EXPECT_EQ(step(conn.c), kDone);
  EXPECT_EQ(take_exception(), "");
}

TEST(SslHandshakeStep, HostilePeers) {
  struct {
    const char* name;
    std::string sent;
    bool then_close;
    int expected;        // the step's result once the peer has acted
    const char* reason;  // the start of handshakeFailure's reason ("" none); nothing is ever raised
  } cases[] = {
      {"silent", "", false, kWantRead, ""},
      {"closes mid-hello", std::string("\x16\x03\x01\x01\x00\x01", 6), true, kFailed, "the peer left"},
      {"closes at once", "", true, kFailed, "the peer left"},
      {"garbage", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, kFailed, "errno="},
  };
  for (const auto& t : cases) {
    Listener l(tls_test::server_config());
    int s = tcp_connect(l.port());
    ASSERT_GE(s, 0);
    Conn conn;
    ASSERT_TRUE(l.accept(conn.c));
    EXPECT_EQ(step(conn.c), kWantRead) << t.name << ": nothing has arrived yet";
    if (!t.sent.empty()) {
      ASSERT_EQ(write(s, t.sent.data(), t.sent.size()), (ssize_t)t.sent.size());
    }
    if (t.then_close) close(s);
    pollfd p = {conn->fd, POLLIN, 0};
    poll(&p, 1, t.sent.empty() && !t.then_close ? 200 : 10000);
    long long start = now_ms();
    int r = step(conn.c);
    EXPECT_LT(now_ms() - start, 1000) << t.name << ": a step never waits";
    EXPECT_EQ(r, t.expected) << t.name;
    EXPECT_EQ(take_exception(), "") << t.name << ": the result is the one report";
    std::string why = failure(conn.c);
    EXPECT_EQ(why.rfind(t.reason, 0), 0u) << t.name << ": " << why;
    if (t.reason[0] == 0) {
      EXPECT_EQ(why, "") << t.name;
    }
    if (r == kFailed) {
      EXPECT_EQ(conn->fd, -1) << t.name << ": a failed handshake closes the connection";
      EXPECT_EQ(conn->ssl_sock, nullptr) << t.name;
      EXPECT_EQ(step(conn.c), kFailed) << t.name;
    } else {
      // The caller gives up on a silent peer after its own timeout.
      conn->ops->close(conn.c);
    }
    EXPECT_EQ(take_exception(), "");
    if (!t.then_close) close(s);
  }
}

TEST(SslHandshakeStep, RefusesWhatIsNoServerHandshake) {
  EXPECT_EQ(step(nullptr), kFailed);
  Listener plain(nullptr);
  int s = tcp_connect(plain.port());
  Conn conn;
  ASSERT_TRUE(plain.accept(conn.c));
  EXPECT_EQ(step(conn.c), kFailed) << "a plain connection has no handshake";
  EXPECT_GE(conn->fd, 0) << "and is left alone";
  close(s);
  // A closed listener ends its connections' handshakes as it ends their reads.
  Listener l(tls_test::server_config());
  int s2 = tcp_connect(l.port());
  Conn tls;
  ASSERT_TRUE(l.accept(tls.c));
  l.close_socket();
  EXPECT_EQ(step(tls.c), kFailed);
  EXPECT_EQ(tls->fd, -1);
  close(s2);
  EXPECT_EQ(take_exception(), "");
}

// A peer that sends each byte just before the timeout runs out must not hold
// one call longer than its timeout: not the handshake of the first read, not
// a read whose record trickles in, not a client handshake.
TEST(SslTimeBounds, DrippingPeersDoNotOutlastTheTimeout) {
  constexpr int kTimeout = 1000;
  for (int kernel_timeout : {1, 0}) {
    // The first read's handshake, fed a hello one byte per 200 ms.
    {
      Listener l(tls_test::server_config(), kTimeout);
      Relay relay(l.port(), true, false, 200000);
      Peer peer(quiet_client(relay.port(), {}));
      Conn conn;
      ASSERT_TRUE(l.accept(conn.c));
      conn->is_recv_timeout = kernel_timeout;
      char buf[64];
      long long start = now_ms();
      EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), -1), CONN_FAIL);
      long long took = now_ms() - start;
      EXPECT_GE(took, kTimeout - 100);
      EXPECT_LT(took, 3 * kTimeout) << "kernel timeout " << kernel_timeout;
      EXPECT_GT(relay.bytes_up(), 2) << "the bytes did keep coming";
      EXPECT_EQ(conn->fd, -1);
      EXPECT_EQ(take_exception(), "");
    }
    // One record of an established connection, one byte per 100 ms.
    {
      Listener l(tls_test::server_config(), kTimeout);
      Relay relay(l.port(), false, false, 100000);
      Peer peer(quiet_client(relay.port(), {"-tls1_3"}));
      Conn conn;
      ASSERT_TRUE(l.accept(conn.c));
      conn->is_recv_timeout = kernel_timeout;
      char buf[64];
      EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), 300), CONN_TIMEOUT);  // the handshake
      ASSERT_NE(conn->ssl_cipher, nullptr);
      relay.drip_up(true);
      peer.send("x");  // one record of 23 bytes
      pollfd p = {conn->fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1);
      long long start = now_ms();
      EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), kTimeout), CONN_TIMEOUT);
      long long took = now_ms() - start;
      EXPECT_GE(took, kTimeout - 100);
      EXPECT_LT(took, 3 * kTimeout) << "kernel timeout " << kernel_timeout;
      EXPECT_GE(conn->fd, 0) << "a timed-out read leaves the connection open";
      // The rest of the record still completes it.
      EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), 10000), 1);
      EXPECT_EQ(buf[0], 'x');
      EXPECT_EQ(take_exception(), "");
    }
  }
  // A client handshake with a server whose answer crawls.
  setenv("SSL_CERT_FILE", pki("root.pem").c_str(), 1);
  Peer server(tls_test::s_server({}));
  int port = tls_test::port_of(server);
  ASSERT_GT(port, 0) << server.output();
  Relay relay(port, false, true, 200000);
  Conn conn;
  ASSERT_TRUE(tls_test::connect_to(conn.c, relay.port(), kTimeout));
  long long start = now_ms();
  EXPECT_EQ(Java_com_quendo_vfs_OpenSSLClientFactory_openClient(env(), nullptr, reinterpret_cast<jlong>(conn.c),
                                                                tls_test::jstr("localhost"), nullptr),
            0);
  long long took = now_ms() - start;
  EXPECT_GE(took, kTimeout - 100);
  EXPECT_LT(took, 3 * kTimeout);
  EXPECT_EQ(take_exception(), "");
}
