package com.quendo.demo;

/** A loop as its accepting side sees it: the place an accepted connection goes to. */
interface LoopOwner {
  /** Takes a connection this loop accepted, on the loop's own thread. */
  void adoptAccepted(RecordPool.Record rec, boolean secure);

  /**
   * Takes a connection another loop accepted: it is queued first and registered after, so the
   * loop finds it in the queue whenever the registration reports it.
   */
  void handOver(RecordPool.Record rec, boolean secure);
}
