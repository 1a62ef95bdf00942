// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

/** A loop as its accepting side sees it: the place an accepted connection goes to. */
interface LoopOwner {
  /**
   * Takes a connection this loop accepted, on the loop's own thread. With {@code dealLater} the
   * loop runs its TLS handshake and first requests, and then deals it to the loop whose turn it is.
   */
  void adoptAccepted(RecordPool.Record rec, boolean secure, boolean dealLater);

  /**
   * Takes a connection another loop accepted: it is queued first and registered after, so the
   * loop finds it in the queue whenever the registration reports it. An {@code established} one
   * has done its handshake, and has nothing buffered or half-read.
   */
  void handOver(RecordPool.Record rec, boolean secure, boolean established);
}
