// SPDX-License-Identifier: Apache-2.0
// What a full TLS handshake costs OpenSSL itself on this machine, without the
// server around it.
//
//   tls_handshakes loop CERT KEY [COUNT] [options]
//     client and server in one thread over memory BIOs; prints the server's
//     and the client's CPU time per handshake (thread CPU clock). Repeatable
//     enough for valgrind --tool=callgrind.
//   tls_handshakes serve PORT CERT KEY [options]
//     a minimal single-threaded epoll server on 127.0.0.1:PORT that does the
//     handshake and closes when the peer does (what `openssl s_time -new`
//     needs), as the floor a server of the same OpenSSL can reach.
//
// Options: --engines (load and register OpenSSL's built-in engines first, as
// a process that asks for engines does), --tickets N (TLS 1.3 tickets sent
// per handshake, OpenSSL's default 2), --no-cache (no server session cache),
// --groups LIST (the server's key-exchange groups), --client-groups LIST (the
// loop's client's; without it the client takes the system's defaults, as
// openssl s_time, curl and wrk do), --build-chain (the certificate's chain
// built once, when the context is made, instead of in every handshake).
//
// The engine calls are deprecated in OpenSSL 3 but still present.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>


namespace {

struct options_t {
  bool engines = false;
  bool cache = true;
  bool build_chain = false;
  int tickets = -1;
  const char* groups = nullptr;
  const char* client_groups = nullptr;
};

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "tls_handshakes: %s\n", what);
  ERR_print_errors_fp(stderr);
  exit(1);
}

double thread_cpu_us() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

SSL_CTX* server_context(const char* cert, const char* key, const options_t& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) die("no context");
  if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) die("certificate");
  if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) die("key");
  static const unsigned char sid[] = "bench";
  SSL_CTX_set_session_id_context(ctx, sid, sizeof(sid) - 1);
  SSL_CTX_set_session_cache_mode(ctx, o.cache ? SSL_SESS_CACHE_SERVER : SSL_SESS_CACHE_OFF);
  if (o.tickets >= 0) SSL_CTX_set_num_tickets(ctx, (size_t)o.tickets);
  if (o.groups != nullptr && SSL_CTX_set1_groups_list(ctx, o.groups) != 1) die("groups");
  if (o.build_chain && SSL_CTX_build_cert_chain(ctx, SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR | SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR) <= 0)
    die("chain");
  return ctx;
}

// Moves what one side wrote to the other side's input.
void pump(BIO* from, BIO* to) {
  char buf[16384];
  int n;
  while ((n = BIO_read(from, buf, sizeof(buf))) > 0) BIO_write(to, buf, n);
}

// The server's side of the loop in functions of their own, so that
// valgrind --tool=callgrind --toggle-collect=server_step can count it alone.
__attribute__((noinline)) int server_step(SSL* s) { return SSL_do_handshake(s); }
__attribute__((noinline)) void server_free(SSL* s) { SSL_free(s); }
__attribute__((noinline)) SSL* server_new(SSL_CTX* ctx) { return SSL_new(ctx); }

int loop(const char* cert, const char* key, long count, const options_t& o) {
  SSL_CTX* sctx = server_context(cert, key, o);
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  if (cctx == nullptr) die("no client context");
  SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);
  if (o.client_groups != nullptr && SSL_CTX_set1_groups_list(cctx, o.client_groups) != 1) die("client groups");
  double server_us = 0, client_us = 0;
  for (long i = 0; i < count; i++) {
    SSL* s = server_new(sctx);
    SSL* c = SSL_new(cctx);
    BIO* s_in = BIO_new(BIO_s_mem());
    BIO* s_out = BIO_new(BIO_s_mem());
    BIO* c_in = BIO_new(BIO_s_mem());
    BIO* c_out = BIO_new(BIO_s_mem());
    SSL_set_bio(s, s_in, s_out);
    SSL_set_bio(c, c_in, c_out);
    SSL_set_accept_state(s);
    SSL_set_connect_state(c);
    bool s_done = false, c_done = false;
    for (int turn = 0; turn < 20 && !(s_done && c_done); turn++) {
      double t0 = thread_cpu_us();
      if (!c_done) {
        int r = SSL_do_handshake(c);
        if (r == 1) c_done = true;
        else if (SSL_get_error(c, r) != SSL_ERROR_WANT_READ) die("client handshake");
      }
      pump(c_out, s_in);
      double t1 = thread_cpu_us();
      if (!s_done) {
        int r = server_step(s);
        if (r == 1) s_done = true;
        else if (SSL_get_error(s, r) != SSL_ERROR_WANT_READ) die("server handshake");
      }
      pump(s_out, c_in);
      double t2 = thread_cpu_us();
      client_us += t1 - t0;
      server_us += t2 - t1;
    }
    if (!(s_done && c_done)) die("handshake did not finish");
    double t0 = thread_cpu_us();
    server_free(s);
    double t1 = thread_cpu_us();
    SSL_free(c);
    client_us += thread_cpu_us() - t1;
    server_us += t1 - t0;
  }
  printf("%ld handshakes: server %.1f us each (%.0f/s of one CPU), client %.1f us each\n", count,
         server_us / count, count * 1e6 / server_us, client_us / count);
  return 0;
}

struct conn_t {
  int fd;
  SSL* ssl;
  bool done;
};

int serve(int port, const char* cert, const char* key, const options_t& o) {
  SSL_CTX* ctx = server_context(cert, key, o);
  signal(SIGPIPE, SIG_IGN);  // a client that closes first must not end the server
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, (struct sockaddr*)&sa, sizeof(sa)) != 0 || listen(ls, 4096) != 0) die("bind");
  int ep = epoll_create1(0);
  struct epoll_event ev;
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  struct epoll_event evs[256];
  for (;;) {
    int n = epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; i++) {
      conn_t* c = static_cast<conn_t*>(evs[i].data.ptr);
      if (c == nullptr) {
        int fd;
        while ((fd = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          conn_t* nc = new conn_t{fd, SSL_new(ctx), false};
          SSL_set_fd(nc->ssl, fd);
          SSL_set_accept_state(nc->ssl);
          struct epoll_event cev;
          cev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
          cev.data.ptr = nc;
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      bool close_it = false;
      if (!c->done) {
        int r = SSL_do_handshake(c->ssl);
        if (r == 1) {
          c->done = true;
        } else if (SSL_get_error(c->ssl, r) != SSL_ERROR_WANT_READ) {
          close_it = true;
        }
      }
      if (c->done && !close_it) {
        char buf[4096];
        for (;;) {
          int r = SSL_read(c->ssl, buf, sizeof(buf));
          if (r > 0) continue;
          if (SSL_get_error(c->ssl, r) != SSL_ERROR_WANT_READ) close_it = true;
          break;
        }
      }
      if (close_it) {
        ERR_clear_error();
        SSL_free(c->ssl);
        close(c->fd);
        delete c;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  options_t o;
  int pos = 0;
  const char* words[4] = {nullptr, nullptr, nullptr, nullptr};
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--engines") == 0) {
      o.engines = true;
    } else if (strcmp(argv[i], "--build-chain") == 0) {
      o.build_chain = true;
    } else if (strcmp(argv[i], "--no-cache") == 0) {
      o.cache = false;
    } else if (strcmp(argv[i], "--groups") == 0 && i + 1 < argc) {
      o.groups = argv[++i];
    } else if (strcmp(argv[i], "--client-groups") == 0 && i + 1 < argc) {
      o.client_groups = argv[++i];
    } else if (strcmp(argv[i], "--tickets") == 0 && i + 1 < argc) {
      o.tickets = atoi(argv[++i]);
    } else if (pos < 4) {
      words[pos++] = argv[i];
    }
  }
  if (o.engines) {
    ENGINE_load_builtin_engines();
    ENGINE_register_all_complete();
  }
  if (pos >= 3 && strcmp(words[0], "loop") == 0)
    return loop(words[1], words[2], pos == 4 ? atol(words[3]) : 1000, o);
  if (pos == 4 && strcmp(words[0], "serve") == 0) return serve(atoi(words[1]), words[2], words[3], o);
  fprintf(stderr,
          "usage: tls_handshakes loop CERT KEY [COUNT] [options]\n"
          "       tls_handshakes serve PORT CERT KEY [options]\n"
          "options: --engines --tickets N --no-cache --groups LIST --client-groups LIST --build-chain\n");
  return 2;
}
