// SPDX-License-Identifier: Apache-2.0
// The system-log bridge against a real log socket: a datagram socket bound at
// /dev/log inside a mount namespace private to one test thread, so the
// machine's own log (if any) is neither used nor disturbed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "com_quendo_jni_Syslog.h"
#include "jvm.h"

using halverin_test::take_exception;

namespace {

// Runs `body` on a thread that sees a fresh /dev holding only a log socket,
// and hands it a receiver for what arrives there. Returns "" or why it could
// not run.
template <typename Body>
std::string with_private_log_socket(Body body) {
  std::string why;
  std::thread t([&] {
    // Namespaces belong to the thread: the rest of the process keeps its /dev.
    if (unshare(CLONE_NEWNS) != 0) {
      why = std::string("unshare: ") + strerror(errno);
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0) {
      why = std::string("mount: ") + strerror(errno);
      return;
    }
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, "/dev/log");
    if (bind(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) {
      why = std::string("bind: ") + strerror(errno);
      close(s);
      return;
    }
    auto receive = [s](int timeout_ms) {
      struct pollfd p = {s, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) != 1) return std::string("<nothing>");
      static char buf[65536];
      ssize_t n = recv(s, buf, sizeof(buf), 0);
      return n < 0 ? std::string("<error>") : std::string(buf, (size_t)n);
    };
    JNIEnv* e = halverin_test::env();
    closelog();  // no connection made elsewhere may be reused
    body(e, receive);
    closelog();
    close(s);
    halverin_test::vm()->DetachCurrentThread();
  });
  t.join();
  return why;
}

// What the log daemon receives: "<priority>timestamp Tarsk: message".
struct Line {
  std::string priority, ident_and_text;
};

Line parse(const std::string& datagram) {
  Line l;
  size_t close_angle = datagram.find('>');
  if (datagram.empty() || datagram[0] != '<' || close_angle == std::string::npos) return {datagram, ""};
  l.priority = datagram.substr(1, close_angle - 1);
  size_t ident = datagram.find(" Tarsk: ");
  if (ident != std::string::npos) l.ident_and_text = datagram.substr(ident + 1);
  return l;
}

}  // namespace

TEST(SyslogBridge, MessagesReachTheLogSocketUnderTheServerIdentity) {
  struct Case {
    const char* what;
    int priority;
    std::string text;
    std::string want_priority, want_text;
  } cases[] = {
      {"daemon warning", LOG_WARNING, "disk nearly full", "28", "disk nearly full"},
      {"own facility", LOG_LOCAL3 | LOG_ERR, "restart", "155", "restart"},
      {"percent signs", LOG_INFO, "100%s %n %d%%", "30", "100%s %n %d%%"},
      {"non-ASCII", LOG_NOTICE, "caf\xC3\xA9", "29", "caf\xC3\xA9"},
      {"long message", LOG_INFO, std::string(10000, 'x'), "30", std::string(8191, 'x')},
  };
  std::vector<std::string> received;
  std::string why = with_private_log_socket([&](JNIEnv* e, auto receive) {
    Java_com_quendo_jni_Syslog_nativeOpenSyslog(e, nullptr);
    for (const Case& c : cases) {
      jstring s = e->NewStringUTF(c.text.c_str());
      Java_com_quendo_jni_Syslog_nativeSyslog(e, nullptr, c.priority, s);
      e->DeleteLocalRef(s);
      received.push_back(receive(5000));
    }
    // A null message logs nothing: the next datagram is the marker after it.
    Java_com_quendo_jni_Syslog_nativeSyslog(e, nullptr, LOG_INFO, nullptr);
    jstring marker = e->NewStringUTF("after null");
    Java_com_quendo_jni_Syslog_nativeSyslog(e, nullptr, LOG_INFO, marker);
    e->DeleteLocalRef(marker);
    received.push_back(receive(5000));
    received.push_back(receive(200));
    EXPECT_EQ(take_exception(e), "");
  });
  if (!why.empty()) GTEST_SKIP() << "no private log socket: " << why;
  ASSERT_EQ(received.size(), sizeof(cases) / sizeof(cases[0]) + 2);
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    SCOPED_TRACE(cases[i].what);
    Line l = parse(received[i]);
    EXPECT_EQ(l.priority, cases[i].want_priority);
    EXPECT_TRUE(l.ident_and_text == "Tarsk: " + cases[i].want_text)
        << l.ident_and_text.size() << " bytes: " << l.ident_and_text.substr(0, 100);
  }
  EXPECT_EQ(parse(received[sizeof(cases) / sizeof(cases[0])]).ident_and_text, "Tarsk: after null");
  EXPECT_EQ(received.back(), "<nothing>");
}
