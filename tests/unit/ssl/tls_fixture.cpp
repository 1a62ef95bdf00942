// SPDX-License-Identifier: Apache-2.0
#include "tls_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "jvm.h"
#include "loopback.h"

extern char** environ;

extern "C" {
JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_nativeInit(JNIEnv*, jclass, jlong, jlong);
JNIEXPORT jlong JNICALL Java_com_quendo_vfs_OpenSSLFactory_open(JNIEnv*, jclass, jlong, jlong);
JNIEXPORT jboolean JNICALL Java_com_quendo_vfs_OpenSSLFactory_initSystemNative(JNIEnv*, jclass);
}

namespace tls_test {

namespace {
std::once_flag g_pki_once;
std::string g_pki_dir;

void make_pki() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/halverin-tls-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_pki_dir = tmpl;
  // Without the variable the script path is relative, so the tests then have to start in the
  // directory that holds tests/fixtures.
  const char* fixtures = getenv("HALVERIN_FIXTURES");
  std::string script = std::string(fixtures != nullptr ? fixtures : "tests/fixtures") + "/tls/make_pki.sh";
  std::string cmd = "sh '" + script + "' '" + g_pki_dir + "' >/dev/null";
  if (system(cmd.c_str()) != 0) {
    fprintf(stderr, "cannot make the test PKI with %s\n", script.c_str());
    abort();
  }
  Java_com_quendo_vfs_OpenSSLFactory_initSystemNative(halverin_test::env(), nullptr);
  // Nothing here waits on SIGPIPE: a peer gone mid-write must surface as EPIPE.
  signal(SIGPIPE, SIG_IGN);
}
}  // namespace

// Only builds a path and does not check that the file exists, so tests also use it to name files
// they are about to create.
std::string pki(const std::string& name) {
  std::call_once(g_pki_once, make_pki);
  return g_pki_dir + "/" + name;
}

// Null stays null, which is how an option left unset in ConfigArgs reaches the native call.
jstring jstr(const char* s) { return s == nullptr ? nullptr : halverin_test::env()->NewStringUTF(s); }

ssl_config_t* make_config(const ConfigArgs& a) {
  JNIEnv* e = halverin_test::env();
  jlong h = Java_com_quendo_vfs_OpenSSLFactory_initConfig(
      e, nullptr, jstr(a.cert), jstr(a.key), jstr(a.password), jstr(a.chain), jstr(a.ca_path), jstr(a.ca_file),
      jstr(a.crl_path), jstr(a.crl_file), jstr(a.cipher), a.honor, a.compression, a.protocol, a.unclean);
  return reinterpret_cast<ssl_config_t*>(h);
}

ssl_config_t* server_config() {
  std::string cert = pki("server.pem"), key = pki("server.key"), chain = pki("inter.pem");
  ConfigArgs a;
  a.cert = cert.c_str();
  a.key = key.c_str();
  a.chain = chain.c_str();
  return make_config(a);
}

// The monotonic clock is not moved by changes of the system time, so differences are valid as
// durations. 2 s and 345678901 ns give 2345.
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// ---------------------------------------------------------------- Peer

Peer::Peer(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other children. A second child holding a copy of a write
  // end would keep the end of input from ever being seen. The copies made onto 0, 1 and 2 do not
  // inherit the flag and stay open in the child.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; e++) envs.push_back(*e);
  for (auto& e : env) envs.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends right after the spawn. If it kept out[1], reading would
  // never reach the end of the output, even with the child gone.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  outfd_ = out[0];
  // Only the output side is non-blocking; writes to the child's input still block when the pipe is
  // full.
  fcntl(outfd_, F_SETFL, O_NONBLOCK);
}

Peer::~Peer() {
  close_stdin();
  // A child already collected in pump must not be signalled or waited for again, since its process
  // id may belong to another process by then.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (outfd_ >= 0) close(outfd_);
}

// Does at most one read and returns true just when new bytes were added. At the end of the output
// it waits for the child and sets exited_, which ends the loops of the other methods.
bool Peer::pump(int ms) {
  pollfd p = {outfd_, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char buf[65536];
  ssize_t n = read(outfd_, buf, sizeof(buf));
  if (n > 0) {
    out_.append(buf, (size_t)n);
    return true;
  }
  if (n == 0 && !exited_) {
    waitpid(pid_, nullptr, 0);
    exited_ = true;
  }
  return false;
}

bool Peer::wait_for(const std::string& text, int ms) {
  long long end = now_ms() + ms;
  while (out_.find(text) == std::string::npos) {
    // pump returns as soon as something arrives, so the time left is worked out anew on each pass;
    // otherwise steady output would stretch the wait past its limit.
    long long left = end - now_ms();
    if (left <= 0 || exited_) return out_.find(text) != std::string::npos;
    pump((int)left);
  }
  return true;
}

// Returns whatever has been gathered, even when the time runs out with the child still running;
// the child is not stopped here.
std::string Peer::finish(int ms) {
  long long end = now_ms() + ms;
  while (!exited_) {
    long long left = end - now_ms();
    if (left <= 0) break;
    pump((int)left);
  }
  return out_;
}

void Peer::drain(int ms) {
  long long end = now_ms() + ms;
  for (long long left = ms; left > 0 && !exited_; left = end - now_ms()) pump((int)left);
}

// One pump can take up to 65536 bytes, so the result may be larger than n, and it is smaller if
// time or output runs out.
size_t Peer::read_more(size_t n, int ms) {
  size_t start = out_.size();
  long long end = now_ms() + ms;
  while (out_.size() - start < n && !exited_) {
    long long left = end - now_ms();
    if (left <= 0) break;
    pump((int)left);
  }
  return out_.size() - start;
}

void Peer::send(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(in_, data.data() + off, data.size() - off);
    // With SIGPIPE ignored, a child that is gone shows up as a failed write; the rest of the data
    // is then dropped without a report.
    if (n <= 0) return;
    off += (size_t)n;
  }
}

void Peer::close_stdin() {
  if (in_ >= 0) close(in_);
  // The -1 makes a second call harmless, which the destructor relies on after a test has already
  // closed the input.
  in_ = -1;
}

std::vector<std::string> s_client(int port, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::vector<std::string> s_server(const std::vector<std::string>& extra) {
  // Port 0 lets the system choose a free port, which port_of then reads from the server's ACCEPT
  // line. With -naccept 1 the server ends after one connection.
  std::vector<std::string> argv = {"openssl", "s_server",   "-accept",    "127.0.0.1:0", "-cert",
                                   pki("server-ec.pem"), "-key", pki("server-ec.key"), "-cert_chain",
                                   pki("inter.pem"), "-naccept", "1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

int port_of(Peer& server) {
  if (!server.wait_for("ACCEPT 127.0.0.1:")) return -1;
  const std::string& out = server.output();
  size_t at = out.find("ACCEPT 127.0.0.1:") + strlen("ACCEPT 127.0.0.1:");
  return atoi(out.c_str() + at);
}

// ---------------------------------------------------------------- records

Listener::Listener(ssl_config_t* config, int socket_timeout) {
  ss_ = static_cast<server_socket_t*>(qel_malloc((int)sizeof(server_socket_t)));
  memset(ss_, 0, sizeof(*ss_));
  ss_->conn_socket_timeout = socket_timeout;
  ss_->accept = std_accept;
  ss_->init = std_init;
  ss_->close = std_close_ss;
  ss_->tcp_cork = 1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 128) != 0) abort();
  socklen_t len = sizeof(a);
  // The address was bound with port 0, so the port actually assigned is known only after asking
  // the socket for it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ss_->fd = fd;
  ss_->port = port_;
  if (config != nullptr)
    Java_com_quendo_vfs_OpenSSLFactory_nativeInit(halverin_test::env(), nullptr, reinterpret_cast<jlong>(ss_),
                                                  reinterpret_cast<jlong>(config));
}

Listener::~Listener() {
  close_socket();
  // Connection records of the tests may still point here; the record is small.
}

void Listener::close_socket() { ss_->close(ss_); }

bool Listener::accept(connection_t* conn, int ms) {
  pollfd p = {ss_->fd, POLLIN, 0};
  if (ss_->fd < 0 || poll(&p, 1, ms) <= 0) return false;
  if (!ss_->accept(ss_, conn)) return false;
  // The order is fixed: accept fills the record, init prepares it through its current table, and
  // open then switches it to TLS. A listener without a config leaves the plain operations in
  // place.
  conn->ops->init(conn);
  JNIEnv* e = halverin_test::env();
  conn->jni_env = e;
  if (ss_->ssl_config != nullptr &&
      Java_com_quendo_vfs_OpenSSLFactory_open(e, nullptr, reinterpret_cast<jlong>(conn),
                                              reinterpret_cast<jlong>(ss_->ssl_config)) == 0)
    return false;
  return true;
}

Conn::Conn() {
  c = static_cast<connection_t*>(malloc(sizeof(connection_t)));
  halverin::connection_init(c);
  c->jni_env = halverin_test::env();
}

Conn::~Conn() {
  c->jni_env = halverin_test::env();
  // Closing goes through whichever table the record holds at the end, plain or TLS, and must come
  // before the memory is freed.
  c->ops->close(c);
  free(c);
}

int tcp_connect(int port) { return halverin_test::loopback_connect(port); }

bool connect_to(connection_t* conn, int port, int socket_timeout) {
  int fd = tcp_connect(port);
  if (fd < 0) return false;
  conn->fd = fd;
  conn->socket_timeout = socket_timeout;
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A value of
  // 0 means no time limit to the kernel.
  timeval tv = {socket_timeout / 1000, (socket_timeout % 1000) * 1000};
  conn->is_recv_timeout = setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
  conn->recv_timeout = socket_timeout;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return true;
}

std::string read_n(connection_t* conn, size_t n, int chunk, int timeout) {
  std::string got;
  std::vector<char> buf((size_t)chunk);
  // Stops at the first timeout or failure, so a short result is the sign of trouble. The last read
  // may go past n by up to chunk - 1 bytes.
  for (int rounds = 0; got.size() < n && rounds < 100000; rounds++) {
    conn->jni_env = halverin_test::env();
    int r = conn->ops->read(conn, buf.data(), chunk, timeout);
    if (r <= 0) break;
    got.append(buf.data(), (size_t)r);
  }
  return got;
}

}  // namespace tls_test
