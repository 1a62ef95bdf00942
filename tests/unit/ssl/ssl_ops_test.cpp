// SPDX-License-Identifier: Apache-2.0
// The TLS connection operations on accepted connections, driven the way the
// socket layer drives them, against openssl s_client and curl.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "jvm.h"
#include "tls_fixture.h"

extern "C" {
// C linkage drops the parameter types from the symbol name, so a signature that drifts from the
// definition still links and then passes wrong arguments. Keep these declarations in step with the
// native side by hand.
JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_setVerify(JNIEnv*, jclass, jlong, jstring, jint);
JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_setSessionCache(JNIEnv*, jclass, jlong, jboolean, jint);
JNIEXPORT jboolean JNICALL Java_com_quendo_vfs_OpenSSLFactory_setNextProtocols(JNIEnv*, jclass, jlong, jstring);
JNIEXPORT jlong JNICALL Java_com_quendo_vfs_OpenSSLFactory_open(JNIEnv*, jclass, jlong, jlong);
}

using halverin_test::env;
using halverin_test::take_exception;
using tls_test::Conn;
using tls_test::ConfigArgs;
using tls_test::Listener;
using tls_test::now_ms;
using tls_test::Peer;
using tls_test::pki;
using tls_test::s_client;

namespace {

// Steps of 7 run through the alphabet without a repeat for 26 letters, and i / 251 shifts the
// phase every 251 bytes, so lost or swapped blocks show up in a comparison. Bytes 0 to 4 are a, h,
// o, v, c; byte 251 gives (1757 + 1) % 26 = 16, a q where the plain step would give p.
std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The first read runs the handshake once the client's hello is there, then
// finds nothing to read.
void handshake(connection_t* c) {
  char buf[16];
  c->jni_env = env();
  // The timeout is the success case here: the handshake is through and no application data came
  // within 300 ms. Call this before the peer sends anything, or the read returns those bytes and
  // the expectation fails.
  EXPECT_EQ(c->ops->read(c, buf, sizeof(buf), 300), CONN_TIMEOUT);
  EXPECT_NE(c->ssl_sock, nullptr);
}

// Both fields have to be set, because the connection counts as secure once the handshake has
// recorded a cipher, and a close clears the two together.
bool is_secure(connection_t* c) { return c->ssl_sock != nullptr && c->ssl_cipher != nullptr; }

int read_some(connection_t* c, char* buf, int len, int timeout) {
  // A JNIEnv is valid only on the thread it belongs to, so the calling thread stores its own in
  // the record before it enters the operation.
  c->jni_env = env();
  return c->ops->read(c, buf, len, timeout);
}

// Returns the number of bytes written, or the first result that is zero or negative, so callers
// compare it with the full size. With the default chunk of 16384 a megabyte takes at least 64
// rounds; the round limit ends a loop that makes too little progress.
int write_all(connection_t* c, const std::string& data, int chunk = 16384) {
  size_t off = 0;
  for (int rounds = 0; off < data.size() && rounds < 100000; rounds++) {
    c->jni_env = env();
    int n = (int)std::min((size_t)chunk, data.size() - off);
    int r = c->ops->write(c, const_cast<char*>(data.data() + off), n);
    if (r <= 0) return r;
    off += (size_t)r;  // a partial write continues from where it stopped
  }
  return (int)off;
}

// The list is taken by value, so adding options leaves the caller's table row untouched. -quiet
// drops the session report from the output and also implies -ign_eof, so the client does not leave
// when its input ends.
std::vector<std::string> quiet_client(int port, std::vector<std::string> extra) {
  extra.insert(extra.end(), {"-quiet", "-verify_quiet", "-CAfile", pki("root.pem")});
  return s_client(port, extra);
}

}  // namespace

TEST(SslOps, HandshakeCipherAndDataBothWays) {
  struct {
    std::vector<std::string> args;
    const char* cipher;
    int bits;
  } cases[] = {
      {{"-tls1_3"}, "TLS_AES_256_GCM_SHA384", 256},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, "ECDHE-RSA-AES128-GCM-SHA256", 128},
  };
  for (const auto& t : cases) {
    // Declaration order matters: destruction runs backwards, so the connection closes first, then
    // the client process is ended, and the listener goes last.
    Listener l(tls_test::server_config());
    Peer peer(quiet_client(l.port(), t.args));
    Conn conn;
    ASSERT_TRUE(l.accept(conn.c));
    EXPECT_EQ(conn->ops, &ssl_ops);
    EXPECT_FALSE(is_secure(conn.c));  // the handshake waits for the first read

    char buf[16384];
    handshake(conn.c);
    EXPECT_TRUE(is_secure(conn.c));

    // Reads of every size up to a full record, with bytes left pending in OpenSSL.
    const std::string sent = pattern(200000);
    // Sending blocks once the client's input pipe and the socket buffers are full. With 200000
    // bytes that would stall this thread before its first read, hence a thread of its own.
    std::thread sender([&] { peer.send(sent); });
    std::string got;
    // One round of these sizes asks for 37976 bytes, so the 200000 bytes take more than five
    // rounds. A one-byte read at the start of a record leaves the rest of it decrypted inside
    // OpenSSL, which is the state the extra read below needs.
    const int sizes[] = {1, 2, 3, 7, 100, 1000, 4096, 16383, 16384};
    for (int i = 0; got.size() < sent.size() && i < 10000; i++) {
      int len = sizes[i % 9];
      int r = read_some(conn.c, buf, len, -1);
      ASSERT_GT(r, 0) << "after " << got.size() << " bytes";
      ASSERT_LE(r, len);
      got.append(buf, (size_t)r);
      // Decrypted bytes still held by OpenSSL come back without any wait.
      if (len == 1 && SSL_pending(static_cast<SSL*>(conn->ssl_sock)) > 0) {
        int r0 = read_some(conn.c, buf, 1, 0);
        ASSERT_EQ(r0, 1);
        got.append(buf, 1);
      }
    }
    sender.join();
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 200000 bytes.
    EXPECT_TRUE(got == sent);
    EXPECT_STREQ(conn->ssl_cipher, t.cipher);
    EXPECT_EQ(conn->ssl_bits, t.bits);

    // A megabyte back, while the peer's output is read on this thread.
    const std::string reply = pattern(1 << 20);
    // Shared with the writer thread without a lock: it is read again only after join, which orders
    // the two accesses.
    int written = 0;
    std::thread writer([&] { written = write_all(conn.c, reply); });
    // The peer's diagnostics share its output: read until the reply is all there.
    auto ends_with_reply = [&] {
      const std::string& o = peer.output();
      return o.size() >= reply.size() && o.compare(o.size() - reply.size(), reply.size(), reply) == 0;
    };
    // Each pass returns after at least one new byte or 100 ms, so the end check runs often and the
    // 20 s limit holds. This loop also keeps the transfer going: with its output pipe full the
    // client would stop reading the socket, and the writer would stall.
    for (long long end = now_ms() + 20000; !ends_with_reply() && now_ms() < end;) peer.read_more(1, 100);
    writer.join();
    EXPECT_EQ(written, (int)reply.size());
    EXPECT_TRUE(ends_with_reply()) << peer.output().size();
    EXPECT_EQ(take_exception(), "");
  }
}

TEST(SslOps, ReadTimeoutsLeaveTheConnectionOpen) {
  for (int kernel_timeout : {1, 0}) {
    Listener l(tls_test::server_config());
    Peer peer(quiet_client(l.port(), {}));
    Conn conn;
    ASSERT_TRUE(l.accept(conn.c));
    // The flag overrides what accept recorded about the socket's own receive timeout, so the same
    // expectations run with it on and off.
    conn->is_recv_timeout = kernel_timeout;
    char buf[64];
    handshake(conn.c);
    EXPECT_TRUE(is_secure(conn.c));
    // A wait of 0 on an idle connection reports CONN_TIMEOUT, not CONN_FAIL. The difference
    // matters to callers, since a failure closes the descriptor and a timeout leaves it usable.
    EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), 0), CONN_TIMEOUT);
    long long start = now_ms();
    conn->jni_env = env();
    EXPECT_EQ(conn->ops->read_nonblock(conn.c, buf, sizeof(buf)), CONN_TIMEOUT);
    long long took = now_ms() - start;
    // Despite its name read_nonblock is expected to wait for a while on an idle connection: at
    // least 80 ms, yet well under 5 s.
    EXPECT_GE(took, 80);
    EXPECT_LT(took, 5000);
    start = now_ms();
    EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), 150), CONN_TIMEOUT);
    // The bound sits 30 ms under the requested 150, so a wait that ends slightly early still
    // passes.
    EXPECT_GE(now_ms() - start, 120);
    EXPECT_GE(conn->fd, 0);
    peer.send("ping");
    // Getting the four bytes after three further timeouts shows that none of them damaged the TLS
    // state or lost data.
    EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), 5000), 4) << "kernel timeout " << kernel_timeout;
    EXPECT_EQ(take_exception(), "");
  }
}

TEST(SslOps, PeerCloseEndsTheStreamAfterItsLastBytes) {
  Listener l(tls_test::server_config());
  // Without -quiet the client ends its input with a close-notify alert and exits.
  Peer peer(s_client(l.port(), {"-CAfile", pki("root.pem"), "-nocommands"}));
  Conn conn;
  ASSERT_TRUE(l.accept(conn.c));
  char buf[64];
  handshake(conn.c);
  peer.send("tail");
  peer.close_stdin();
  peer.finish();
  // The peer has sent its bytes, its alert and its end of stream by now.
  EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), -1), 4);
  EXPECT_EQ(std::string(buf, 4), "tail");
  // The alert is met only after the data is used up, so the first read returns the 4 bytes and
  // this one reports the end. It also tears the connection down, which the following checks read
  // from the record.
  EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), -1), CONN_FAIL);
  EXPECT_EQ(conn->fd, -1);
  EXPECT_EQ(conn->ssl_sock, nullptr);
  EXPECT_EQ(conn->ssl_cipher, nullptr);
  EXPECT_EQ(conn->ssl_bits, 0);
  // The record now has neither a descriptor nor an SSL object, so a repeated read has to fail from
  // that state alone.
  EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), -1), CONN_FAIL);
  EXPECT_EQ(take_exception(), "");
}

TEST(SslOps, ClosedListenerClosesItsConnections) {
  Listener l(tls_test::server_config());
  Peer peer(quiet_client(l.port(), {}));
  Conn conn;
  ASSERT_TRUE(l.accept(conn.c));
  char buf[64];
  peer.send("one");
  ASSERT_EQ(read_some(conn.c, buf, sizeof(buf), -1), 3);
  // The client is still connected and idle, so the failure of the next read can come only from the
  // listener's state. The listener's record stays allocated after this call, which matters to
  // connections that still refer to it.
  l.close_socket();
  EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), -1), CONN_FAIL);
  EXPECT_EQ(conn->fd, -1);
  EXPECT_EQ(conn->ssl_sock, nullptr);
  EXPECT_EQ(take_exception(), "");
}

TEST(SslOps, ShutdownAlertFollowsUncleanShutdown) {
  for (bool unclean : {false, true}) {
    ssl_config_t* config = tls_test::server_config();
    config->unclean_shutdown = unclean;
    Listener l(config);
    // The text searched for below names TLS 1.2, so the version is pinned. -msg prints each
    // protocol message, with <<< marking those the client received, and -ign_eof keeps the client
    // running until the server ends the connection.
    Peer peer(s_client(l.port(), {"-tls1_2", "-msg", "-ign_eof", "-CAfile", pki("root.pem"), "-nocommands"}));
    Conn conn;
    ASSERT_TRUE(l.accept(conn.c));
    char buf[64];
    peer.send("x");
    // This read runs the handshake; closing before it would leave no TLS session on which to send
    // an alert.
    ASSERT_EQ(read_some(conn.c, buf, sizeof(buf), -1), 1);
    long long start = now_ms();
    conn->ops->close(conn.c);
    EXPECT_LT(now_ms() - start, 2000);  // close does not wait for the peer's alert
    EXPECT_EQ(conn->fd, -1);
    std::string out = peer.finish();
    bool alert = out.find("<<< TLS 1.2, Alert [length 0002], warning close_notify") != std::string::npos;
    EXPECT_EQ(alert, !unclean) << out;
  }
}

TEST(SslOps, HandshakeFailures) {
  // No shared cipher: an IOException carries errno and OpenSSL's reason.
  ConfigArgs a;
  // ConfigArgs holds plain char pointers, so these strings have to live until make_config has
  // returned.
  std::string cert = pki("server.pem"), key = pki("server.key");
  a.cert = cert.c_str();
  a.key = key.c_str();
  a.cipher = "ECDHE-RSA-AES128-SHA";
  Listener l(tls_test::make_config(a));
  {
    // The server offers only an AES128-SHA suite and this client only an AES256-GCM one, so
    // nothing overlaps. Without -tls1_2 the two could still agree on TLS 1.3, whose suites the
    // -cipher option does not govern.
    Peer peer(s_client(l.port(), {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}));
    Conn conn;
    ASSERT_TRUE(l.accept(conn.c));
    char buf[64];
    EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), -1), CONN_FAIL);
    std::string ex = take_exception();
    // regex_match has to cover the whole text, so the class name, the errno part and the closing
    // quote are all fixed, while the errno value is left open.
    EXPECT_TRUE(std::regex_match(ex, std::regex("java\\.io\\.IOException: errno=[0-9]+ openssl='.*no shared cipher.*'")))
        << ex;
    EXPECT_EQ(conn->fd, -1);
    EXPECT_EQ(conn->ssl_sock, nullptr);
    EXPECT_EQ(conn->is_init, 1);
  }
  // A peer that connects and goes away without a word (a port probe, or the
  // listener's own wake-up connection) fails the read quietly.
  {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)l.port());
    // The kernel completes the connection from the listen backlog, so connect returns before
    // accept is called and one thread can play both sides.
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    Conn conn;
    ASSERT_TRUE(l.accept(conn.c));
    close(s);
    char buf[64];
    EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), -1), CONN_FAIL);
    EXPECT_EQ(take_exception(), "");
    EXPECT_EQ(conn->fd, -1);
  }
  // A peer that never finishes the handshake is given up after the
  // connection's timeout.
  {
    Listener slow(tls_test::server_config(), 300);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)slow.port());
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // A TLS record header is five bytes long. With three of them sent the server is left waiting
    // for the length, neither able to go on nor faced with an end of stream.
    ASSERT_EQ(write(s, "\x16\x03\x01", 3), 3);  // the start of a record, then silence
    // The backlog is served in order: the first round accepts the socket opened above, and the
    // second opens s2 for itself because the first one has been used up.
    for (int kernel_timeout : {1, 0}) {
      Conn conn;
      if (kernel_timeout == 0) {
        int s2 = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(s2, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(write(s2, "\x16\x03\x01", 3), 3);
        ASSERT_TRUE(slow.accept(conn.c));
        // Has to come after accept and before the read, so that the handshake already runs with
        // the flag cleared.
        conn->is_recv_timeout = 0;
        long long start = now_ms();
        char buf[64];
        EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), -1), CONN_FAIL);
        EXPECT_LT(now_ms() - start, 5000);
        close(s2);
      } else {
        ASSERT_TRUE(slow.accept(conn.c));
        long long start = now_ms();
        char buf[64];
        EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), -1), CONN_FAIL);
        // A read timeout of -1 falls back to the connection's own limit, here the 300 ms given to
        // the listener. The lower bound of 250 leaves some slack and still rules out a failure at
        // once.
        EXPECT_GE(now_ms() - start, 250);
        EXPECT_LT(now_ms() - start, 5000);
      }
      EXPECT_EQ(conn->fd, -1);
    }
    // Kept open until both rounds are over; closing it earlier would turn the first round's
    // timeout into an end of stream.
    close(s);
  }
  EXPECT_EQ(take_exception(), "");
}

TEST(SslOps, WritesNeedTheHandshakeAndTimeOutOpen) {
  for (int kernel_timeout : {1, 0}) {
    Listener l(tls_test::server_config(), 300);
    Peer peer(quiet_client(l.port(), {}));
    Conn conn;
    ASSERT_TRUE(l.accept(conn.c));
    char zero[1] = {0};
    // Writes never start a handshake.
    EXPECT_EQ(conn->ops->write(conn.c, zero, 1), CONN_FAIL);
    conn->is_recv_timeout = kernel_timeout;
    int small = 8192;
    // A small send buffer lets the unread data back up to this side sooner. It is set once the
    // connection is accepted and before the handshake.
    setsockopt(conn->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    handshake(conn.c);
    // An empty write succeeds with 0. Loops that treat every result of 0 or less as a failure,
    // such as write_all, therefore must not pass an empty chunk.
    EXPECT_EQ(conn->ops->write(conn.c, zero, 0), 0);
    // The peer's output is not read, so it stops reading the socket.
    std::string chunk = pattern(16384);
    int r = 0;
    long long start = now_ms();
    // The client's full output pipe stops its socket reads, then the buffers on both sides fill,
    // and finally a write times out. Either 5000 writes, about 82 million bytes, or 30 s ends the
    // loop if that never happens.
    for (int i = 0; i < 5000 && now_ms() - start < 30000; i++) {
      conn->jni_env = env();
      r = conn->ops->write(conn.c, const_cast<char*>(chunk.data()), (int)chunk.size());
      if (r <= 0) break;
    }
    EXPECT_EQ(r, CONN_TIMEOUT) << "kernel timeout " << kernel_timeout;
    EXPECT_GE(conn->fd, 0);
    EXPECT_EQ(take_exception(), "");
    // Once the peer reads again the same write goes through.
    std::thread reader([&] { peer.drain(1500); });
    conn->jni_env = env();
    int again = CONN_TIMEOUT;
    // OpenSSL expects an unfinished write to be repeated with the same data, so the retry passes
    // the same chunk and length. Several timeouts are allowed, because the client needs time to
    // work through its backlog; the reader thread alone touches the peer meanwhile.
    for (int i = 0; i < 20 && again == CONN_TIMEOUT; i++)
      again = conn->ops->write(conn.c, const_cast<char*>(chunk.data()), (int)chunk.size());
    reader.join();
    EXPECT_GT(again, 0);
  }
}

TEST(SslOps, ClientCertificates) {
  std::string root = pki("root.pem"), inter = pki("inter.pem"), crl = pki("crl.pem");
  std::string client = pki("client.pem"), client_key = pki("client.key");
  std::string revoked = pki("revoked.pem"), revoked_key = pki("revoked.key");
  std::string stranger = pki("stranger.pem"), stranger_key = pki("stranger.key");
  // The client sends its intermediate along, since the server is given just the root as its CA
  // file and could not link the leaf to it otherwise.
  std::vector<std::string> good = {"-cert", client, "-key", client_key, "-cert_chain", inter};
  std::vector<std::string> unknown = {"-cert", stranger, "-key", stranger_key};
  std::vector<std::string> bad = {"-cert", revoked, "-key", revoked_key, "-cert_chain", inter};
  std::vector<std::string> none = {};
  struct {
    const char* name;
    const char* level;
    // Depth counts upwards from the leaf at 0: the intermediate is 1 and the root 2. A limit of 2
    // therefore accepts the good chain and 1 rejects it, while the rows with 0 still accept it, so
    // 0 does not act as a limit of zero.
    int depth;
    bool with_crl;
    std::vector<std::string> client_args;
    bool handshake_ok;
    bool has_cert;
    // An empty text means the exception is not compared, not that none is expected.
    std::string exception;
  } cases[] = {
      {"none asked", nullptr, 0, false, good, true, false, ""},
      {"optional_no_ca, unknown CA", "optional_no_ca", 0, false, unknown, true, true, ""},
      {"optional, unknown CA", "optional", 0, false, unknown, false, false, ""},
      {"optional, good", "optional", 0, false, good, true, true, ""},
      {"optional, none", "optional", 0, false, none, true, false, ""},
      {"require, none", "require", 0, false, none, false, false, ""},
      {"require, good", "require", 0, false, good, true, true, ""},
      {"require, good, CRL", "require", 0, true, good, true, true, ""},
      {"require, revoked, CRL", "require", 0, true, bad, false, false, ""},
      {"require, depth 2", "require", 2, false, good, true, true, ""},
      {"require, depth 1", "require", 1, false, good, false, false,
       "java.io.IOException: client certificate verification depth 2 is deeper than the configured max 1.\n"},
  };
  for (const auto& t : cases) {
    ssl_config_t* config = tls_test::server_config();
    // The config keeps this pointer, so it gets a heap copy of its own. All settings have to be in
    // place before the Listener is built, because its constructor passes the config to nativeInit.
    config->ca_certificate_file = strdup(root.c_str());
    if (t.with_crl) config->ca_revocation_file = strdup(crl.c_str());
    Java_com_quendo_vfs_OpenSSLFactory_setVerify(env(), nullptr, reinterpret_cast<jlong>(config),
                                                 tls_test::jstr(t.level), t.depth);
    Listener l(config);
    std::vector<std::string> args = t.client_args;
    // In TLS 1.3 the client can finish its side before the server has judged the certificate, so
    // the checks below look at the server's record and not at the client's output.
    args.insert(args.end(), {"-tls1_3"});
    Peer peer(quiet_client(l.port(), args));
    Conn conn;
    ASSERT_TRUE(l.accept(conn.c)) << t.name;
    char small[100];
    memset(small, 'Z', sizeof(small));
    conn->jni_env = env();
    // Asking for the certificate runs the handshake.
    int n = conn->ops->read_client_certificate(conn.c, small, sizeof(small));
    std::string ex = take_exception();
    if (!t.exception.empty()) {
      EXPECT_EQ(ex, t.exception) << t.name;
    }
    EXPECT_EQ(conn->ssl_sock != nullptr, t.handshake_ok) << t.name << " " << ex;
    EXPECT_EQ(conn->fd >= 0, t.handshake_ok) << t.name;
    if (!t.has_cert) {
      EXPECT_EQ(n, -1) << t.name;
      continue;
    }
    // The buffer is too small for the PEM text, so the result is the length needed. The Z filling
    // must survive, which shows that nothing was written in part.
    ASSERT_GT(n, 100) << t.name;
    EXPECT_EQ(std::string(small, sizeof(small)), std::string(sizeof(small), 'Z')) << t.name;
    std::string big(8192, 0);
    int m = conn->ops->read_client_certificate(conn.c, &big[0], (int)big.size());
    EXPECT_EQ(m, n);
    EXPECT_EQ(big.compare(0, 27, "-----BEGIN CERTIFICATE-----"), 0) << t.name;
    EXPECT_NE(big.find("-----END CERTIFICATE-----\n"), std::string::npos);
    // An exact fit is enough.
    EXPECT_EQ(conn->ops->read_client_certificate(conn.c, &big[0], n), n);
  }
}

TEST(SslOps, SessionResumptionFollowsTheCache) {
  struct {
    const char* name;
    bool cache;
    std::vector<std::string> args;
    const char* second;  // nullptr: the first session cannot be resumed at all
  } cases[] = {
      {"cache on, no tickets", true, {"-tls1_2", "-no_ticket"}, "Reused, TLSv1.2"},
      // Without cache and tickets the server issues no session id, so the
      // client has nothing to offer next time.
      {"cache off, no tickets", false, {"-tls1_2", "-no_ticket"}, nullptr},
      {"cache off, tickets", false, {"-tls1_3"}, "Reused, TLSv1.3"},
  };
  for (const auto& t : cases) {
    ssl_config_t* config = tls_test::server_config();
    Java_com_quendo_vfs_OpenSSLFactory_setSessionCache(env(), nullptr, reinterpret_cast<jlong>(config), t.cache, 0);
    // Both rounds share this listener and so its TLS context. Cached sessions and ticket keys live
    // there, and a second listener could not resume the first one's session.
    Listener l(config);
    // The time in the name gives each case a fresh path. A file left by an earlier case would
    // defeat the check that no session was saved.
    std::string sess = pki(std::string("session-") + std::to_string(now_ms()) + ".pem");
    std::string outputs[2];
    for (int round = 0; round < 2; round++) {
      if (round == 1 && access(sess.c_str(), F_OK) != 0) break;
      std::vector<std::string> args = t.args;
      args.insert(args.end(), {round == 0 ? "-sess_out" : "-sess_in", sess, "-CAfile", pki("root.pem")});
      Peer peer(s_client(l.port(), args));
      Conn conn;
      ASSERT_TRUE(l.accept(conn.c)) << t.name << " round " << round << ": " << peer.finish(100);
      char buf[16];
      peer.send("x");
      // The read completes the handshake on the server's side and shows that the client's data
      // arrived, before the client is told to leave and save its session.
      ASSERT_EQ(read_some(conn.c, buf, sizeof(buf), -1), 1) << t.name;
      peer.close_stdin();
      EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), -1), CONN_FAIL);
      outputs[round] = peer.finish();
    }
    EXPECT_NE(outputs[0].find("New, "), std::string::npos) << t.name;
    if (t.second == nullptr) {
      EXPECT_NE(access(sess.c_str(), F_OK), 0) << t.name;
    } else {
      EXPECT_NE(outputs[1].find(t.second), std::string::npos) << t.name << ": " << outputs[1];
    }
  }
}

TEST(SslOps, NegotiatedProtocolReachesTheServer) {
  struct {
    const char* name;
    // Each name is preceded by a byte with its length: 8 for http/1.1, 2 for h2. A hex escape
    // takes every hex digit that follows, so a name starting with a digit or a letter from a to f
    // needs its length byte in a separate literal.
    const char* server_list;
    std::vector<std::string> args;
    const char* expected;  // nullptr: nothing negotiated
    const char* client_says;
  } cases[] = {
      // s_client chooses by the server's order; the server advertises its list as stored.
      {"NPN", "\x06spdy/2\x06spdy/3", {"-tls1_2", "-nextprotoneg", "spdy/3,spdy/2"}, "spdy/2",
       "Protocols advertised by server: spdy/2, spdy/3"},
      {"ALPN, server order wins", "\x08http/1.1\x02h2", {"-tls1_3", "-alpn", "h2,http/1.1"}, "http/1.1",
       "ALPN protocol: http/1.1"},
      {"ALPN over TLS 1.2", "\x02h2", {"-tls1_2", "-alpn", "foo,h2"}, "h2", "ALPN protocol: h2"},
      {"ALPN without overlap", "\x02h2", {"-tls1_3", "-alpn", "foo"}, nullptr, "No ALPN negotiated"},
      {"no list", nullptr, {"-tls1_3", "-alpn", "h2"}, nullptr, "No ALPN negotiated"},
  };
  for (const auto& t : cases) {
    ssl_config_t* config = tls_test::server_config();
    if (t.server_list != nullptr)
      Java_com_quendo_vfs_OpenSSLFactory_setNextProtocols(env(), nullptr, reinterpret_cast<jlong>(config),
                                                          tls_test::jstr(t.server_list));
    Listener l(config);
    std::vector<std::string> args = t.args;
    args.insert(args.end(), {"-CAfile", pki("root.pem"), "-nocommands", "-ign_eof"});
    Peer peer(s_client(l.port(), args));
    Conn conn;
    ASSERT_TRUE(l.accept(conn.c));
    char buf[64];
    char name[] = "negotiated-protocol";
    conn->jni_env = env();
    EXPECT_EQ(conn->ops->get_string(conn.c, name, buf, sizeof(buf)), -1);  // before the handshake
    peer.send("x");
    ASSERT_EQ(read_some(conn.c, buf, sizeof(buf), -1), 1) << t.name;
    int n = conn->ops->get_string(conn.c, name, buf, sizeof(buf));
    if (t.expected == nullptr) {
      EXPECT_EQ(n, -1) << t.name;
    } else {
      // The result counts the name without the terminator, while the string comparison on the next
      // line also needs the terminating zero in the buffer.
      EXPECT_EQ(n, (int)strlen(t.expected)) << t.name;
      EXPECT_STREQ(buf, t.expected) << t.name;
    }
    char other[] = "cipher";
    EXPECT_EQ(conn->ops->get_string(conn.c, other, buf, sizeof(buf)), -1);
    // Waiting here, before the close, gives the client time to print its report, as it runs on its
    // own schedule after the handshake.
    EXPECT_TRUE(peer.wait_for(t.client_says, 5000)) << t.name << ": " << peer.output();
    conn->ops->close(conn.c);
    EXPECT_EQ(conn->ops->get_string(conn.c, name, buf, sizeof(buf)), -1);
  }
}

TEST(SslOps, NegotiatedNameIsCutToTheBuffer) {
  ssl_config_t* config = tls_test::server_config();
  config->next_protos = strdup("\x06spdy/3");
  Listener l(config);
  Peer peer(quiet_client(l.port(), {"-tls1_2", "-nextprotoneg", "spdy/3"}));
  Conn conn;
  ASSERT_TRUE(l.accept(conn.c));
  char buf[64];
  peer.send("x");
  ASSERT_EQ(read_some(conn.c, buf, sizeof(buf), -1), 1);
  memset(buf, 'Z', sizeof(buf));
  // With room for 4 of the 6 characters the name is cut to spdy and no terminator is added, so
  // byte 4 keeps its Z. With room for 64 a zero follows the name; without it the leftover Z would
  // break the string comparison.
  EXPECT_EQ(quendo_ssl_npn_get_protocol(conn.c, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 5), "spdyZ");
  EXPECT_EQ(quendo_ssl_npn_get_protocol(conn.c, buf, 64), 6);
  EXPECT_STREQ(buf, "spdy/3");
  EXPECT_EQ(quendo_ssl_npn_get_protocol(nullptr, buf, 64), -1);
}

TEST(SslOps, CurlOverTls13WithAlpn) {
  ssl_config_t* config = tls_test::server_config();
  config->next_protos = strdup("\x08http/1.1");
  Listener l(config);
  // curl checks the host name against the certificate as well as the chain, so the URL says
  // localhost and not the numeric address.
  std::string url = "https://localhost:" + std::to_string(l.port()) + "/hello";
  Peer curl({"curl", "-sS", "-v", "--http1.1", "--tlsv1.3", "--cacert", pki("root.pem"), "--max-time", "20", url});
  Conn conn;
  ASSERT_TRUE(l.accept(conn.c));
  std::string request;
  char buf[4096];
  // The request may arrive in several pieces, so reading goes on until the blank line that ends
  // the headers.
  for (int i = 0; i < 100 && request.find("\r\n\r\n") == std::string::npos; i++) {
    int r = read_some(conn.c, buf, sizeof(buf), 10000);
    ASSERT_GT(r, 0);
    request.append(buf, (size_t)r);
  }
  EXPECT_EQ(request.compare(0, 16, "GET /hello HTTP/"), 0) << request;
  char name[] = "negotiated-protocol";
  ASSERT_EQ(conn->ops->get_string(conn.c, name, buf, sizeof(buf)), 8);
  EXPECT_STREQ(buf, "http/1.1");
  // The length of 3 covers the body, o, k and the line feed; the search below finds the body
  // between line feeds because curl's diagnostics share the same output.
  std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
  EXPECT_EQ(write_all(conn.c, response), (int)response.size());
  conn->ops->close(conn.c);
  std::string out = curl.finish(20000);
  EXPECT_NE(out.find("ALPN: server accepted http/1.1"), std::string::npos) << out;
  EXPECT_NE(out.find("\nok\n"), std::string::npos) << out;
  EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << out;
}

TEST(SslOps, OpenSwitchesOnlyBoundConnections) {
  ssl_config_t* config = tls_test::server_config();
  Conn unbound;
  jlong h = reinterpret_cast<jlong>(unbound.c);
  EXPECT_EQ(Java_com_quendo_vfs_OpenSSLFactory_open(env(), nullptr, h, reinterpret_cast<jlong>(config)), 0);
  EXPECT_EQ(Java_com_quendo_vfs_OpenSSLFactory_open(env(), nullptr, 0, reinterpret_cast<jlong>(config)), 0);
  EXPECT_EQ(Java_com_quendo_vfs_OpenSSLFactory_open(env(), nullptr, h, 0), 0);
  EXPECT_EQ(unbound->ops, &std_ops);

  // A listener without context: open builds one for the connection.
  Listener plain(nullptr);
  // With the config set by hand, Listener::accept calls open although nativeInit never ran for
  // this listener. The explicit open further down is thus a repeat, which has to return the same
  // handle.
  plain.ss()->ssl_config = config;
  Peer peer(quiet_client(plain.port(), {}));
  Conn conn;
  ASSERT_TRUE(plain.accept(conn.c));
  jlong ch = reinterpret_cast<jlong>(conn.c);
  ASSERT_EQ(Java_com_quendo_vfs_OpenSSLFactory_open(env(), nullptr, ch, reinterpret_cast<jlong>(config)), ch);
  EXPECT_EQ(conn->ops, &ssl_ops);
  EXPECT_NE(conn->ssl_context, nullptr);
  // The connection points at the lock inside the config instead of holding one, so the config has
  // to outlive the connection.
  EXPECT_EQ(conn->ssl_lock, &config->ssl_lock);
  void* own = conn->ssl_context;
  // A connection that has a context keeps it.
  Listener other(tls_test::server_config());
  // Moves the connection to a listener that has a context of its own; the repeated open must not
  // swap that one in. The original listener is put back before the read, since reads also depend
  // on the listener's state.
  conn->ss = other.ss();
  ASSERT_EQ(Java_com_quendo_vfs_OpenSSLFactory_open(env(), nullptr, ch, reinterpret_cast<jlong>(config)), ch);
  EXPECT_EQ(conn->ssl_context, own);
  conn->ss = plain.ss();
  char buf[8];
  peer.send("abc");
  EXPECT_EQ(read_some(conn.c, buf, sizeof(buf), -1), 3);
  EXPECT_EQ(take_exception(), "");
  // Closing keeps the TLS table for the next accept into the record.
  conn->ops->close(conn.c);
  EXPECT_EQ(conn->ops, &ssl_ops);
}
