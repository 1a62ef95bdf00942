// SPDX-License-Identifier: Apache-2.0
// The TLS library's process-wide set-up and tear-down, and the binding of a
// configuration and its context to a listening socket (or to several, sharing
// one context).
//
// The engine calls are deprecated in OpenSSL 3 but still present; this unit
// keeps using them, so their warnings are silenced here.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <jni.h>
#include <openssl/engine.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include "com_quendo_vfs_OpenSSLFactory.h"
#include "halverin_ssl.h"

namespace {

constexpr const char* kIllegalState = "java/lang/IllegalStateException";

pthread_once_t g_locks_once = PTHREAD_ONCE_INIT;

}  // namespace

extern "C" {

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
  ssl_config_t* config = reinterpret_cast<ssl_config_t*>(p_config);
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

// Listeners of one port and configuration (one per loop, bound with
// SO_REUSEPORT) take the context of the first: a context of their own would
// keep a session cache and ticket keys of its own, and a client's session
// would resume only when the kernel happened to hand it to the same listener.
JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_nativeInitShared(JNIEnv* env, jclass, jlong p_ss,
                                                                          jlong p_bound) {
  server_socket_t* ss = reinterpret_cast<server_socket_t*>(p_ss);
  const server_socket_t* bound = reinterpret_cast<const server_socket_t*>(p_bound);
  if (ss == nullptr) {
    halverin_throw_exception(env, kIllegalState, "server socket must have valid values.");
    return;
  }
  if (bound == nullptr || bound->context == nullptr || bound->ssl_config == nullptr) {
    halverin_throw_exception(env, kIllegalState, "the listener to share must be bound to TLS.");
    return;
  }
  ss->ssl_config = bound->ssl_config;
  ss->tcp_cork = 0;
  if (ss->context != nullptr) return;
  ss->engine = bound->engine;
  ss->context = bound->context;
}

}  // extern "C"
