// SPDX-License-Identifier: Apache-2.0
// Outgoing TLS connections (openClient) against openssl s_server: server
// checks, the server-name extension, and protocol negotiation from the client.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "jvm.h"
#include "tls_fixture.h"

extern "C" {
// Takes the connection record's address as a number, then the server name and the protocol list. A
// successful call returns the same number, a refused one 0.
JNIEXPORT jlong JNICALL Java_com_quendo_vfs_OpenSSLClientFactory_openClient(JNIEnv*, jclass, jlong, jstring, jstring);
}

using halverin_test::env;
using halverin_test::take_exception;
using tls_test::Conn;
using tls_test::Peer;
using tls_test::pki;

namespace {

// The trust store of outgoing connections is OpenSSL's default one, which
// follows SSL_CERT_FILE at each context build.
void trust(const std::string& ca_file) { setenv("SSL_CERT_FILE", ca_file.c_str(), 1); }

jlong open_client(connection_t* c, const char* name, const char* protos) {
  // A JNIEnv is valid only on its own thread, so the record is given the one of the calling thread
  // before the call.
  c->jni_env = env();
  return Java_com_quendo_vfs_OpenSSLClientFactory_openClient(env(), nullptr, reinterpret_cast<jlong>(c),
                                                             tls_test::jstr(name), tls_test::jstr(protos));
}

}  // namespace

TEST(SslClient, ServerChecksAndServerName) {
  std::string root = pki("root.pem"), stranger = pki("stranger-root.pem");
  std::string long_name(300, 'n');
  struct {
    const char* name;
    std::string ca;
    const char* server_name;
    bool ok;
    const char* sni_trace;  // nullptr: no server-name extension on the wire
  } cases[] = {
      {"trusted, host name", root, "localhost", true, "extension_type=server_name(0), length=14"},
      {"trusted, address", root, "127.0.0.1", true, "extension_type=server_name(0), length=14"},
      {"trusted, no name", root, "", true, nullptr},
      {"trusted, null name", root, nullptr, true, nullptr},
      {"wrong host name", root, "example.com", false, "extension_type=server_name(0), length=16"},
      {"untrusted CA", stranger, "localhost", false, "extension_type=server_name(0), length=14"},
      // Names are cut at 255 bytes: 255 + 5 bytes of framing.
      {"300-byte name", root, long_name.c_str(), false, "extension_type=server_name(0), length=260"},
  };
  for (const auto& t : cases) {
    trust(t.ca);
    // With -trace the server prints the handshake messages it receives, which is where the
    // extension lines searched for below come from.
    Peer server(tls_test::s_server({"-trace"}));
    int port = tls_test::port_of(server);
    ASSERT_GT(port, 0) << server.output();
    Conn conn;
    ASSERT_TRUE(tls_test::connect_to(conn.c, port));
    jlong h = open_client(conn.c, t.server_name, nullptr);
    EXPECT_EQ(h != 0, t.ok) << t.name;
    EXPECT_EQ(take_exception(), "") << t.name;
    // A refused connection exchanges no ping whose arrival could be awaited, so the server's
    // output is given time to arrive before it is searched.
    server.drain(t.ok ? 0 : 300);
    if (t.ok) {
      EXPECT_EQ(h, reinterpret_cast<jlong>(conn.c));
      // Success swaps the connection's operation table, so the write and read below go through TLS
      // with the same record.
      EXPECT_EQ(conn->ops, &ssl_ops);
      EXPECT_EQ(conn->is_client, 1);
      EXPECT_EQ(conn->is_init, 1);
      EXPECT_NE(conn->ssl_cipher, nullptr);
      EXPECT_GT(conn->ssl_bits, 0);
      char ping[] = "ping-from-client\n";
      EXPECT_EQ(conn->ops->write(conn.c, ping, (int)strlen(ping)), (int)strlen(ping));
      // The server prints what it decrypts and sends what it gets on its input, so the two lines
      // check both directions.
      EXPECT_TRUE(server.wait_for("ping-from-client")) << t.name;
      server.send("pong\n");
      EXPECT_EQ(tls_test::read_n(conn.c, 5), "pong\n") << t.name;
    } else {
      // After a refusal the record is back in its plain state: plain operations, no TLS object and
      // no client mark.
      EXPECT_EQ(conn->ops, &std_ops) << t.name;
      EXPECT_EQ(conn->ssl_sock, nullptr);
      EXPECT_EQ(conn->is_client, 0);
    }
    const std::string& out = server.output();
    if (t.sni_trace == nullptr) {
      EXPECT_EQ(out.find("extension_type=server_name"), std::string::npos) << t.name;
    } else {
      EXPECT_NE(out.find(t.sni_trace), std::string::npos) << t.name;
    }
  }
}

// Neither a zero handle nor a record that was never connected raises a Java exception; the result
// 0 is the only sign, and the plain operations stay in place.
TEST(SslClient, RefusesMissingOrClosedConnections) {
  EXPECT_EQ(Java_com_quendo_vfs_OpenSSLClientFactory_openClient(env(), nullptr, 0, nullptr, nullptr), 0);
  Conn conn;
  EXPECT_EQ(open_client(conn.c, "localhost", nullptr), 0);
  EXPECT_EQ(conn->ops, &std_ops);
  EXPECT_EQ(take_exception(), "");
}

TEST(SslClient, ProtocolChoiceFollowsTheClientsPreferences) {
  trust(pki("root.pem"));
  struct {
    const char* name;
    std::vector<std::string> server_args;
    // Names in wire form, each after a byte holding its length: \x06 precedes the six letters of
    // spdy/3. In the first case the client lists spdy/3 before spdy/2 and gets spdy/3, although
    // the server lists them the other way round.
    const char* client_list;
    const char* expected;
  } cases[] = {
      {"NPN, client order", {"-tls1_2", "-nextprotoneg", "spdy/2,spdy/3"}, "\x06spdy/3\x06spdy/2", "spdy/3"},
      {"NPN, reversed", {"-tls1_2", "-nextprotoneg", "spdy/2,spdy/3"}, "\x06spdy/2\x06spdy/3", "spdy/2"},
      // A prefix is no match: without overlap the client names its first choice.
      {"NPN, prefix", {"-tls1_2", "-nextprotoneg", "spdy/3"}, "\x04spdy", "spdy"},
      {"ALPN over TLS 1.3", {"-tls1_3", "-alpn", "h2"}, "\x08http/1.1\x02h2", "h2"},
      {"nothing offered", {"-tls1_3"}, "\x02h2", nullptr},
      {"empty list", {"-tls1_2", "-nextprotoneg", "spdy/3"}, "", nullptr},
  };
  for (const auto& t : cases) {
    Peer server(tls_test::s_server(t.server_args));
    int port = tls_test::port_of(server);
    ASSERT_GT(port, 0);
    Conn conn;
    ASSERT_TRUE(tls_test::connect_to(conn.c, port));
    // A missing protocol match does not fail the handshake, so even the cases without a result
    // must connect. The server's output is collected only when the assertion fails, since the
    // streamed message is not evaluated otherwise.
    ASSERT_NE(open_client(conn.c, "localhost", t.client_list), 0) << t.name << ": " << server.finish(200);
    char buf[64];
    char name[] = "negotiated-protocol";
    // Returns the length of the text, or -1 when no protocol was negotiated.
    int n = conn->ops->get_string(conn.c, name, buf, sizeof(buf));
    if (t.expected == nullptr) {
      EXPECT_EQ(n, -1) << t.name;
    } else {
      // Stops the test on a wrong length, because buf has no defined content when nothing was
      // written to it.
      ASSERT_EQ(n, (int)strlen(t.expected)) << t.name;
      EXPECT_STREQ(buf, t.expected) << t.name;
    }
  }
}
