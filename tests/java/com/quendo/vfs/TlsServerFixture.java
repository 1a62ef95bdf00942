// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;

/**
 * What a class of tests against our TLS server shares: one server configuration with the test
 * certificate, and a pool for the peers and the threads that drive our side.
 */
abstract class TlsServerFixture {
  static long config;
  static ExecutorService pool;

  @BeforeAll
  static void openServerFixture() throws Exception {
    config = TlsPeers.serverConfig();
    pool = Executors.newCachedThreadPool();
  }

  @AfterAll
  static void closeServerFixture() {
    pool.shutdownNow();
  }
}
