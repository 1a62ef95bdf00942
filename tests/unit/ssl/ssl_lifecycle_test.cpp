// SPDX-License-Identifier: Apache-2.0
// Process-wide set-up of the TLS library, and the memory a long run of
// connections leaves behind.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "jvm.h"
#include "tls_fixture.h"

extern "C" {
JNIEXPORT jboolean JNICALL Java_com_quendo_vfs_OpenSSLFactory_initSystemNative(JNIEnv*, jclass);
JNIEXPORT void JNICALL Java_com_quendo_vfs_OpenSSLFactory_closeSystemNative(JNIEnv*, jclass);
JNIEXPORT jlong JNICALL Java_com_quendo_vfs_OpenSSLClientFactory_openClient(JNIEnv*, jclass, jlong, jstring, jstring);
}

using halverin_test::env;

namespace {

// Probes from a second thread, because a trylock by the thread that holds a recursive mutex would
// succeed. A lock the probe does get is released by that same thread, so the mutex is left as it
// was found.
bool locked_elsewhere(pthread_mutex_t* m) {
  bool busy = false;
  std::thread t([&] {
    busy = pthread_mutex_trylock(m) != 0;
    if (!busy) pthread_mutex_unlock(m);
  });
  t.join();
  return busy;
}

// The second field of statm counts resident pages, so it is scaled by the page size: 500 pages of
// 4096 bytes give 2000 KB. A failed open or parse yields 0.
long resident_kb() {
  FILE* f = fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

TEST(SslLifecycle, LockTableIsMadeOnceAndBoundsItsIndex) {
  tls_test::pki("root.pem");  // the fixture has initialised the library once
  pthread_mutex_t* table = g_crypto_locks;
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(g_crypto_num_locks, CRYPTO_num_locks());
  // A repeated initialisation must succeed and keep the same table, since replacing it would drop
  // locks that may be held.
  EXPECT_TRUE(Java_com_quendo_vfs_OpenSSLFactory_initSystemNative(env(), nullptr));
  EXPECT_EQ(g_crypto_locks, table);

  ssl_thread_lock(CRYPTO_LOCK, 0, __FILE__, __LINE__);
  EXPECT_TRUE(locked_elsewhere(&table[0]));
  // A mode without the CRYPTO_LOCK bit releases the lock, so 0 is the unlock call.
  ssl_thread_lock(0, 0, __FILE__, __LINE__);
  EXPECT_FALSE(locked_elsewhere(&table[0]));
  // Out-of-range numbers touch nothing.
  ssl_thread_lock(CRYPTO_LOCK, g_crypto_num_locks, __FILE__, __LINE__);
  ssl_thread_lock(CRYPTO_LOCK, -1, __FILE__, __LINE__);
  EXPECT_FALSE(locked_elsewhere(&table[0]));

  CRYPTO_dynlock_value* d = ssl_create_dynlock(__FILE__, __LINE__);
  ASSERT_NE(d, nullptr);
  // The cast holds only while the mutex is the first member of the dynlock structure.
  pthread_mutex_t* m = reinterpret_cast<pthread_mutex_t*>(d);
  ssl_lock_dynlock(CRYPTO_LOCK, d, __FILE__, __LINE__);
  EXPECT_TRUE(locked_elsewhere(m));
  ssl_lock_dynlock(0, d, __FILE__, __LINE__);
  EXPECT_FALSE(locked_elsewhere(m));
  ssl_lock_dynlock(CRYPTO_LOCK, nullptr, __FILE__, __LINE__);
  ssl_destroy_dynlock(d, __FILE__, __LINE__);
  ssl_destroy_dynlock(nullptr, __FILE__, __LINE__);

  EXPECT_EQ(ssl_thread_id(), (unsigned long)pthread_self());
  unsigned long other = 0;
  // The main thread is still running here, so the new thread cannot have been given its pthread
  // id.
  std::thread t([&] { other = ssl_thread_id(); });
  t.join();
  EXPECT_NE(other, ssl_thread_id());
  Java_com_quendo_vfs_OpenSSLFactory_closeSystemNative(env(), nullptr);
  EXPECT_EQ(g_crypto_locks, table);
}

// Client and server connections release their OpenSSL objects, the client's
// own context and its protocol list at close: a long run does not grow the
// process once OpenSSL's caches are warm.
TEST(SslLifecycle, ConnectionsLeaveNothingBehind) {
  setenv("SSL_CERT_FILE", tls_test::pki("root.pem").c_str(), 1);
  tls_test::ConfigArgs a;
  std::string cert = tls_test::pki("server-ec.pem"), key = tls_test::pki("server-ec.key");
  std::string chain = tls_test::pki("inter.pem");
  a.cert = cert.c_str();
  a.key = key.c_str();
  a.chain = chain.c_str();
  ssl_config_t* config = tls_test::make_config(a);
  // Protocol lists are length-prefixed: the byte 8, then the eight characters of "http/1.1". The
  // hex escape ends at 'h', which is no hex digit.
  config->next_protos = strdup("\x08http/1.1");
  tls_test::Listener l(config);
  const int warm = 300;
  const int rounds = HALVERIN_SANITIZE_BUILD ? 200 : 1500;
  std::atomic<int> served{0};
  // Serves the rounds one at a time on a single reused Conn. If the client loop stops early,
  // accept times out after 10 seconds and the thread ends, so the join below returns.
  std::thread server([&] {
    tls_test::Conn conn;
    for (int i = 0; i < warm + rounds; i++) {
      if (!l.accept(conn.c, 10000)) break;
      char buf[8];
      // A JNIEnv belongs to one thread, so the server side needs its own.
      conn->jni_env = env();
      if (conn->ops->read(conn.c, buf, sizeof(buf), 10000) == 1) served++;
      conn->ops->close(conn.c);
    }
  });
  long before = 0;
  int opened = 0;
  jstring name = tls_test::jstr("localhost");
  jstring protos = tls_test::jstr("\x08http/1.1");
  for (int i = 0; i < warm + rounds; i++) {
    // The baseline is taken after 300 connections, so what the warm-up allocates does not count as
    // growth.
    if (i == warm) before = resident_kb();
    tls_test::Conn conn;
    if (!tls_test::connect_to(conn.c, l.port())) break;
    conn->jni_env = env();
    jlong h = Java_com_quendo_vfs_OpenSSLClientFactory_openClient(env(), nullptr, reinterpret_cast<jlong>(conn.c),
                                                                  name, protos);
    if (h == 0) break;
    opened++;
    char x[] = "x";
    conn->ops->write(conn.c, x, 1);
    conn->ops->close(conn.c);
  }
  // Joining first lets the server close its last connection before memory is measured again.
  server.join();
  EXPECT_EQ(opened, warm + rounds);
  EXPECT_EQ(served.load(), warm + rounds);
  long growth = resident_kb() - before;
  // A leaked connection object alone would be several KB per round.
  if (!HALVERIN_SANITIZE_BUILD) {
    // Over 1500 rounds, 4096 KB allows about 2.7 KB per connection.
    EXPECT_LT(growth, 4096) << "KB after " << rounds << " connections";
  }
}
