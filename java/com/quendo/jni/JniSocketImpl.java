// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import java.nio.ByteBuffer;

/**
 * Natives of one connection. Each socket object owns one native connection
 * record ({@link #nativeAllocate}), fills it by accepting or connecting, moves
 * data through it, closes it and accepts or connects into it again, and frees
 * it at the end. One thread at a time uses a record.
 *
 * <p>Transfers return the bytes moved or a negative result code: -1 failure,
 * end of stream or no socket; -2 interrupted; -3 peer reset or broken pipe;
 * -4 timeout.
 */
public class JniSocketImpl {
  static {
    NativeLoader.loadOs();
  }

  // Written by the native accept from the listener's cached field ids.
  boolean _isSecure;
  int _localPort;
  int _remotePort;

  // The result codes under the names the callers of this class know; IoResult is their table.

  /** A transfer failed, the stream ended, or the record holds no socket. */
  public static final int RESULT_FAIL = IoResult.FAIL;
  /** A TLS transfer was interrupted by a signal. */
  public static final int RESULT_INTERRUPTED = IoResult.INTERRUPTED;
  /** The peer reset the connection or the pipe broke. */
  public static final int RESULT_RESET = IoResult.RESET;
  /** The wait ran out of time, or a non-blocking call would have blocked. */
  public static final int RESULT_TIMEOUT = IoResult.TIMEOUT;

  // ---- reads and writes that never wait
  //
  // readNow and writeNow (and OpenSSLFactory's for TLS connections) return a count of bytes or
  // one of the codes below, RESULT_FAIL or RESULT_RESET. A count of 0 comes only from a request of
  // 0 bytes, and a count short of the request means the connection is drained for now. The two
  // wait codes name the direction the connection waits for, which for TLS need
  // not be the direction of the call: a read may have to write (a key update's answer) and a write
  // may have to read. Retry the same call once the descriptor is ready that way, for example after
  // parking it in a select manager.

  /** Nothing can move until the descriptor becomes readable. */
  public static final int NB_WANT_READ = IoResult.WANT_READ;
  /** Nothing can move until the descriptor becomes writable. */
  public static final int NB_WANT_WRITE = IoResult.WANT_WRITE;
  /** The peer closed its sending side: end of stream. */
  public static final int NB_EOF = IoResult.EOF;

  public JniSocketImpl() {}

  /** Whether the last accept reported a TLS connection. */
  public boolean secure() {
    return _isSecure;
  }

  /** Local port reported by the last accept. */
  public int localPort() {
    return _localPort;
  }

  /** Peer port reported by the last accept. */
  public int remotePort() {
    return _remotePort;
  }

  // ---- records, accept and connect

  public native long nativeAllocate();

  public native void nativeFree(long conn);

  /**
   * Blocks until a peer connects to the listener {@code ss}; fills the 16-byte
   * address arrays (IPv6 form, IPv4 as ::ffff:a.b.c.d) and the port fields.
   */
  public native boolean nativeAccept(long ss, long conn, byte[] localAddr, byte[] remoteAddr);

  public native int nativeAcceptInit(
      long conn, byte[] localAddr, byte[] remoteAddr, byte[] buf, int offset, int length);

  /** Connects to a numeric IPv4 or IPv6 address. */
  public native boolean nativeConnect(long conn, String host, int port);

  public native boolean nativeConnectUnix(long conn, String path);

  // ---- transfers

  /** The most one {@link #readNative} moves. */
  public static final int READ_CHUNK = 16384;

  /** Reads at most {@link #READ_CHUNK} bytes; a negative timeout means the connection's default. */
  public native int readNative(long conn, byte[] buf, int offset, int length, long timeoutMs);

  public native int writeNative(long conn, byte[] buf, int offset, int length);

  /**
   * Reads what a plain connection has, up to {@code length} bytes, without waiting: the count,
   * {@link #NB_WANT_READ} when nothing is there, {@link #NB_EOF}, {@link #RESULT_RESET} or {@link
   * #RESULT_FAIL} (also for a TLS connection, which OpenSSLFactory.readNow serves).
   */
  public static native int readNow(long conn, byte[] buf, int offset, int length);

  /**
   * Writes what fits of {@code length} bytes to a plain connection without waiting: the count
   * written (possibly short), {@link #NB_WANT_WRITE} when nothing fits, {@link #RESULT_RESET} or
   * {@link #RESULT_FAIL} (also for a TLS connection, which OpenSSLFactory.writeNow serves).
   */
  public static native int writeNow(long conn, byte[] buf, int offset, int length);

  /**
   * Like {@link #writeNow}, telling the kernel that more follows at once (a file sent with
   * {@link #sendfileNow}), so that the bytes leave with the next ones rather than as a small
   * segment of their own; the next write or sendfile without the hint pushes them out. Where the
   * system has no such hint it writes as {@link #writeNow} does.
   */
  public static native int writeMoreNow(long conn, byte[] buf, int offset, int length);

  /**
   * Accepts one connection that waits on the listener, without waiting: 1 when {@code conn} now
   * holds it (initialised and with its addresses reported as {@link #nativeAccept} does), 0 when
   * none waits, -2 when the process is out of descriptors or memory (the connection stays queued
   * and the listener open: pause accepting, then try again), -1 on another failure or a closed
   * listener. The connection's descriptor stays blocking,
   * so the waiting natives work on it as on any other; readNow and writeNow never wait on it.
   * The listener itself becomes non-blocking; {@link #nativeAccept} on it still waits for a peer.
   */
  public native int acceptNow(long ss, long conn, byte[] localAddr, byte[] remoteAddr);

  /** Writes two ranges as one stream, joining the end of the first with the start of the second. */
  public native int writeNative2(
      long conn, byte[] buf1, int off1, int len1, byte[] buf2, int off2, int len2);

  /** Writes from a direct byte buffer. */
  public native int writeNativeNio(long conn, ByteBuffer buffer, int offset, int length);

  /** A direct byte buffer of native memory that is never released. */
  public native ByteBuffer createByteBuffer(int length);

  /** Writes blocks of 8192 bytes of a mapped region; block i starts at blocks[i] (rounded down). */
  public native int writeMmapNative(
      long conn, long mmapAddress, long[] blocks, long mmapOffset, long mmapLength);

  /** Writes a head from {@code buf} and then a whole file with sendfile. */
  public native int writeSendfileNative(
      long conn, byte[] buf, int offset, int length, byte[] name, int nameLength, long fileLength);

  /**
   * Sends up to {@code count} bytes of the open file {@code fd}, from {@code offset}, on a plain
   * connection without waiting; the file's position is not moved, and the caller keeps and closes
   * the descriptor. The count sent (possibly short: the socket filled up, or the file ended), 0
   * when the file holds nothing at {@code offset} (or {@code count} is 0), {@link #NB_WANT_WRITE}
   * when the socket takes nothing now, {@link #RESULT_RESET} or {@link #RESULT_FAIL} (also for a
   * TLS connection, a bad argument, or where the system has no sendfile).
   */
  public static native int sendfileNow(long conn, int fd, long offset, long count);

  /** Uncorks the connection: 1, or -1. */
  public native int flushNative(long conn);

  // ---- closing

  public native void nativeCloseWrite(long conn);

  public native int writeCloseNative(long conn, byte[] buf, int offset, int length);

  public native void nativeClose(long conn);

  /** Closes the descriptor only, leaving the TLS state alone. */
  public native void nativeCloseFd(long conn);

  /** True once the peer has closed (or there is no socket). */
  public native boolean nativeIsEof(long conn);

  // ---- connection state

  public native boolean isSecure(long conn);

  public native String getCipher(long conn);

  public native int getCipherBits(long conn);

  public native String getInfoString(long conn, String name);

  public native int getClientCertificate(long conn, byte[] buf, int offset, int length);

  public native int getNativeFd(long conn);
}
