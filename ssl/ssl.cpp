// TLS on the connections of libhalverin: the configuration record and its
// setters, the TLS connection operations (ssl_ops) with the server and client
// handshakes, the binding to listeners and connections, and the process-wide
// set-up. Contexts are built in ssl_context.
//
// The engine and locking-callback calls are deprecated in OpenSSL 3 but still
// present; this unit keeps using them, so their warnings are silenced here.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "com_quendo_vfs_OpenSSLClientFactory.h"
#include "com_quendo_vfs_OpenSSLFactory.h"
#include "halverin_ssl.h"
#include "jni_util.h"
#include "socket_util.h"

namespace {

constexpr const char* kConfigException = "com/quendo/config/ConfigException";
constexpr const char* kIOException = "java/io/IOException";
constexpr const char* kIllegalState = "java/lang/IllegalStateException";
constexpr const char* kClientDisconnect = "com/quendo/vfs/ClientDisconnectException";

constexpr int kTextRoom = 1024;        // texts of the configuration: at most 1023 bytes
constexpr int kServerNameRoom = 256;   // the server-name extension carries at most 255 bytes
constexpr int kReadPasses = 33;
constexpr int kWriteAttempts = 11;
constexpr int kNonblockReadMs = 100;


// ---------------------------------------------------------------- texts


bool get_utf(JNIEnv* env, jstring s, char* buf) { return halverin::copy_utf_cut(env, s, buf, kTextRoom); }

char* strdup_utf(JNIEnv* env, jstring s) { return halverin::copy_utf_dup(env, s, kTextRoom - 1); }

char* q_strdup(const char* text) {
  size_t n = strlen(text);
  char* copy = static_cast<char*>(qel_malloc((int)n + 1));
  if (copy != nullptr) memcpy(copy, text, n + 1);
  return copy;
}


}  // namespace

// ---------------------------------------------------------------- OpenSSL error reports

// Raised on the calling thread's environment: a connection may be used from
// any thread, so an environment kept in its record could be another's.
int ssl_io_exception_cb(const char* str, size_t len, void* user_data) {
  int error = errno;
  JNIEnv* env = user_data != nullptr ? halverin::thread_env() : nullptr;
  if (env == nullptr) {
    fprintf(stderr, "%.*s", (int)len, str);
    return 0;
  }
  if (env->ExceptionCheck()) return 0;
  char line[4096];
  ssl_error_line(line, sizeof(line), str, len);
  if (strstr(line, "ssl handshake failure") != nullptr) {
    halverin_throw_exception(env, kClientDisconnect, line);
  } else {
    halverin_printf_exception(env, kIOException, "errno=%d openssl='%s'", error, line);
  }
  return 0;
}

// OpenSSL 3 reports a peer that closed the socket without a close-notify alert
// as a protocol error; OpenSSL 1.0 reported it as an end of file on the socket
// with no queued error. Callers treat it as the latter.
bool ssl_is_unexpected_eof(int ssl_error) {
  return ssl_error == SSL_ERROR_SSL &&
         ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// The peer's shut-down sending side is reported by poll_read as a failed wait
// although bytes it sent before may still be buffered; TLS reads go on to
// decrypt them (the read after them sees the end of the stream).
int ssl_wait_readable(int fd, int ms) {
  int r = poll_read(fd, ms);
  if (r < 0 && errno == ECONNRESET) return 1;
  return r;
}

bool ssl_listener_gone(connection_t* conn) {
  return !conn->is_client && (conn->ss == nullptr || conn->ss->fd < 0);
}

namespace {

// ---------------------------------------------------------------- connection helpers

// A failed TLS transfer ends the connection: the result code of `error`,
// after the close. A read that only ran out of time keeps it open.
int close_on_read_error(connection_t* conn, int error) {
  if (error == EAGAIN) return CONN_TIMEOUT;
  conn->ops->close(conn);
  return halverin::errno_result(error);
}

int close_on_write_error(connection_t* conn, int error) {
  conn->ops->close(conn);
  return halverin::errno_result(error);
}

int calculate_poll_result(connection_t* conn, int r) {
  if (r == 0) return CONN_TIMEOUT;
  if (errno == EINTR) return r;
  return close_on_read_error(conn, errno);
}

int ssl_close(connection_t* conn);

// Runs the handshake of a connection that has not had one, or completes one
// that handshake steps began; false when it failed (the connection is then closed).
bool ensure_handshake(connection_t* conn, const SslCall& call) {
  SSL* ssl = call.ssl();
  if (!conn->is_init) {
    if (ssl_open(conn, ssl) > 0) return true;
  } else {
    if (ssl == nullptr || SSL_is_init_finished(ssl) || ssl_finish_handshake(conn, ssl) > 0) return true;
  }
  ssl_close(conn);
  return false;
}

int ssl_init(connection_t* conn) {
  if (conn == nullptr || conn->ss == nullptr || conn->ss->init == nullptr) return 0;
  return conn->ss->init(conn);
}

int ssl_read(connection_t* conn, char* buf, int len, int timeout) {
  if (conn == nullptr || !halverin::conn_has_socket(conn) || conn->is_read_shutdown) return CONN_FAIL;
  if (ssl_listener_gone(conn)) {
    conn->ops->close(conn);
    return CONN_FAIL;
  }
  // The object and its descriptor stay valid for the whole read, whatever
  // another thread closes meanwhile (it shuts the socket down to wake us).
  SslCall call(conn);
  int fd = call.fd() >= 0 ? call.fd() : conn->fd;
  int ms = timeout < 0 ? conn->socket_timeout : timeout;
  bool wait_first = true;
  if (timeout > 0 && conn->is_recv_timeout) {
    if (conn->recv_timeout != timeout) {
      conn->recv_timeout = timeout;
      halverin::set_recv_timeout(fd, timeout);
    }
    wait_first = false;
  }
  if (wait_first) {
    SSL* pending = call.ssl();
    if (pending == nullptr || !SSL_has_pending(pending)) {
      int r = ssl_wait_readable(fd, ms);
      if (r <= 0) return calculate_poll_result(conn, r);
    }
  }
  if (!ensure_handshake(conn, call)) return CONN_FAIL;
  SSL* ssl = call.ssl();
  if (ssl == nullptr || !halverin::conn_has_socket(conn)) return CONN_FAIL;
  // The whole call is bounded by its wait time, however the record's bytes
  // trickle in: the socket BIO waits only for what is left of it.
  long long deadline = ssl_deadline_in(ms);
  ssl_set_deadline(ssl, deadline);
  int err = SSL_ERROR_NONE;
  for (int pass = 0; pass < kReadPasses; pass++) {
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(ssl, buf, len);
    if (n > 0) return n;
    err = SSL_get_error(ssl, n);
    int error = errno;
    if (err == SSL_ERROR_WANT_WRITE) continue;
    if (err == SSL_ERROR_WANT_READ || error == EINTR) {
      // The BIO reports EAGAIN once it has waited as long as the deadline allows.
      if (err == SSL_ERROR_WANT_READ && error == EAGAIN) return CONN_TIMEOUT;
      int r = ssl_wait_readable(fd, ssl_wait_left(deadline));
      if (r <= 0) return calculate_poll_result(conn, r);
      continue;
    }
    // The peer's close-notify may come out of bytes already read ahead while
    // the socket's last read said EAGAIN: the close wins over the errno.
    if (error == EAGAIN && err != SSL_ERROR_ZERO_RETURN) return CONN_TIMEOUT;
    break;
  }
  int error = errno;
  if (err == SSL_ERROR_ZERO_RETURN) {
    ssl_close(conn);
    return CONN_FAIL;
  }
  if (err == SSL_ERROR_SYSCALL || ssl_is_unexpected_eof(err)) return close_on_read_error(conn, error);
  if (err == SSL_ERROR_SSL && (error == EPIPE || error == EAGAIN || error == ECONNRESET || error == EINTR))
    return close_on_read_error(conn, error);
  ERR_print_errors_cb(ssl_io_exception_cb, conn);
  return close_on_read_error(conn, error);
}

int ssl_read_nonblock(connection_t* conn, char* buf, int len) { return ssl_read(conn, buf, len, kNonblockReadMs); }

int ssl_write(connection_t* conn, char* buf, int len) {
  // A connection whose handshake has not begun is written to only after a read.
  if (conn == nullptr || !conn->is_init || !halverin::conn_has_socket(conn)) return CONN_FAIL;
  SslCall call(conn);
  if (call.ssl() == nullptr) return CONN_FAIL;
  if (!ensure_handshake(conn, call)) return CONN_FAIL;
  if (len <= 0) return 0;
  SSL* ssl = call.ssl();
  int fd = call.fd();
  // A write that has to read (a renegotiation) waits no longer than a read of the
  // connection's own timeout; its own sends wait as the socket does.
  ssl_set_deadline(ssl, conn->socket_timeout > 0 ? ssl_deadline_in(conn->socket_timeout) : SSL_NO_LIMIT);
  int err = SSL_ERROR_NONE;
  for (int attempt = 0; attempt < kWriteAttempts; attempt++) {
    if (attempt > 0) {
      int w = err == SSL_ERROR_WANT_READ ? ssl_wait_readable(fd, conn->socket_timeout)
                                         : poll_write(fd, conn->socket_timeout);
      if (w == 0) return CONN_TIMEOUT;
      if (w < 0) {
        if (errno == EINTR) continue;
        return close_on_read_error(conn, errno);
      }
    }
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(ssl, buf, len);
    if (n > 0) return n;
    err = SSL_get_error(ssl, n);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
    // A blocking socket returns EAGAIN only when its send timeout ran out.
    if (conn->is_recv_timeout && errno == EAGAIN) return CONN_TIMEOUT;
  }
  int error = errno;
  bool explained = err == SSL_ERROR_SYSCALL ||
                   (err == SSL_ERROR_SSL && (error == EPIPE || error == EAGAIN || error == ECONNRESET ||
                                             error == EINTR));
  if (!explained) {
    errno = error;
    ERR_print_errors_cb(ssl_io_exception_cb, conn);
  }
  return close_on_write_error(conn, error);
}

int ssl_close(connection_t* conn) {
  if (conn == nullptr) return 0;
  ssl_conn_close(conn);
  conn_close(conn);
  return 0;
}

int ssl_read_client_certificate(connection_t* conn, char* buffer, int length) {
  if (conn == nullptr || !halverin::conn_has_socket(conn)) return -1;
  SslCall call(conn);
  if (!ensure_handshake(conn, call)) return -1;
  SSL* ssl = call.ssl();
  if (ssl == nullptr) return -1;
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return -1;
  int result = -1;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio != nullptr) {
    PEM_write_bio_X509(bio, cert);
    int n = (int)BIO_ctrl_pending(bio);
    result = n <= length ? BIO_read(bio, buffer, n) : n;
    BIO_free(bio);
  }
  X509_free(cert);
  return result;
}

int ssl_get_string(connection_t* conn, char* name, char* buffer, int length) {
  if (conn == nullptr || !halverin::conn_has_socket(conn) || name == nullptr) return -1;
  if (strcmp(name, "negotiated-protocol") != 0) return -1;
  SslCall call(conn);
  return call.ssl() != nullptr ? quendo_ssl_npn_get_protocol(conn, buffer, length) : -1;
  return -1;
}

// ---------------------------------------------------------------- client contexts

// The next-protocol copy of a client context lives exactly as long as the
// context: OpenSSL frees it through the index's free callback.
void free_protocols(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { free(ptr); }

pthread_once_t g_client_index_once = PTHREAD_ONCE_INIT;
int g_client_protos_index = -1;

void make_client_index() {
  g_client_protos_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_protocols);
}

SSL_CTX* new_client_context(char* protos) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    free(protos);
    return nullptr;
  }
  pthread_once(&g_client_index_once, make_client_index);
  if (protos != nullptr && (g_client_protos_index < 0 || !SSL_CTX_set_ex_data(ctx, g_client_protos_index, protos))) {
    free(protos);
    protos = nullptr;
  }
  ssl_tune_context(ctx);
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (protos != nullptr) quendo_ssl_npn_register_client(ctx, protos);
  return ctx;
}

// The server must present a certificate for the name the client asked for;
// an address literal is matched against the certificate's addresses.
void expect_server_name(SSL* ssl, const char* name) {
  unsigned char addr[16];
  if (inet_pton(AF_INET, name, addr) == 1 || inet_pton(AF_INET6, name, addr) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name);
  } else {
    SSL_set1_host(ssl, name);
  }
}

// ---------------------------------------------------------------- process set-up

pthread_once_t g_locks_once = PTHREAD_ONCE_INIT;

void ssl_init_locks() {
  int n = CRYPTO_num_locks();
  pthread_mutex_t* locks = static_cast<pthread_mutex_t*>(calloc((size_t)n, sizeof(pthread_mutex_t)));
  if (locks == nullptr) return;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  for (int i = 0; i < n; i++) pthread_mutex_init(&locks[i], &attr);
  pthread_mutexattr_destroy(&attr);
  g_crypto_num_locks = n;
  __atomic_store_n(&g_crypto_locks, locks, __ATOMIC_RELEASE);
  CRYPTO_set_id_callback(ssl_thread_id);
  CRYPTO_set_locking_callback(ssl_thread_lock);
  CRYPTO_set_dynlock_create_callback(ssl_create_dynlock);
  CRYPTO_set_dynlock_lock_callback(ssl_lock_dynlock);
  CRYPTO_set_dynlock_destroy_callback(ssl_destroy_dynlock);
}

ssl_config_t* as_config(jlong handle) { return reinterpret_cast<ssl_config_t*>(handle); }

}  // namespace

extern "C" {

connection_ops_t ssl_ops = {
    ssl_init, ssl_read, ssl_read_nonblock, ssl_write, nullptr, ssl_close, ssl_read_client_certificate, ssl_get_string,
};

pthread_mutex_t* g_crypto_locks = nullptr;
int g_crypto_num_locks = 0;

unsigned long ssl_thread_id(void) { return (unsigned long)pthread_self(); }

void ssl_thread_lock(int mode, int n, const char*, int) {
  pthread_mutex_t* locks = __atomic_load_n(&g_crypto_locks, __ATOMIC_ACQUIRE);
  if (locks == nullptr || n < 0 || n >= g_crypto_num_locks) return;
  if (mode & CRYPTO_LOCK) {
    pthread_mutex_lock(&locks[n]);
  } else {
    pthread_mutex_unlock(&locks[n]);
  }
}

CRYPTO_dynlock_value* ssl_create_dynlock(const char*, int) {
  pthread_mutex_t* m = static_cast<pthread_mutex_t*>(calloc(1, sizeof(pthread_mutex_t)));
  if (m != nullptr) pthread_mutex_init(m, nullptr);
  return reinterpret_cast<CRYPTO_dynlock_value*>(m);
}

void ssl_lock_dynlock(int mode, CRYPTO_dynlock_value* lock, const char*, int) {
  if (lock == nullptr) return;
  pthread_mutex_t* m = reinterpret_cast<pthread_mutex_t*>(lock);
  if (mode & CRYPTO_LOCK) {
    pthread_mutex_lock(m);
  } else {
    pthread_mutex_unlock(m);
  }
}

void ssl_destroy_dynlock(CRYPTO_dynlock_value* lock, const char*, int) {
  if (lock != nullptr) free(lock);
}

// ---------------------------------------------------------------- configuration natives

JNIEXPORT jlong JNICALL Java_com_quendo_vfs_OpenSSLFactory_initConfig(
    JNIEnv* env, jclass, jstring jCertificateFile, jstring jKeyFile, jstring jPassword, jstring jCertificateChainFile,
    jstring jCaCertificatePath, jstring jCaCertificateFile, jstring jCaRevocationPath, jstring jCaRevocationFile,
    jstring jCipherSuite, jboolean jIsHonorCipherOrder, jboolean jIsCompression, jint protocol,
    jboolean uncleanShutdown) {
  char certificate_file[kTextRoom] = "";
  char key_file[kTextRoom] = "";
  char password[kTextRoom] = "";
  if (jCertificateFile != nullptr && !get_utf(env, jCertificateFile, certificate_file)) {
    halverin_throw_exception(env, kConfigException, "<openssl> requires a certificate-file attribute");
    return 0;
  }
  if (jKeyFile != nullptr && !get_utf(env, jKeyFile, key_file)) {
    halverin_throw_exception(env, kConfigException, "<openssl> requires a certificate-key-file attribute");
    return 0;
  }
  if (jPassword != nullptr && !get_utf(env, jPassword, password)) {
    halverin_throw_exception(env, kConfigException, "<openssl> requires a password attribute");
    return 0;
  }
  ssl_config_t* config = static_cast<ssl_config_t*>(qel_malloc((int)sizeof(ssl_config_t)));
  if (config == nullptr) {
    halverin_throw_exception(env, kConfigException, "<openssl> cannot allocate its configuration");
    return 0;
  }
  memset(config, 0, sizeof(*config));
  pthread_mutex_init(&config->ssl_lock, nullptr);
  config->jni_env = env;
  if (certificate_file[0]) config->certificate_file = q_strdup(certificate_file);
  if (key_file[0]) config->key_file = q_strdup(key_file);
  if (password[0]) config->password = q_strdup(password);
  config->alg_flags = protocol;
  config->certificate_chain_file = strdup_utf(env, jCertificateChainFile);
  config->ca_certificate_path = strdup_utf(env, jCaCertificatePath);
  config->ca_certificate_file = strdup_utf(env, jCaCertificateFile);
  config->ca_revocation_path = strdup_utf(env, jCaRevocationPath);
  config->ca_revocation_file = strdup_utf(env, jCaRevocationFile);
  config->cipher_suite = strdup_utf(env, jCipherSuite);
  config->is_honor_cipher_order = jIsHonorCipherOrder ? 1 : 0;
  config->is_compression = jIsCompression ? 1 : 0;
  config->unclean_shutdown = uncleanShutdown ? 1 : 0;
  return reinterpret_cast<jlong>(config);
}

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_setVerify(JNIEnv* env, jclass, jlong p_config,
                                                                   jstring jVerifyClient, jint jVerifyDepth) {
  ssl_config_t* config = as_config(p_config);
  if (config == nullptr) return;
  if (jVerifyClient != nullptr) {
    halverin::ScopedUtfChars word(env, jVerifyClient);
    if (!word) {
      halverin_throw_exception(env, kIllegalState, "verify-client attribute is unavailable");
      return;
    }
    static constexpr struct {
      const char* word;
      int level;
    } kLevels[] = {
        {"optional_no_ca", Q_VERIFY_OPTIONAL_NO_CA},
        {"optional-no-ca", Q_VERIFY_OPTIONAL_NO_CA},
        {"optional", Q_VERIFY_OPTIONAL},
        {"require", Q_VERIFY_REQUIRE},
    };
    for (const auto& entry : kLevels) {
      if (strcmp(word.c_str(), entry.word) == 0) config->verify_client = entry.level;
    }
  }
  config->verify_depth = jVerifyDepth;
}

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_setSessionCache(JNIEnv*, jclass, jlong p_config,
                                                                         jboolean enable, jint timeout) {
  ssl_config_t* config = as_config(p_config);
  if (config == nullptr) return;
  config->session_cache_timeout = timeout;
  config->enable_session_cache = enable ? 1 : 0;
}

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_setEngine(JNIEnv* env, jclass, jlong p_config,
                                                                   jstring jEngine, jstring jEngineCommands,
                                                                   jstring jEngineKey) {
  ssl_config_t* config = as_config(p_config);
  if (config == nullptr) return;
  config->engine = strdup_utf(env, jEngine);
  config->engine_commands = strdup_utf(env, jEngineCommands);
  config->engine_key = strdup_utf(env, jEngineKey);
}

JNIEXPORT jboolean JNICALL Java_com_quendo_vfs_OpenSSLFactory_setNextProtocols(JNIEnv* env, jclass, jlong p_config,
                                                                              jstring j_protos) {
  ssl_config_t* config = as_config(p_config);
  if (config == nullptr || j_protos == nullptr) return JNI_FALSE;
  config->next_protos = strdup_utf(env, j_protos);
  return JNI_TRUE;
}

// ---------------------------------------------------------------- lifecycle and binding

JNIEXPORT jboolean JNICALL Java_com_quendo_vfs_OpenSSLFactory_initSystemNative(JNIEnv*, jclass) {
  SSL_load_error_strings();
  SSL_library_init();
  ENGINE_load_builtin_engines();
  ENGINE_register_all_complete();
  pthread_once(&g_locks_once, ssl_init_locks);
  return JNI_TRUE;
}

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_closeSystemNative(JNIEnv*, jclass) { ENGINE_cleanup(); }

JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_nativeInit(JNIEnv* env, jclass, jlong p_ss,
                                                                    jlong p_config) {
  server_socket_t* ss = reinterpret_cast<server_socket_t*>(p_ss);
  ssl_config_t* config = as_config(p_config);
  if (ss == nullptr) {
    halverin_throw_exception(env, kIllegalState, "server socket must have valid values.");
    return;
  }
  if (config == nullptr) {
    halverin_throw_exception(env, kIllegalState, "config must have valid values.");
    return;
  }
  ss->ssl_config = config;
  ss->tcp_cork = 0;
  if (ss->context != nullptr) return;
  ENGINE* engine = ssl_engine_init(env, config);
  ss->engine = engine;
  ss->context = ssl_create_context(env, config, engine);
}

JNIEXPORT jlong JNICALL Java_com_quendo_vfs_OpenSSLFactory_open(JNIEnv* env, jclass, jlong p_conn, jlong p_config) {
  connection_t* conn = reinterpret_cast<connection_t*>(p_conn);
  ssl_config_t* config = as_config(p_config);
  if (conn == nullptr || config == nullptr) return 0;
  server_socket_t* ss = conn->ss;
  if (ss == nullptr) return 0;
  if (conn->ssl_context == nullptr) {
    conn->ssl_context = ss->context != nullptr
                            ? ss->context
                            : ssl_create_context(env, config, static_cast<ENGINE*>(ss->engine));
  }
  conn->ssl_lock = &config->ssl_lock;
  // The object is made here, before any call can be inside it, so that a
  // close from another thread always finds it in the record. Without one the
  // first read reports why.
  if (conn->ssl_context != nullptr && conn->ssl_sock == nullptr && !conn->is_init &&
      halverin::conn_has_socket(conn))
    ssl_prepare_server(conn, static_cast<SSL_CTX*>(conn->ssl_context));
  conn->ops = &ssl_ops;
  return p_conn;
}

JNIEXPORT jlong JNICALL Java_com_quendo_vfs_OpenSSLClientFactory_openClient(JNIEnv* env, jclass, jlong p_conn,
                                                                           jstring j_server_name,
                                                                           jstring j_next_protos) {
  connection_t* conn = reinterpret_cast<connection_t*>(p_conn);
  if (conn == nullptr || !halverin::conn_has_socket(conn)) return 0;
  char server_name[kServerNameRoom] = "";
  if (j_server_name != nullptr) halverin::copy_utf_cut(env, j_server_name, server_name);
  SSL_CTX* ctx = new_client_context(strdup_utf(env, j_next_protos));
  if (ctx == nullptr) return 0;
  SSL* ssl = SSL_new(ctx);
  // The connection object holds its own reference: the context goes with it.
  SSL_CTX_free(ctx);
  if (ssl == nullptr) return 0;
  if (server_name[0]) {
    SSL_set_tlsext_host_name(ssl, server_name);
    expect_server_name(ssl, server_name);
  }
  int fd = conn->fd;
  if (!ssl_attach_socket(ssl, fd)) {
    SSL_free(ssl);
    return 0;
  }
  SSL_set_ex_data(ssl, 0, conn);
  SSL_set_connect_state(ssl);
  // In the record before the handshake: a close from another thread then
  // wakes the handshake and leaves the object to it.
  int was_init = conn->is_init;
  conn->is_init = 1;
  conn->is_client = 1;
  __atomic_store_n(&conn->ops, &ssl_ops, __ATOMIC_RELEASE);
  bool ok = false;
  if (ssl_conn_attach(conn, ssl, fd)) {
    SslCall call(conn);
    if (call.ssl() != nullptr) {
      if (!conn->is_recv_timeout) halverin::set_nonblocking(fd, true);
      int ssl_error = SSL_ERROR_NONE;
      // Only a completed handshake counts: 0 means the server ended it.
      ok = ssl_drive_handshake(call.ssl(), fd, ssl_handshake_budget(conn), &ssl_error) > 0 &&
           halverin::conn_has_socket(conn);
      if (ok) {
        ssl_record_cipher(conn, call.ssl());
      } else {
        ERR_clear_error();
        if (!conn->is_recv_timeout) halverin::set_nonblocking(fd, false);
        ssl_conn_detach(conn, call.ssl());
      }
    }
  }
  if (!ok) {
    // The connection stays as it was, plain, unless another thread closed it.
    conn->is_init = was_init;
    conn->is_client = 0;
    __atomic_store_n(&conn->ops, &std_ops, __ATOMIC_RELEASE);
    return 0;
  }
  conn->ops = &ssl_ops;
  return p_conn;
}

}  // extern "C"
