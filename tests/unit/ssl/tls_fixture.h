// SPDX-License-Identifier: Apache-2.0
// Shared helpers of the TLS unit tests: a test PKI made once per run with the
// openssl command, real openssl s_client/s_server peers, hand-made listener
// and connection records around loopback sockets, and JNI argument helpers.
#pragma once

#include <jni.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "halverin_ssl.h"

extern "C" {
JNIEXPORT jlong JNICALL Java_com_quendo_vfs_OpenSSLFactory_initConfig(JNIEnv*, jclass, jstring, jstring, jstring,
                                                                      jstring, jstring, jstring, jstring, jstring,
                                                                      jstring, jboolean, jboolean, jint, jboolean);
}

namespace tls_test {

// Path of a file of the test PKI (made on first use).
std::string pki(const std::string& name);

// A Java string of `s` (a local reference), or null for nullptr.
jstring jstr(const char* s);
inline jstring jstr(const std::string& s) { return jstr(s.c_str()); }

struct ConfigArgs {
  const char* cert = nullptr;
  const char* key = nullptr;
  const char* password = nullptr;
  const char* chain = nullptr;
  const char* ca_path = nullptr;
  const char* ca_file = nullptr;
  const char* crl_path = nullptr;
  const char* crl_file = nullptr;
  const char* cipher = nullptr;
  bool honor = false;
  bool compression = false;
  int protocol = 0x7;
  bool unclean = false;
};
ssl_config_t* make_config(const ConfigArgs& a);
// The usual server configuration: RSA certificate, key and chain of the test PKI.
ssl_config_t* server_config();

// A child process with its standard input on a pipe and its standard output
// and error together on another.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Reads output until `text` appeared or `ms` passed; true when it appeared.
  bool wait_for(const std::string& text, int ms = 10000);
  // Reads output until the process exits (or `ms` passed); returns everything read.
  std::string finish(int ms = 10000);
  // Reads whatever output arrives within `ms`.
  void drain(int ms);
  void send(const std::string& data);
  void close_stdin();
  const std::string& output() const { return out_; }
  // Reads raw output bytes up to `n` more within `ms`; returns how many arrived.
  size_t read_more(size_t n, int ms);

 private:
  bool pump(int ms);
  pid_t pid_ = -1;
  int in_ = -1;
  int outfd_ = -1;
  std::string out_;
  bool exited_ = false;
};

// s_client to 127.0.0.1:port with extra arguments.
std::vector<std::string> s_client(int port, const std::vector<std::string>& extra);
// s_server on 127.0.0.1 (a free port) with the ECDSA certificate of the test
// PKI and its chain, plus extra arguments; port_of() waits for its port.
std::vector<std::string> s_server(const std::vector<std::string>& extra);
int port_of(Peer& server);

// A listening TCP socket on 127.0.0.1 wrapped in a hand-made record with the
// plain hooks, bound to a TLS configuration through nativeInit.
class Listener {
 public:
  explicit Listener(ssl_config_t* config, int socket_timeout = 5000);
  ~Listener();
  server_socket_t* ss() { return ss_; }
  int port() const { return port_; }
  // Accepts one connection into `conn` the way the socket layer does (accept
  // hook, init operation, then the TLS open); false when nobody connected in `ms`.
  bool accept(connection_t* conn, int ms = 10000);
  // Closes the listening socket through its close hook (the record stays).
  void close_socket();

 private:
  server_socket_t* ss_;
  int port_ = 0;
};

// A connection record as the socket layer allocates it; closes and frees at the end.
struct Conn {
  Conn();
  ~Conn();
  connection_t* operator->() { return c; }
  connection_t* c;
};

// A plain TCP socket connected to 127.0.0.1:port, or -1.
int tcp_connect(int port);

// Connects a plain TCP socket to 127.0.0.1:port into the record (as a TCP
// connect does: kernel timeouts from socket_timeout).
bool connect_to(connection_t* conn, int port, int socket_timeout = 5000);

// Reads with the connection's operation until `n` bytes or an error; returns the bytes.
std::string read_n(connection_t* conn, size_t n, int chunk = 16384, int timeout = 5000);

long long now_ms();

}  // namespace tls_test
