// SPDX-License-Identifier: Apache-2.0
// TLS for connections on an io_uring ring: OpenSSL works between two memory
// BIOs, the one the ring's received ciphertext is written into and the one
// whose bytes the caller hands to the ring to send. OpenSSL never touches the
// socket, so every record it reads or writes costs no system call.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdio.h>

#include <new>

#include "com_quendo_vfs_RingTlsJni.h"
#include "halverin_os.h"

namespace {

constexpr jint kClosed = com_quendo_vfs_RingTlsJni_CLOSED;
constexpr jint kFailed = com_quendo_vfs_RingTlsJni_FAILED;

struct ring_tls_t {
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // what the peer sent; OpenSSL reads it
  BIO* out = nullptr;  // what OpenSSL wrote for the peer
  bool failed = false;
  bool closed = false;
};

ring_tls_t* as_tls(jlong h) { return reinterpret_cast<ring_tls_t*>(h); }

// Plaintext bytes go through the stack: one TLS record's worth at a time.
constexpr int kChunk = 16384;

// Runs the handshake while it is unfinished; true once data can move (or the
// handshake waits for more input), false when it failed.
bool advance(ring_tls_t* t) {
  if (SSL_is_init_finished(t->ssl)) return true;
  ERR_clear_error();
  int rc = SSL_do_handshake(t->ssl);
  if (rc == 1) return true;
  int err = SSL_get_error(t->ssl, rc);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
  t->failed = true;
  return false;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_quendo_vfs_RingTlsJni_newNative(JNIEnv*, jclass, jlong p_ss) {
  auto* ss = reinterpret_cast<server_socket_t*>(p_ss);
  if (ss == nullptr || ss->context == nullptr) return 0;
  ring_tls_t* t = new (std::nothrow) ring_tls_t;
  if (t == nullptr) return 0;
  t->ssl = SSL_new(static_cast<SSL_CTX*>(ss->context));
  t->in = BIO_new(BIO_s_mem());
  t->out = BIO_new(BIO_s_mem());
  if (t->ssl == nullptr || t->in == nullptr || t->out == nullptr) {
    BIO_free(t->in);
    BIO_free(t->out);
    SSL_free(t->ssl);
    delete t;
    return 0;
  }
  // An empty input BIO says "retry", not "end of stream": more comes with the next receive.
  BIO_set_mem_eof_return(t->in, -1);
  BIO_set_mem_eof_return(t->out, -1);
  SSL_set_bio(t->ssl, t->in, t->out);
  SSL_set_accept_state(t->ssl);
  return reinterpret_cast<jlong>(t);
}

JNIEXPORT jint JNICALL Java_com_quendo_vfs_RingTlsJni_inputNative(JNIEnv* env, jclass, jlong p_tls, jbyteArray in,
                                                                   jint off, jint len, jbyteArray plain,
                                                                   jint plain_off, jint cap) {
  ring_tls_t* t = as_tls(p_tls);
  if (t == nullptr || t->failed) return kFailed;
  if (t->closed) return kClosed;
  if (in == nullptr || plain == nullptr || off < 0 || len < 0 || off > env->GetArrayLength(in) - len ||
      plain_off < 0 || cap < 0 || plain_off > env->GetArrayLength(plain) - cap) {
    return kFailed;
  }
  jbyte chunk[kChunk];
  for (jint done = 0; done < len;) {
    jint n = len - done < kChunk ? len - done : kChunk;
    env->GetByteArrayRegion(in, off + done, n, chunk);
    if (BIO_write(t->in, chunk, n) != n) {
      t->failed = true;
      return kFailed;
    }
    done += n;
  }
  if (!advance(t)) return kFailed;
  if (!SSL_is_init_finished(t->ssl)) return 0;
  jint got = 0;
  while (got < cap) {
    int want = cap - got < kChunk ? cap - got : kChunk;
    ERR_clear_error();
    int n = SSL_read(t->ssl, chunk, want);
    if (n > 0) {
      env->SetByteArrayRegion(plain, plain_off + got, n, chunk);
      got += n;
      continue;
    }
    switch (SSL_get_error(t->ssl, n)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return got;
      case SSL_ERROR_ZERO_RETURN:
        t->closed = true;
        return got > 0 ? got : kClosed;
      default:
        t->failed = true;
        return got > 0 ? got : kFailed;
    }
  }
  return got;
}

JNIEXPORT jint JNICALL Java_com_quendo_vfs_RingTlsJni_writeNative(JNIEnv* env, jclass, jlong p_tls,
                                                                   jbyteArray plain, jint off, jint len) {
  ring_tls_t* t = as_tls(p_tls);
  if (t == nullptr || t->failed || !SSL_is_init_finished(t->ssl)) return kFailed;
  if (plain == nullptr || off < 0 || len < 0 || off > env->GetArrayLength(plain) - len) return kFailed;
  jbyte chunk[kChunk];
  for (jint done = 0; done < len;) {
    jint n = len - done < kChunk ? len - done : kChunk;
    env->GetByteArrayRegion(plain, off + done, n, chunk);
    ERR_clear_error();
    // A memory BIO takes everything: a write is whole or fails.
    if (SSL_write(t->ssl, chunk, n) != n) {
      t->failed = true;
      return kFailed;
    }
    done += n;
  }
  return len;
}

JNIEXPORT jint JNICALL Java_com_quendo_vfs_RingTlsJni_outputNative(JNIEnv* env, jclass, jlong p_tls, jbyteArray out,
                                                                    jint off, jint cap) {
  ring_tls_t* t = as_tls(p_tls);
  if (t == nullptr || out == nullptr || off < 0 || cap < 0 || off > env->GetArrayLength(out) - cap) return 0;
  char* data = nullptr;
  long have = BIO_get_mem_data(t->out, &data);
  if (have <= 0) return 0;
  jint n = have < cap ? static_cast<jint>(have) : cap;
  env->SetByteArrayRegion(out, off, n, reinterpret_cast<const jbyte*>(data));
  // Consumes what was copied: a read of the same count from the memory BIO.
  jbyte sink[kChunk];
  for (jint left = n; left > 0;) {
    int step = left < kChunk ? left : kChunk;
    if (BIO_read(t->out, sink, step) != step) break;
    left -= step;
  }
  return n;
}

JNIEXPORT jboolean JNICALL Java_com_quendo_vfs_RingTlsJni_establishedNative(JNIEnv*, jclass, jlong p_tls) {
  ring_tls_t* t = as_tls(p_tls);
  return t != nullptr && SSL_is_init_finished(t->ssl) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_quendo_vfs_RingTlsJni_shutdownNative(JNIEnv*, jclass, jlong p_tls) {
  ring_tls_t* t = as_tls(p_tls);
  // A close_notify only ends a finished handshake.
  if (t == nullptr || t->failed || !SSL_is_init_finished(t->ssl)) return kFailed;
  ERR_clear_error();
  return SSL_shutdown(t->ssl) >= 0 ? 0 : kFailed;
}

JNIEXPORT jstring JNICALL Java_com_quendo_vfs_RingTlsJni_summaryNative(JNIEnv* env, jclass, jlong p_tls) {
  ring_tls_t* t = as_tls(p_tls);
  if (t == nullptr) return nullptr;
  // As the epoll loops log it: version, cipher, key bits, negotiated protocol.
  const SSL_CIPHER* c = SSL_get_current_cipher(t->ssl);
  int bits = 0;
  if (c != nullptr) SSL_CIPHER_get_bits(c, &bits);
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(t->ssl, &alpn, &alpn_len);
  char line[256];
  if (alpn_len == 0) {
    snprintf(line, sizeof(line), "%s %s (%d bits) alpn=none", SSL_get_version(t->ssl),
             c ? SSL_CIPHER_get_name(c) : "unknown", bits);
  } else {
    snprintf(line, sizeof(line), "%s %s (%d bits) alpn=%.*s", SSL_get_version(t->ssl),
             c ? SSL_CIPHER_get_name(c) : "unknown", bits, static_cast<int>(alpn_len), alpn);
  }
  return env->NewStringUTF(line);
}

JNIEXPORT void JNICALL Java_com_quendo_vfs_RingTlsJni_freeNative(JNIEnv*, jclass, jlong p_tls) {
  ring_tls_t* t = as_tls(p_tls);
  if (t == nullptr) return;
  SSL_free(t->ssl);  // frees both BIOs with it
  delete t;
}

}  // extern "C"
