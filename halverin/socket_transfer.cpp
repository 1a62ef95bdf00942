// SPDX-License-Identifier: Apache-2.0
// The data-transfer natives of JniSocketImpl and JniStream: reads and writes
// from Java arrays, the gathered, direct-buffer and mapped-region writes, the
// file transfer with corking, and the reads and writes that never wait. Every
// waiting transfer goes through the connection's operations table, so plain
// and TLS connections are served by the same code.
#include "halverin_os.h"  // first: platform.h decides what is compiled below

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "com_quendo_jni_IoResult.h"
#include "com_quendo_jni_JniSocketImpl.h"
#include "com_quendo_jni_JniStream.h"
#include "file_io.h"
#include "jni_util.h"
#include "os.h"
#include "socket_transfer.h"
#include "socket_util.h"

namespace {

constexpr int kChunk = 16384;     // read and write transfer chunk
static_assert(kChunk == com_quendo_jni_JniSocketImpl_READ_CHUNK, "the most one blocking read moves, shared with Java");
constexpr int kGather = 32768;    // two-range write gathering buffer
constexpr int kMmapBlock = 8192;  // mapped-region block

// The codes of the transfers that never wait, beside the operations' CONN_*.
constexpr int kWantRead = com_quendo_jni_IoResult_WANT_READ;
constexpr int kWantWrite = com_quendo_jni_IoResult_WANT_WRITE;
constexpr int kEndOfStream = com_quendo_jni_IoResult_EOF;

using halverin::as_conn;
using halverin::conn_has_socket;
using halverin::region_conn;

// Common preamble: handle, Java buffer and socket present.
connection_t* transfer_conn(jlong conn_fd, jobject buf) {
  connection_t* conn = as_conn(conn_fd);
  return conn != nullptr && buf != nullptr && conn_has_socket(conn) ? conn : nullptr;
}

bool array_region_ok(JNIEnv* env, jbyteArray buf, jint offset, jint length) {
  return halverin::region_ok(env->GetArrayLength(buf), offset, length);
}

// The result `n` of a read of at most `want` bytes into `chunk`, with the
// bytes copied to the Java array: never more than the chunk holds, whatever
// the operation claims.
int deliver(JNIEnv* env, jbyteArray buf, jint offset, const char* chunk, int n, int want) {
  if (n > want) n = want;
  if (n > 0) env->SetByteArrayRegion(buf, offset, n, reinterpret_cast<const jbyte*>(chunk));
  return n;
}

// Writes all of [p, p + len) through the operations, continuing partial
// writes; the count, or the first negative code. A write that moves nothing
// would never finish the request, so it counts as a failure.
int write_fully(connection_t* conn, char* p, int len) {
  int done = 0;
  while (done < len) {
    int r = conn->ops->write(conn, p + done, len - done);
    if (r < 0) return r;
    if (r == 0) return CONN_FAIL;
    done += r;
  }
  return done;
}

// The connection's own write, as the receiver of a Java array's bytes.
struct OpsWrite {
  connection_t* conn;
  int operator()(char* p, int n) const { return conn->ops->write(conn, p, n); }
};

// Writes [offset, offset + length) of a Java array through the chunk buffer;
// after a partial write the next chunk starts at the first unwritten byte.
// The count, or the first negative code (bytes written before it are not
// reported).
int write_array(JNIEnv* env, connection_t* conn, jbyteArray buf, jint offset, jint length) {
  char chunk[kChunk];
  halverin::ArrayMove m =
      halverin::move_array(env, buf, offset, length, chunk, kChunk, halverin::ShortPass::kResume, OpsWrite{conn});
  return m.code < 0 ? m.code : m.moved;
}

// Corking is set up per connection by std_init, and only where the system has it.
void tarsk_tcp_cork(connection_t* conn) {
  if (conn->tcp_cork && !conn->is_cork) {
    halverin::os_set_cork(conn->fd, true);
    conn->is_cork = 1;
  }
}

void tarsk_tcp_uncork(connection_t* conn) {
  if (conn->tcp_cork && conn->is_cork) {
    halverin::os_set_cork(conn->fd, false);
    conn->is_cork = 0;
  }
}

int write_mapped_block(connection_t* conn, char* block, int sublen) { return conn->ops->write(conn, block, sublen); }

// The file named by the Java bytes, opened for reading; -1 when the name is
// refused or the file cannot be opened.
int open_named_file(JNIEnv* env, jbyteArray name, jint length) {
  halverin::PathArg p;
  if (name == nullptr || !array_region_ok(env, name, 0, length) || !p.take(env, name, length)) return -1;
  return open(p.path, O_RDONLY | O_CLOEXEC);
}

}  // namespace

namespace halverin {

connection_t* region_conn(JNIEnv* env, jlong conn_fd, jbyteArray buf, jint offset, jint length) {
  connection_t* conn = transfer_conn(conn_fd, buf);
  return conn != nullptr && array_region_ok(env, buf, offset, length) ? conn : nullptr;
}

// What one call moves is bounded by the send buffer, never by the chunk.
jint send_now(JNIEnv* env, connection_t* conn, jbyteArray buf, jint offset, jint length, int flags) {
  char chunk[kChunk];
  ArrayMove m = move_array(env, buf, offset, length, chunk, kChunk, ShortPass::kStop, [conn, flags](char* p, int n) {
    ssize_t sent;
    do {
      sent = send(conn->fd, p, (size_t)n, MSG_DONTWAIT | flags | HALVERIN_SEND_FLAGS);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) return (int)sent;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWantWrite;
    return errno == EPIPE || errno == ECONNRESET ? (int)CONN_RESET : (int)CONN_FAIL;
  });
  return m.moved > 0 ? m.moved : m.code;
}

jint write_native(JNIEnv* env, jlong conn_fd, jbyteArray buf, jint offset, jint length) {
  connection_t* conn = region_conn(env, conn_fd, buf, offset, length);
  if (conn == nullptr) return CONN_FAIL;
  if (length == 0) return 0;
  return write_array(env, conn, buf, offset, length);
}

}  // namespace halverin

extern "C" {

// ---- reads and writes that wait

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_readNative(JNIEnv* env, jobject, jlong conn_fd,
                                                                     jbyteArray buf, jint offset, jint length,
                                                                     jlong timeout_ms) {
  connection_t* conn = region_conn(env, conn_fd, buf, offset, length);
  if (conn == nullptr) return CONN_FAIL;
  // An empty read is not an end of stream.
  if (length == 0) return 0;
  char chunk[kChunk];
  int want = length < kChunk ? length : kChunk;
  return deliver(env, buf, offset, chunk, conn->ops->read(conn, chunk, want, (int)timeout_ms), want);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniStream_readNonBlockNative(JNIEnv* env, jobject, jlong conn_fd,
                                                                         jbyteArray buf, jint offset,
                                                                         jint length) {
  connection_t* conn = region_conn(env, conn_fd, buf, offset, length);
  if (conn == nullptr) return CONN_FAIL;
  char chunk[kChunk];
  int want = length < kChunk ? length : kChunk;
  return deliver(env, buf, offset, chunk, conn->ops->read_nonblock(conn, chunk, want), want);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_writeNative(JNIEnv* env, jobject, jlong conn_fd,
                                                                      jbyteArray buf, jint offset, jint length) {
  return halverin::write_native(env, conn_fd, buf, offset, length);
}

// ---- reads and writes that never wait, for plain connections (the TLS
// library has its own pair)

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_readNow(JNIEnv* env, jclass, jlong conn_fd,
                                                                  jbyteArray buf, jint offset, jint length) {
  connection_t* conn = region_conn(env, conn_fd, buf, offset, length);
  if (conn == nullptr || halverin::conn_is_tls(conn)) return CONN_FAIL;
  if (length == 0) return 0;
  char chunk[kChunk];
  int total = 0;
  // Until the buffer is full or the socket is empty, so that a short count
  // tells the caller that the connection is drained, whatever the buffer's
  // size. What ends the stream after bytes moved is reported by the next call.
  while (total < length) {
    int want = length - total < kChunk ? length - total : kChunk;
    ssize_t n;
    do {
      n = recv(conn->fd, chunk, (size_t)want, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      total += deliver(env, buf, offset + total, chunk, (int)n, want);
      if (n < want) break;
      continue;
    }
    if (total > 0) break;
    if (n == 0) return kEndOfStream;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWantRead;
    return errno == ECONNRESET ? CONN_RESET : CONN_FAIL;
  }
  return total;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_writeNow(JNIEnv* env, jclass, jlong conn_fd,
                                                                   jbyteArray buf, jint offset, jint length) {
  connection_t* conn = region_conn(env, conn_fd, buf, offset, length);
  if (conn == nullptr || halverin::conn_is_tls(conn)) return CONN_FAIL;
  return halverin::send_now(env, conn, buf, offset, length, 0);
}

// ---- direct-buffer, gathered, mapped-region and file writes

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_writeNativeNio(JNIEnv* env, jobject, jlong conn_fd,
                                                                         jobject byte_buffer, jint offset,
                                                                         jint length) {
  connection_t* conn = transfer_conn(conn_fd, byte_buffer);
  if (conn == nullptr) return CONN_FAIL;
  char* base = static_cast<char*>(env->GetDirectBufferAddress(byte_buffer));
  jlong capacity = env->GetDirectBufferCapacity(byte_buffer);
  if (base == nullptr || offset < 0 || length < 0 || (jlong)offset + length > capacity) return CONN_FAIL;
  if (length == 0) return 0;
  return write_fully(conn, base + offset, length);
}

JNIEXPORT jobject JNICALL Java_com_quendo_jni_JniSocketImpl_createByteBuffer(JNIEnv* env, jobject, jint length) {
  if (length < 0) return nullptr;
  void* p = malloc(length > 0 ? (size_t)length : 1);
  if (p == nullptr) return nullptr;
  jobject b = env->NewDirectByteBuffer(p, length);
  if (b == nullptr) free(p);
  return b;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_writeNative2(JNIEnv* env, jobject, jlong conn_fd,
                                                                       jbyteArray buf1, jint off1, jint len1,
                                                                       jbyteArray buf2, jint off2, jint len2) {
  connection_t* conn = transfer_conn(conn_fd, buf1);
  if (conn == nullptr || buf2 == nullptr || !array_region_ok(env, buf1, off1, len1) ||
      !array_region_ok(env, buf2, off2, len2))
    return CONN_FAIL;
  char gather[kGather];
  int total = 0;
  // Full buffers of the first range while more than one buffer is left.
  halverin::ArrayMove head = halverin::move_array(env, buf1, off1, len1, gather, kGather, halverin::ShortPass::kResume,
                                                  OpsWrite{conn}, kGather);
  if (head.code < 0) return head.code;
  off1 += head.moved;
  len1 -= head.moved;
  total += head.moved;
  // The short tail of the first range and the start of the second leave in
  // one write, so a head and its body share a packet.
  int buffered = len1;
  env->GetByteArrayRegion(buf1, off1, len1, reinterpret_cast<jbyte*>(gather));
  if (buffered == 0 && len2 == 0) return total;
  do {
    int fill = len2 < kGather - buffered ? len2 : kGather - buffered;
    env->GetByteArrayRegion(buf2, off2, fill, reinterpret_cast<jbyte*>(gather + buffered));
    off2 += fill;
    len2 -= fill;
    buffered += fill;
    int r = write_fully(conn, gather, buffered);
    if (r < 0) return r;
    total += buffered;
    buffered = 0;
  } while (len2 > 0);
  return total;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_writeMmapNative(JNIEnv* env, jobject, jlong conn_fd,
                                                                          jlong mmap_address,
                                                                          jlongArray mmap_blocks_arr, jlong,
                                                                          jlong mmap_length) {
  connection_t* conn = transfer_conn(conn_fd, mmap_blocks_arr);
  if (conn == nullptr || mmap_address == 0) return CONN_FAIL;
  if (mmap_length <= 0) return CONN_FAIL;
  halverin::ScopedLongArray block_list(env, mmap_blocks_arr, true);
  if (!block_list) return CONN_FAIL;
  jsize count = block_list.size();
  const jlong* blocks = block_list.get();
  tarsk_tcp_cork(conn);
  char* base = reinterpret_cast<char*>(mmap_address);
  long total = 0;
  int failure = 0;
  bool stopped = false;
  for (jsize i = 0; i < count && mmap_length > 0 && !stopped; i++) {
    int sublen = mmap_length < kMmapBlock ? (int)mmap_length : kMmapBlock;
    char* start = base + (blocks[i] & ~(jlong)(kMmapBlock - 1));
    for (int done = 0; done < sublen;) {
      int r = write_mapped_block(conn, start + done, sublen - done);
      if (r <= 0) {
        failure = r;
        stopped = true;
        break;
      }
      done += r;
      total += r;
    }
    mmap_length -= kMmapBlock;
  }
  tarsk_tcp_uncork(conn);
  return failure < 0 ? failure : (jint)total;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_writeSendfileNative(JNIEnv* env, jobject, jlong conn_fd,
                                                                              jbyteArray j_buf, jint offset,
                                                                              jint length, jbyteArray name,
                                                                              jint name_length,
                                                                              jlong file_length) {
  connection_t* conn = as_conn(conn_fd);
  if (conn == nullptr || !conn_has_socket(conn)) return CONN_FAIL;
  // The file's bytes would bypass the TLS records. Refused before the head
  // is written, so the peer is not left with a head and no body.
  // The refusal is a result code like any other, and the line on standard
  // error is the server's known diagnostic for this misuse, kept as it is.
  if (halverin::conn_is_tls(conn)) {
    fputs("OpenSSL and sendfile are not allowed\n", stderr);
    return CONN_FAIL;
  }
  if (!halverin::os_have_sendfile()) return CONN_FAIL;
  if (file_length < 0 || (length > 0 && (j_buf == nullptr || !array_region_ok(env, j_buf, offset, length))))
    return CONN_FAIL;
  tarsk_tcp_cork(conn);
  if (length > 0) {
    int r = write_array(env, conn, j_buf, offset, length);
    if (r < 0) return r;
  }
  int file = open_named_file(env, name, name_length);
  if (file < 0) return CONN_FAIL;
  int error = 0;
  // The caller cannot resume a short transfer (it names the file, not an
  // offset), so the whole file is sent or the socket fails.
  long sent = halverin::os_send_file(conn->fd, file, (long)file_length, &error);
  close(file);
  tarsk_tcp_uncork(conn);
  // The result already tells the caller that the transfer failed; the line
  // is the server's known diagnostic of an error nobody expects (not a
  // broken connection nor a full socket), with the kernel's error number,
  // which the result does not carry.
  if (error != 0 && error != EAGAIN && error != EPIPE && error != ECONNRESET)
    fprintf(stderr, "sendfile ERR %ld %d\n", sent, error);
  return (jint)sent;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniSocketImpl_flushNative(JNIEnv*, jobject, jlong conn_fd) {
  connection_t* conn = as_conn(conn_fd);
  if (!halverin::os_have_cork() || conn == nullptr || !halverin::conn_has_socket_above_zero(conn)) return CONN_FAIL;
  tarsk_tcp_uncork(conn);
  return 1;
}

}  // extern "C"
