// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import com.quendo.jni.SelectManagerJni;
import java.util.concurrent.Executor;

/** What every loop of one native transport shares. */
interface LoopContext {
  App app();

  Options options();

  SelectManagerJni select();

  /** Switches an accepted connection to TLS; false when the TLS library refused it. */
  boolean openTls(long conn);

  RecordPool spares(boolean secure);

  boolean sendfile();

  /** Threads for the work that can block long. */
  Executor workers();

  boolean running();

  /** The loop to own the next connection accepted from a shared listener: the loops in turn. */
  LoopOwner next();
}
