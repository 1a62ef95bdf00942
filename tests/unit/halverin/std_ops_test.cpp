// SPDX-License-Identifier: Apache-2.0
// Plain connection operations on real loopback and socketpair sockets.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "halverin_os.h"
#include "jvm.h"

using halverin_test::env;
using halverin_test::take_exception;

namespace {

// A connection_t on the stack holds garbage until this has run. It must come before std_accept,
// which refuses a record that seems to hold a socket, and before conn_close, which would close
// whatever number it found.
void init_record(connection_t& c) { halverin::connection_init(&c); }

std::string read_proc(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return "";
  char buf[512];
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  return std::string(buf, n);
}

// Waits at most `seconds` until thread `tid` of this process sleeps in the kernel at a wait point
// whose name holds one of `points` (any sleep where the kernel hides wait points), as /proc shows
// it: a test of what wakes a blocked call then knows that the call was blocked.
bool await_sleeping(pid_t tid, std::initializer_list<const char*> points, int seconds) {
  std::string task = "/proc/self/task/" + std::to_string(tid) + "/";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::string stat = read_proc(task + "stat"), wchan = read_proc(task + "wchan");
    // The state follows the parenthesised command name, which may itself hold spaces.
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && stat.compare(paren, 3, ") S") == 0) {
      if (wchan.empty() || wchan == "0") return true;
      for (const char* p : points)
        if (wchan.find(p) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Sets up a listener by hand around a given descriptor. The descriptor may be -1 when only the
// options are needed, as in Pair. Timeouts are in milliseconds.
void init_listener(server_socket_t& ss, int fd) {
  memset(&ss, 0, sizeof(ss));
  ss.fd = fd;
  ss.conn_socket_timeout = 65000;
  ss.accept = std_accept;
  ss.init = std_init;
  ss.close = std_close_ss;
}

// A connection record around one end of a socketpair, initialised as an
// accepted connection of a listener with the given timeout.
struct Pair {
  // conn points at this member, so a Pair must stay where it was built and not be copied or moved.
  server_socket_t ss;
  connection_t conn;
  // The raw other end, owned by the Pair. A test that closes it sets it to -1, so that the
  // destructor does not close a number that may have been reused.
  int peer;
  explicit Pair(int timeout_ms, int sndbuf = 0) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Small buffers on both ends let a write fill the path after a few kilobytes instead of a few
    // hundred.
    if (sndbuf > 0) {
      setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
      setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof(sndbuf));
    }
    init_listener(ss, -1);
    // Has to come before std_init, which copies the listener's timeout into the record and onto
    // the socket.
    ss.conn_socket_timeout = timeout_ms;
    init_record(conn);
    conn.ss = &ss;
    conn.fd = sv[0];
    peer = sv[1];
    EXPECT_EQ(std_init(&conn), 1);
  }
  ~Pair() {
    // Also fine after a test has closed the record itself, since a repeated conn_close finds no
    // descriptor.
    conn_close(&conn);
    if (peer >= 0) close(peer);
  }
};

// Fills the socket's send path until a non-blocking send would block.
void fill(int fd) {
  std::vector<char> junk(65536, 'j');
  for (int i = 0; i < 4096; i++)
    if (send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
}

// Binds to port 0 and then writes the port the kernel chose back into addr, so a client can
// connect to addr as it stands. The caller owns the descriptor.
int tcp_listener(sockaddr_in& addr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_EQ(listen(fd, 64), 0);
  return fd;
}

}  // namespace

TEST(StdOps, InitCopiesListenerOptionsAndTimeouts) {
  Pair p(1500);
  EXPECT_EQ(p.conn.socket_timeout, 1500);
  EXPECT_EQ(p.conn.is_recv_timeout, 1);
  EXPECT_EQ(p.conn.recv_timeout, 1500);
  // The lock belongs to the listener and is shared by pointer, so the listener must outlive its
  // connections.
  EXPECT_EQ(p.conn.ssl_lock, &p.ss.ssl_lock);
  // Points into the record itself; a byte copy of the record would still refer to the original's
  // buffer.
  EXPECT_EQ(p.conn.server_sin, reinterpret_cast<sockaddr*>(p.conn.server_data));
  timeval tv;
  socklen_t len = sizeof(tv);
  getsockopt(p.conn.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
  // The kernel holds the timeout in two parts: 1500 ms is 1 s and 500000 microseconds.
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);
}

TEST(StdOps, ReadResults) {
  char buf[64];
  {
    SCOPED_TRACE("data then orderly close");
    Pair p(2000);
    ASSERT_EQ(write(p.peer, "hello", 5), 5);
    EXPECT_EQ(p.conn.ops->read(&p.conn, buf, sizeof(buf), -1), 5);
    close(p.peer);
    p.peer = -1;
    EXPECT_EQ(p.conn.ops->read(&p.conn, buf, sizeof(buf), -1), -1) << "end of stream reads -1, not 0";
  }
  {
    SCOPED_TRACE("kernel receive timeout");
    Pair p(2000);
    EXPECT_EQ(p.conn.ops->read(&p.conn, buf, sizeof(buf), 50), CONN_TIMEOUT);
    // The wait given to a read replaces the 2000 ms set by std_init in the record.
    EXPECT_EQ(p.conn.recv_timeout, 50);
    EXPECT_EQ(take_exception(), "") << "reads raise nothing";
    // A short wait is not rounded up to the kernel's clock tick (10 ms on a 100 Hz kernel).
    std::vector<double> took;
    // Takes the median of 15 waits, so a few delays from a busy machine do not matter. A wait
    // rounded up to a 10 ms tick would push the median past the limit of 6 ms.
    for (int i = 0; i < 15; i++) {
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(p.conn.ops->read(&p.conn, buf, sizeof(buf), 1), CONN_TIMEOUT);
      took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(took.begin(), took.end());
    EXPECT_LT(took[took.size() / 2], 6.0) << "median of 1 ms waits";
    ASSERT_EQ(write(p.peer, "x", 1), 1);
    EXPECT_EQ(p.conn.ops->read(&p.conn, buf, sizeof(buf), 1), 1);
  }
  {
    SCOPED_TRACE("poll wait without kernel timeout");
    Pair p(2000);
    // Turns off the kernel timeout, so the read has to wait for readiness first.
    p.conn.is_recv_timeout = 0;
    EXPECT_EQ(p.conn.ops->read(&p.conn, buf, sizeof(buf), 30), CONN_TIMEOUT);
    ASSERT_EQ(write(p.peer, "last", 4), 4);
    // Now the data and the hang-up are pending together. The read must deliver the four bytes
    // before it reports the end.
    shutdown(p.peer, SHUT_WR);
    EXPECT_EQ(p.conn.ops->read(&p.conn, buf, sizeof(buf), 1000), 4) << "bytes sent before a half-close are kept";
    EXPECT_EQ(std::string(buf, 4), "last");
    EXPECT_EQ(p.conn.ops->read(&p.conn, buf, sizeof(buf), 1000), -1) << "then the peer's hang-up";
  }
  {
    SCOPED_TRACE("read side shut, no socket");
    Pair p(2000);
    // The peer is still open and silent, so without this flag the read would run into
    // CONN_TIMEOUT; the -1 comes from the flag.
    p.conn.is_read_shutdown = 1;
    EXPECT_EQ(p.conn.ops->read(&p.conn, buf, sizeof(buf), 10), -1);
    EXPECT_EQ(p.conn.ops->read(nullptr, buf, sizeof(buf), 10), -1);
    EXPECT_EQ(p.conn.ops->read_nonblock(nullptr, buf, sizeof(buf)), -1);
    EXPECT_EQ(p.conn.ops->write(nullptr, buf, 1), -1);
  }
}

TEST(StdOps, NonBlockingReadReturnsTheRawResult) {
  Pair p(200);
  char buf[8];
  ASSERT_EQ(write(p.peer, "ab", 2), 2);
  EXPECT_EQ(p.conn.ops->read_nonblock(&p.conn, buf, sizeof(buf)), 2);
  close(p.peer);
  p.peer = -1;
  // Here 0 means end of stream, where the blocking read turns it into -1.
  EXPECT_EQ(p.conn.ops->read_nonblock(&p.conn, buf, sizeof(buf)), 0);
}

// The write raises on the environment of the thread it runs on, whatever the
// record's environment field holds; a thread the JVM does not know gets
// neither an exception nor a message.
TEST(StdOps, WriteToResetPeerGivesMinus3AndRaisesOnTheCallingThread) {
  for (bool attached : {true, false}) {
    SCOPED_TRACE(attached ? "thread attached to the JVM" : "thread unknown to the JVM");
    Pair p(2000);
    close(p.peer);
    p.peer = -1;
    // A stale environment, as another thread may have left there: never used.
    p.conn.jni_env = reinterpret_cast<JNIEnv*>(0x1);
    halverin_test::StderrCapture cap;
    char data[16] = "x";
    int result = 0;
    // A marker that no exception text equals, so the comparison fails if pending is never
    // assigned.
    std::string pending = "<unset>";
    auto write_once = [&] {
      // No SIGPIPE: the process survives and the write reports the broken pipe.
      result = p.conn.ops->write(&p.conn, data, 1);
    };
    if (attached) {
      write_once();
      pending = take_exception();
    } else {
      // A new C++ thread has no JVM environment. The join makes result safe to read, and the
      // exception is then looked up on the main thread, to show that the failure did not land
      // there instead.
      std::thread(write_once).join();
      pending = take_exception();
    }
    EXPECT_EQ(result, -3);
    EXPECT_EQ(cap.finish(), "");
    std::string expected = attached ? "com.quendo.vfs.ClientDisconnectException: Client disconnect fd=" +
                                          std::to_string(p.conn.fd) + " errno=" + std::to_string(EPIPE) + "\n"
                                    : "";
    EXPECT_EQ(pending, expected);
  }
}

TEST(StdOps, WriteMayBePartialAndTimesOutWithoutException) {
  Pair p(200, 4096);
  std::vector<char> big(1 << 20, 'b');
  // With buffers of about 4 KB and a peer that never reads, 1 MB cannot go through. The write
  // returns a positive count once the 200 ms send timeout stops it.
  int n = p.conn.ops->write(&p.conn, big.data(), (int)big.size());
  EXPECT_GT(n, 0);
  EXPECT_LT(n, (int)big.size()) << "the kernel send timeout ends the write with what was taken";
  // Set as soon as some bytes have gone out, even though the write was partial.
  EXPECT_EQ(p.conn.sent_data, 1);
  // Nothing more fits: the send times out and the readiness wait runs out.
  fill(p.conn.fd);
  EXPECT_EQ(p.conn.ops->write(&p.conn, big.data(), 1000), CONN_TIMEOUT);
  EXPECT_EQ(take_exception(), "");
}

namespace {
void on_alarm(int) {}
}  // namespace

TEST(StdOps, WriteInterruptedSevenRoundsRaisesTimeout) {
  // The 5000 ms timeout is far longer than the interrupted rounds take, so the interruptions end
  // the write and not the clock.
  Pair p(5000, 4096);
  fill(p.conn.fd);
  struct sigaction sa, old;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_alarm;  // no SA_RESTART: blocked calls fail with EINTR
  sigaction(SIGALRM, &sa, &old);
  pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  std::thread kicker([&] {
    // Signals this one thread every 3 ms, since a signal sent to the whole process could be taken
    // by another thread. The limit of 2000 rounds, about 6 s, lets the helper finish even if done
    // is never set.
    for (int i = 0; i < 2000 && !done; i++) {
      pthread_kill(self, SIGALRM);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  char data[1000] = {};
  int r = p.conn.ops->write(&p.conn, data, sizeof(data));
  done = true;
  // The helper must have stopped before the old handler returns: a late SIGALRM under the default
  // action would end the process.
  kicker.join();
  sigaction(SIGALRM, &old, nullptr);
  // Same result as an ordinary timeout, but this path also raises an exception, which a plain
  // timeout does not.
  EXPECT_EQ(r, CONN_TIMEOUT);
  EXPECT_EQ(take_exception(), "com.quendo.vfs.ClientDisconnectException: timeout fd=" + std::to_string(p.conn.fd) +
                                  " errno=" + std::to_string(EINTR) + "\n");
}

TEST(StdOps, CloseIsIdempotentAndClosesPipes) {
  Pair p(100);
  int pp[2];
  ASSERT_EQ(pipe(pp), 0);
  p.conn.pipe[0] = pp[0];
  p.conn.pipe[1] = pp[1];
  // Kept aside because closing resets the record's own field, and the check below needs the old
  // number.
  int fd = p.conn.fd;
  EXPECT_EQ(conn_close(&p.conn), 1);
  EXPECT_EQ(p.conn.fd, -1);
  // In the record 0 stands for no pipe, unlike the socket field, where it is -1.
  EXPECT_EQ(p.conn.pipe[0], 0);
  // F_GETFD fails on a number that is not open, which shows the descriptor was really closed and
  // not just forgotten.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(fcntl(pp[0], F_GETFD), -1);
  EXPECT_EQ(fcntl(pp[1], F_GETFD), -1);
  EXPECT_EQ(conn_close(&p.conn), 1);
  EXPECT_EQ(conn_close(nullptr), -1);
  EXPECT_EQ(p.conn.ops, &std_ops) << "closing keeps the operations table";
}

TEST(StdOps, AcceptFillsTheRecordAndRefusesAnOpenOne) {
  sockaddr_in addr;
  server_socket_t ss;
  init_listener(ss, tcp_listener(addr));
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  connection_t conn;
  init_record(conn);
  ASSERT_EQ(std_accept(&ss, &conn), 1);
  EXPECT_EQ(conn.ss, &ss);
  EXPECT_GT(conn.fd, 0);
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(conn.client_data)->sin_family, AF_INET);
  // No second client is waiting, so the refusal must come before the accept call, which would
  // otherwise block for good.
  EXPECT_EQ(std_accept(&ss, &conn), 0) << "a record that still holds a socket is not accepted into";
  EXPECT_EQ(std_accept(nullptr, &conn), 0);
  EXPECT_EQ(std_accept(&ss, nullptr), 0);
  conn_close(&conn);
  close(client);
  std_close_ss(&ss);
  EXPECT_EQ(ss.fd, -1);
  // conn was closed above and could be filled again, so the 0 can only come from the listener.
  EXPECT_EQ(std_accept(&ss, &conn), 0) << "a closed listener accepts nothing";
  std_close_ss(&ss);
  std_close_ss(nullptr);
}

TEST(StdOps, CloseWakesEveryThreadBlockedInAccept) {
  for (int family : {AF_INET, AF_UNIX}) {
    SCOPED_TRACE(family == AF_INET ? "tcp" : "unix");
    server_socket_t ss;
    std::string path;
    if (family == AF_INET) {
      sockaddr_in addr;
      init_listener(ss, tcp_listener(addr));
    } else {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un un;
      memset(&un, 0, sizeof(un));
      un.sun_family = AF_UNIX;
      path = "/tmp/halverin-std-" + std::to_string(getpid()) + ".sock";
      unlink(path.c_str());
      strncpy(un.sun_path, path.c_str(), sizeof(un.sun_path) - 1);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof(un)), 0);
      ASSERT_EQ(listen(fd, 64), 0);
      init_listener(ss, fd);
    }
    constexpr int kThreads = 4;
    std::atomic<int> returned{0};
    std::atomic<pid_t> tids[kThreads];
    for (auto& t : tids) t = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
      threads.emplace_back([&, i] {
        tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
        connection_t conn;
        init_record(conn);
        std_accept(&ss, &conn);
        conn_close(&conn);
        returned++;
      });
    // The close must find every thread asleep in its accept, or it proves nothing.
    for (int i = 0; i < kThreads; i++) {
      for (int n = 0; n < 20000 && tids[i] == 0; n++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(await_sleeping(tids[i], {"inet_csk_accept", "__skb_wait_for_more_packets", "poll_schedule_timeout"}, 20))
          << "thread " << i << " never blocked in accept";
    }
    std_close_ss(&ss);
    for (int i = 0; i < 500 && returned < kThreads; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(returned.load(), kThreads);
    // Threads still blocked would outlive the records on this stack: give up loudly.
    if (returned < kThreads) abort();
    for (auto& t : threads) t.join();
    if (!path.empty()) unlink(path.c_str());
  }
}

TEST(StdOps, PollWaits) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // 0 means the time ran out with nothing to read; 1 means ready.
  EXPECT_EQ(poll_read(sv[0], 20), 0);
  EXPECT_EQ(poll_write(sv[0], 20), 1);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  EXPECT_EQ(poll_read(sv[0], 20), 1);
  // The byte "x" has not been read, so the socket is readable and half-closed at once, and the two
  // builds report this differently.
  shutdown(sv[1], SHUT_WR);
  // Cleared so that an error code seen afterwards must come from the call below.
  errno = 0;
  int r = poll_read(sv[0], 20);
#if HALVERIN_PORTABLE_BUILD
  EXPECT_EQ(r, 1) << "no hang-up detection without POLLRDHUP";
  EXPECT_EQ(poll_read(sv[0], -1), -1) << "the select wait refuses a negative limit";
#else
  EXPECT_EQ(r, -1) << "the peer's shutdown is reported even with data still buffered";
  EXPECT_EQ(errno, ECONNRESET);
#endif
  close(sv[0]);
  close(sv[1]);
}
