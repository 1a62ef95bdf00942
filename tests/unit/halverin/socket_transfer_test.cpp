// SPDX-License-Identifier: Apache-2.0
// What the transfer natives ask of a connection's operations: a recording
// operations table installed in `ops` sees every read and write request.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "com_quendo_jni_JniSocketImpl.h"
#include "com_quendo_jni_JniStream.h"
#include "halverin_os.h"
#include "jvm.h"

using halverin_test::env;
using halverin_test::take_exception;

namespace {

// Holds both the answers the fake operations give and a log of what they were asked. Reads,
// writes, certificate and string requests raise calls; init and close do not, so calls == 0 means
// that no data operation was reached.
struct Recorder {
  std::vector<int> write_sizes;
  std::string written;
  std::vector<int> write_script;  // results to report instead of the full size, in order
  std::vector<int> read_sizes;
  std::vector<int> read_timeouts;
  int read_result = INT_MAX;  // INT_MAX: fill the whole request
  std::string cert;
  std::vector<int> cert_rooms;
  int calls = 0;
};
// The operations receive no test object, so they find the recorder through this pointer. SetUp
// aims it at the fixture's own recorder and TearDown clears it.
Recorder* g_rec = nullptr;

// Uses up one scripted result per call and accepts the full size once the script is empty. Only
// the accepted bytes are appended, so written equals the source data only if the caller resumes at
// exactly the first byte not taken.
int rec_write(connection_t*, char* buf, int len) {
  g_rec->calls++;
  g_rec->write_sizes.push_back(len);
  int r = len;
  if (!g_rec->write_script.empty()) {
    r = g_rec->write_script.front();
    g_rec->write_script.erase(g_rec->write_script.begin());
  }
  if (r > 0) g_rec->written.append(buf, (size_t)(r < len ? r : len));
  return r;
}

// Fills the buffer with a repeating alphabet and reports n. A zero or negative read_result fills
// nothing and is returned as it is, which lets a test play any error code.
int rec_read(connection_t*, char* buf, int len, int timeout) {
  g_rec->calls++;
  g_rec->read_sizes.push_back(len);
  g_rec->read_timeouts.push_back(timeout);
  int n = g_rec->read_result == INT_MAX ? len : g_rec->read_result;
  for (int i = 0; i < n && i < len; i++) buf[i] = (char)('a' + i % 26);
  return n;
}

// Logged like a plain read with timeout 0.
int rec_read_nonblock(connection_t* conn, char* buf, int len) { return rec_read(conn, buf, len, 0); }

// Returns the full certificate length even when it exceeds the room, and copies only when it fits.
// A caller therefore has to compare the result with its buffer size before using the buffer.
int rec_cert(connection_t*, char* buffer, int length) {
  g_rec->calls++;
  g_rec->cert_rooms.push_back(length);
  if (g_rec->cert.empty()) return -1;
  int n = (int)g_rec->cert.size();
  if (n <= length) memcpy(buffer, g_rec->cert.data(), (size_t)n);
  return n;
}

// Adds no terminating zero. A value as long as the room or longer is cut and reported as exactly
// length, so "long" with its 10000 characters fills whatever buffer the caller offers.
int rec_get_string(connection_t*, char* name, char* buffer, int length) {
  g_rec->calls++;
  std::string v = std::string(name) == "long" ? std::string(10000, 'x') : std::string("value-of-") + name;
  if (std::string(name) == "unknown") return -1;
  int n = (int)v.size() < length ? (int)v.size() : length;
  memcpy(buffer, v.data(), (size_t)n);
  return (int)v.size() < length ? n : length;
}

int rec_close(connection_t* conn) { return conn_close(conn); }

// The entries are positional and have to follow the member order of connection_ops_t. The fifth is
// null, so no test here may lead a native to call it.
connection_ops_t recording_ops = {
    std_init, rec_read, rec_read_nonblock, rec_write, nullptr, rec_close, rec_cert, rec_get_string,
};

// The record has a real socket pair under it, but its operations only log. Bytes therefore reach
// pair[1] only when a native works on the descriptor directly instead of going through ops.
class SocketTransfer : public testing::Test {
 protected:
  void SetUp() override {
    g_rec = &rec;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    conn = static_cast<connection_t*>(malloc(sizeof(connection_t)));
    halverin::connection_init(conn);
    conn->fd = pair[0];
    // Set after connection_init, so nothing the initialisation stores can replace the recording
    // table.
    conn->ops = &recording_ops;
    e = env();
  }
  void TearDown() override {
    // A native may have closed the socket and left fd negative; otherwise this closes pair[0]. The
    // record came from malloc, so it is released with free and not through nativeFree.
    if (conn->fd >= 0) close(conn->fd);
    close(pair[1]);
    free(conn);
    g_rec = nullptr;
    EXPECT_EQ(take_exception(e), "");
  }
  jlong h() const { return reinterpret_cast<jlong>(conn); }

  jbyteArray array(const std::string& bytes) {
    jbyteArray a = e->NewByteArray((jsize)bytes.size());
    e->SetByteArrayRegion(a, 0, (jsize)bytes.size(), reinterpret_cast<const jbyte*>(bytes.data()));
    return a;
  }
  std::string contents(jbyteArray a) {
    std::string s((size_t)e->GetArrayLength(a), '\0');
    e->GetByteArrayRegion(a, 0, (jsize)s.size(), reinterpret_cast<jbyte*>(&s[0]));
    return s;
  }

  Recorder rec;
  connection_t* conn = nullptr;
  int pair[2] = {-1, -1};
  JNIEnv* e = nullptr;
};

// Makes repeatable pseudo-random bytes from the seed, relying on the wrap-around of unsigned
// arithmetic. Bits 16 to 23 are taken because the low bits of such a generator repeat quickly, and
// a chunk sent twice or from the wrong offset should show.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  unsigned x = (unsigned)seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = (char)(x >> 16);
  }
  return s;
}

TEST_F(SocketTransfer, ReadAsksForAtMostOneChunkAndPassesTheTimeout) {
  // A request longer than 16384 is cut to that size and asked for once, so a caller wanting 100000
  // bytes has to call again. The timeouts -1 and 0 reach the operation unchanged.
  struct Case {
    jint length;
    jlong timeout;
    int expected_size;
    int expected_timeout;
  } cases[] = {
      {100000, 1234, 16384, 1234},
      {100, -1, 100, -1},
      {16384, 0, 16384, 0},
      {20000, 0x100000007LL, 16384, 7},  // the timeout is taken as a 32-bit int
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    rec.read_sizes.clear();
    rec.read_timeouts.clear();
    jbyteArray buf = e->NewByteArray(c.length);
    EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_readNative(e, nullptr, h(), buf, 0, c.length, c.timeout),
              c.expected_size);
    EXPECT_EQ(rec.read_sizes, std::vector<int>{c.expected_size});
    EXPECT_EQ(rec.read_timeouts, std::vector<int>{c.expected_timeout});
    EXPECT_EQ(conn->jni_env, nullptr) << "no environment is left in the record";
  }
}

TEST_F(SocketTransfer, ReadCopiesAtTheOffsetAndPassesResultCodes) {
  jbyteArray buf = array(std::string(10, '.'));
  rec.read_result = 3;
  // The range allows six bytes from index 4, but the operation delivers three, so only indexes 4
  // to 6 may change and the dots after them must stay.
  EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_readNative(e, nullptr, h(), buf, 4, 6, -1), 3);
  EXPECT_EQ(contents(buf), "....abc...");
  for (int code : {0, (int)CONN_FAIL, (int)CONN_INTERRUPT, (int)CONN_RESET, (int)CONN_TIMEOUT}) {
    rec.read_result = code;
    EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_readNative(e, nullptr, h(), buf, 0, 10, -1), code);
  }
  rec.read_result = 2;
  EXPECT_EQ(Java_com_quendo_jni_JniStream_readNonBlockNative(e, nullptr, h(), buf, 8, 2), 2);
  EXPECT_EQ(contents(buf).substr(8), "ab");
  // The second read wrote only indexes 8 and 9; the bytes of the first one are still in place.
  EXPECT_EQ(contents(buf).substr(0, 8), "....abc.");
}

TEST_F(SocketTransfer, WriteGoesOutInChunksAndContinuesPartialWrites) {
  // In the last case 1000 of 40000 bytes go first and leave 39000. A full chunk leaves 22616, 5
  // more bytes leave 22611, another full chunk leaves 6227, and that is the final request.
  struct Case {
    const char* name;
    int length;
    std::vector<int> script;
    std::vector<int> expected_sizes;
  } cases[] = {
      {"40000 in three chunks", 40000, {}, {16384, 16384, 7232}},
      {"exact chunk", 16384, {}, {16384}},
      {"partial writes resume at the first unwritten byte", 40000, {1000, 16384, 5},
       {16384, 16384, 16384, 16384, 6227}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.write_sizes.clear();
    rec.written.clear();
    rec.write_script = c.script;
    std::string data = pattern((size_t)c.length + 7, c.length);
    jbyteArray buf = array(data);
    EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_writeNative(e, nullptr, h(), buf, 7, c.length), c.length);
    EXPECT_EQ(rec.write_sizes, c.expected_sizes);
    EXPECT_EQ(rec.written, data.substr(7));
  }
}

TEST_F(SocketTransfer, WriteStopsAtTheFirstFailure) {
  jbyteArray buf = array(pattern(40000, 1));
  for (int code : {(int)CONN_FAIL, (int)CONN_INTERRUPT, (int)CONN_RESET, (int)CONN_TIMEOUT}) {
    rec.write_sizes.clear();
    // The first chunk is accepted and the second fails. The result is the bare code, so the caller
    // does not learn that 16384 bytes had already gone out.
    rec.write_script = {16384, code};
    EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_writeNative(e, nullptr, h(), buf, 0, 40000), code);
    EXPECT_EQ(rec.write_sizes.size(), 2u);
  }
  // A write that moves nothing would repeat for ever.
  rec.write_script = {0};
  EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_writeNative(e, nullptr, h(), buf, 0, 100), CONN_FAIL);
  rec.calls = 0;
  // An empty write succeeds without asking the operation, unlike the zero result above, which came
  // from a write that had bytes to send.
  EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_writeNative(e, nullptr, h(), buf, 0, 0), 0);
  EXPECT_EQ(rec.calls, 0);
}

TEST_F(SocketTransfer, TwoRangeWriteJoinsTheTailOfTheFirstWithTheSecond) {
  // Chunks here are 32768 bytes. With 40000 and 1000, one full chunk leaves 7232 bytes of the
  // first range, which go out together with the second as 8232. With 32768 and 10 no tail is left,
  // so the second range travels alone.
  struct Case {
    int len1;
    int len2;
    std::vector<int> script;
    std::vector<int> expected_sizes;
  } cases[] = {
      {100, 200, {}, {300}},
      {40000, 1000, {}, {32768, 8232}},
      {40000, 60000, {}, {32768, 32768, 32768, 1696}},
      {0, 70000, {}, {32768, 32768, 4464}},
      {5000, 0, {}, {5000}},
      {32768, 10, {}, {32768, 10}},
      {100, 200, {120, 100}, {300, 180, 80}},  // a partial gathered write is completed first
      {0, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.len1) + "+" + std::to_string(c.len2));
    rec.write_sizes.clear();
    rec.written.clear();
    rec.write_script = c.script;
    // The extra 3 and 5 leading bytes are skipped by the offsets in the call, so a native that
    // ignored an offset would send the wrong data.
    std::string a = pattern((size_t)c.len1 + 3, 1);
    std::string b = pattern((size_t)c.len2 + 5, 2);
    jbyteArray buf1 = array(a);
    jbyteArray buf2 = array(b);
    EXPECT_EQ(
        Java_com_quendo_jni_JniSocketImpl_writeNative2(e, nullptr, h(), buf1, 3, c.len1, buf2, 5, c.len2),
        c.len1 + c.len2);
    EXPECT_EQ(rec.write_sizes, c.expected_sizes);
    EXPECT_EQ(rec.written, a.substr(3) + b.substr(5));
  }
}

TEST_F(SocketTransfer, MappedBlocksAreWrittenFromTheirRoundedOffsets) {
  const size_t region_size = 8 * 8192;
  std::string region = pattern(region_size, 9);
  // Each entry is rounded down to a multiple of 8192: 3 * 8192 + 5 means the block at 24576, and
  // 8191 means the block at 0.
  jlong blocks[] = {3 * 8192 + 5, 0 + 8191, 7 * 8192, 5 * 8192};
  jlongArray arr = e->NewLongArray(4);
  e->SetLongArrayRegion(arr, 0, 4, blocks);
  jlong base = reinterpret_cast<jlong>(region.data());

  EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_writeMmapNative(e, nullptr, h(), base, arr, 12345, 20000), 20000);
  EXPECT_EQ(rec.write_sizes, (std::vector<int>{8192, 8192, 3616}));
  // The blocks follow the order of the array, not of memory, and the last is cut short: 8192 +
  // 8192 + 3616 = 20000. The argument 12345 has no effect on which bytes are sent.
  EXPECT_EQ(rec.written, region.substr(3 * 8192, 8192) + region.substr(0, 8192) + region.substr(7 * 8192, 3616));

  rec.write_sizes.clear();
  rec.written.clear();
  // The first block needs two writes, 100 and the remaining 8092, before the second block is
  // begun. Its failure replaces the count of the 8192 bytes already sent.
  rec.write_script = {100, 8092, CONN_RESET};
  EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_writeMmapNative(e, nullptr, h(), base, arr, 0, 20000), CONN_RESET);
  EXPECT_EQ(rec.write_sizes, (std::vector<int>{8192, 8092, 8192}));

  // Fewer entries than the length needs: the transfer ends with the last block.
  rec.write_sizes.clear();
  EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_writeMmapNative(e, nullptr, h(), base, arr, 0, 100000), 4 * 8192);
  rec.calls = 0;
  // A length of 0 gives -1 here, whereas writeNative returns 0 for it.
  EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_writeMmapNative(e, nullptr, h(), base, arr, 0, 0), -1);
  EXPECT_EQ(rec.calls, 0);
}

TEST_F(SocketTransfer, DirectBufferWriteSendsFromTheBufferItself) {
  std::string data = pattern(40000, 4);
  // The buffer refers to the string's memory without copying it, so data must outlive each call
  // that uses bb.
  jobject bb = e->NewDirectByteBuffer(&data[0], (jlong)data.size());
  rec.write_script = {30000};
  EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_writeNativeNio(e, nullptr, h(), bb, 10, 39990), 39990);
  // There is no splitting into chunks: the whole 39990 bytes are asked for at once, and after
  // 30000 are taken the remaining 9990 follow.
  EXPECT_EQ(rec.write_sizes, (std::vector<int>{39990, 9990}));
  EXPECT_EQ(rec.written, data.substr(10));
  // One byte more than the capacity of 40000 is refused, and so is an object that is no direct
  // buffer.
  EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_writeNativeNio(e, nullptr, h(), bb, 0, 40001), -1);
  EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_writeNativeNio(e, nullptr, h(), e->NewByteArray(4), 0, 1), -1);
}

TEST_F(SocketTransfer, BadOffsetsAndLengthsGiveMinusOneAndTouchNothing) {
  const jint n = 64;
  // The ranges lie just outside the 64 bytes: 5 + 60 is one too many, and offset 65 is wrong even
  // for length 0. The INT_MAX pairs would overflow a 32-bit sum, so a check that simply adds
  // offset and length could let them through.
  struct Range {
    jint offset;
    jint length;
  } bad[] = {{-1, 1}, {0, -1}, {5, n - 4}, {n + 1, 0}, {INT_MAX, 2}, {2, INT_MAX}, {INT_MIN, 0}};
  jbyteArray buf = array(std::string((size_t)n, '.'));
  jbyteArray good = array(std::string(8, 'g'));
  // With a certificate present, a -1 from getClientCertificate can only come from the range and
  // not from a missing certificate.
  rec.cert = "CERT";
  for (const Range& r : bad) {
    SCOPED_TRACE(std::to_string(r.offset) + "," + std::to_string(r.length));
    rec.calls = 0;
    EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_readNative(e, nullptr, h(), buf, r.offset, r.length, 0), -1);
    EXPECT_EQ(Java_com_quendo_jni_JniStream_readNonBlockNative(e, nullptr, h(), buf, r.offset, r.length), -1);
    EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_writeNative(e, nullptr, h(), buf, r.offset, r.length), -1);
    EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_writeCloseNative(e, nullptr, h(), buf, r.offset, r.length), -1);
    conn->fd = pair[0];  // the close variant closed nothing: restore the record for the next calls
    // The bad range is tried in each position beside a valid one, so both have to be checked
    // before the first byte is written.
    EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_writeNative2(e, nullptr, h(), buf, r.offset, r.length, good, 0, 8),
              -1);
    EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_writeNative2(e, nullptr, h(), good, 0, 8, buf, r.offset, r.length),
              -1);
    EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_getClientCertificate(e, nullptr, h(), buf, r.offset, r.length), -1);
    EXPECT_EQ(rec.calls, 0);
    EXPECT_EQ(take_exception(e), "");
  }
  EXPECT_EQ(contents(buf), std::string((size_t)n, '.'));
}

TEST_F(SocketTransfer, ClientCertificateLengthTellsWhetherItWasCopied) {
  // A result above the array size tells the caller that nothing was copied and how large an array
  // to bring: 1500 for an array of 1000 leaves the dots untouched. A cert_size of 0 makes rec_cert
  // report -1.
  struct Case {
    const char* name;
    size_t cert_size;
    jint array_size;
    int expected;
    bool copied;
  } cases[] = {
      {"no certificate", 0, 1000, -1, false},
      {"fits", 1500, 2000, 1500, true},
      {"too long for the array", 1500, 1000, 1500, false},
      {"longer than the stack buffer, fits the array", 10000, 12000, 10000, true},
      {"longer than the stack buffer and the array", 10000, 9000, 10000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.cert = pattern(c.cert_size, 5);
    jbyteArray buf = array(std::string((size_t)c.array_size, '.'));
    EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_getClientCertificate(e, nullptr, h(), buf, 0, c.array_size),
              c.expected);
    std::string got = contents(buf);
    if (c.copied)
      EXPECT_EQ(got.substr(0, c.cert_size), rec.cert);
    else
      EXPECT_EQ(got, std::string((size_t)c.array_size, '.'));
  }
}

TEST_F(SocketTransfer, InfoStringAsksTheOperationWithBoundedBuffers) {
  auto info = [&](const char* name) -> std::string {
    jstring s = static_cast<jstring>(Java_com_quendo_jni_JniSocketImpl_getInfoString(e, nullptr, h(),
                                                                                        e->NewStringUTF(name)));
    if (s == nullptr) return "<null>";
    const char* c = e->GetStringUTFChars(s, nullptr);
    std::string r(c);
    e->ReleaseStringUTFChars(s, c);
    return r;
  };
  EXPECT_EQ(info("negotiated-protocol"), "value-of-negotiated-protocol");
  EXPECT_EQ(info("unknown"), "<null>");
  // Of the 10000 characters offered, 4095 come back: a long value is cut and not refused.
  EXPECT_EQ(info("long"), std::string(4095, 'x'));
  std::string long_name(2000, 'n');
  // The name is cut as well, from 2000 to 1023 characters, before the operation sees it.
  EXPECT_EQ(info(long_name.c_str()), "value-of-" + std::string(1023, 'n'));
  EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_getInfoString(e, nullptr, h(), nullptr), nullptr);
}

TEST_F(SocketTransfer, TlsConnectionsRefuseSendfileAndCipherGettersReadTheRecord) {
  conn->ssl_bits = 128;
  jbyteArray head = array("HEAD");
  jbyteArray name = array("/etc/hostname");
  EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_writeSendfileNative(e, nullptr, h(), head, 0, 4, name, 13, 10), -1);
  EXPECT_EQ(rec.calls, 0);
  // ssl_bits alone is enough to refuse sendfile, but the getter reports 0 until ssl_sock is set as
  // well.
  EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_getCipherBits(e, nullptr, h()), 0);
  EXPECT_FALSE(Java_com_quendo_jni_JniSocketImpl_isSecure(e, nullptr, h()));
  int fake_ssl = 0;
  char cipher[] = "TLS_AES_128_GCM_SHA256";
  // Only the pointer's being non-null matters to these getters. TearDown closes the descriptor and
  // frees the record itself, so the fake object is never handed to a close.
  conn->ssl_sock = &fake_ssl;
  conn->ssl_cipher = cipher;
  EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_getCipherBits(e, nullptr, h()), 128);
  EXPECT_TRUE(Java_com_quendo_jni_JniSocketImpl_isSecure(e, nullptr, h()));
  jstring s = Java_com_quendo_jni_JniSocketImpl_getCipher(e, nullptr, h());
  ASSERT_NE(s, nullptr);
  const char* c = e->GetStringUTFChars(s, nullptr);
  EXPECT_STREQ(c, cipher);
  e->ReleaseStringUTFChars(s, c);
}

// Any mark of the TLS library on the record keeps the plain paths off the
// socket, which carries TLS records: its context, its connection object
// (also before the handshake) or a negotiated cipher's strength.
TEST_F(SocketTransfer, PlainPathsRefuseARecordTheTlsLibraryHolds) {
  int fake = 0;
  // The member pointer lets one loop set different fields. It is null for the cipher strength,
  // which is an int and is set through bits.
  struct Mark {
    const char* what;
    void* connection_t::*pointer;
    bool bits;
  } marks[] = {{"TLS context", &connection_t::ssl_context, false},
               {"TLS connection object", &connection_t::ssl_sock, false},
               {"cipher strength", nullptr, true}};
  // Seven bytes wait in the socket, so a readNow that did touch it would have something to take,
  // and the check after the loop would find fewer.
  ASSERT_EQ(write(pair[1], "waiting", 7), 7);
  for (const Mark& m : marks) {
    SCOPED_TRACE(m.what);
    if (m.pointer != nullptr) conn->*m.pointer = &fake;
    if (m.bits) conn->ssl_bits = 128;
    jbyteArray buf = array("xxxxxxx");
    jbyteArray name = array("/etc/hostname");
    EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_readNow(e, nullptr, h(), buf, 0, 7), CONN_FAIL);
    EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_writeNow(e, nullptr, h(), buf, 0, 7), CONN_FAIL);
    halverin_test::StderrCapture cap;
    EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_writeSendfileNative(e, nullptr, h(), buf, 0, 7, name, 13, 10), -1);
    EXPECT_EQ(cap.finish(), "OpenSSL and sendfile are not allowed\n");
    EXPECT_EQ(rec.calls, 0) << "not even the head went through the operations";
    // All marks are cleared after each pass, so every one of them is shown to be enough by itself.
    conn->ssl_context = nullptr;
    conn->ssl_sock = nullptr;
    conn->ssl_bits = 0;
  }
  char left[16];
  // MSG_DONTWAIT keeps both checks from blocking. The first must find all seven bytes, and the
  // second has to fail because nothing was sent to the other end.
  EXPECT_EQ(recv(pair[0], left, sizeof(left), MSG_DONTWAIT), 7) << "the plain reads took nothing";
  EXPECT_EQ(recv(pair[1], left, sizeof(left), MSG_DONTWAIT), -1) << "and the plain writes sent nothing";
}

TEST_F(SocketTransfer, FlushNeedsADescriptorAboveZero) {
  EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_flushNative(e, nullptr, h()), HALVERIN_PORTABLE_BUILD ? -1 : 1);
  int saved = conn->fd;
  conn->fd = 0;
  EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_flushNative(e, nullptr, h()), -1);
  // Put back before TearDown, which would otherwise close descriptor 0, the standard input of the
  // test process, and leave pair[0] open.
  conn->fd = saved;
  EXPECT_EQ(Java_com_quendo_jni_JniSocketImpl_flushNative(e, nullptr, 0), -1);
}

}  // namespace
