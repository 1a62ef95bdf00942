// SPDX-License-Identifier: Apache-2.0
// Child processes started by JniProcess.exec on the embedded JVM: what the
// child runs as and with, what the caller reads back, and what is refused
// before any process exists. Helpers that must change the identity or limits
// of a process do it in a forked child, never in the test process.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "com_quendo_jni_JniProcess.h"
#include "jvm.h"
#include "process_launch.h"

using halverin_test::env;
using halverin_test::StderrCapture;
using halverin_test::take_exception;

// Starts real children through the native exec and checks what they print, how they end and what
// they inherit. A Launch describes one call; start turns it into Java objects and returns the pipe
// and pid that exec stored in the object's fields, and run goes on to drain the pipe and reap the
// child. A test that calls start directly has to close the descriptor and reap the pid itself,
// since the test of refused arguments relies on the process having no children left. Dropped
// privileges and changed limits go through in_forked_helper, because they could not be undone
// afterwards.
extern char** environ;

namespace {

// The test JVM has no library path: mark the library as loaded so the class
// initialises (the natives are called directly here, not through Java).
void allow_class_init(JNIEnv* e) {
  jclass loader = e->FindClass("com/quendo/natives/Libraries");
  ASSERT_NE(loader, nullptr);
  e->SetStaticBooleanField(loader, e->GetStaticFieldID(loader, "osLoaded", "Z"), JNI_TRUE);
  e->DeleteLocalRef(loader);
}

// One exec call. A nullptr inside argv/envp becomes a null array element.
struct Launch {
  // The test tables fill this struct by position, so the order of the members matters: {{}, {},
  // nullptr, "/", nullptr, nullptr, true} sets null_argv. The pointers are borrowed, and the
  // strings behind them have to live until start returns.
  std::vector<const char*> argv;
  std::vector<const char*> envp;
  const char* root = nullptr;
  const char* pwd = "/";
  const char* user = nullptr;
  const char* group = nullptr;
  // Passes a null array, which is a different case from an empty vector: that becomes a Java array
  // of length 0.
  bool null_argv = false;
  bool null_envp = false;
};

struct Started {
  bool ok = false;
  // Stays -1 unless exec stored a descriptor. After a successful start the caller owns it, and
  // read_all closes it.
  int fd = -1;
  int pid = -1;
  std::string exception;
};

jobjectArray strings(JNIEnv* e, const std::vector<const char*>& v) {
  // The array starts out filled with nulls, so skipping a nullptr below leaves a null element in
  // place. The local references made here are left for the caller's frame to release.
  jobjectArray a = e->NewObjectArray((jsize)v.size(), e->FindClass("java/lang/String"), nullptr);
  for (size_t i = 0; i < v.size(); i++)
    if (v[i] != nullptr) e->SetObjectArrayElement(a, (jsize)i, e->NewStringUTF(v[i]));
  return a;
}

jstring str(JNIEnv* e, const char* s) { return s != nullptr ? e->NewStringUTF(s) : nullptr; }

Started start(const Launch& l) {
  JNIEnv* e = env();
  // Has to come before the field lookups on JniProcess, since looking up a field initialises the
  // class.
  allow_class_init(e);
  // Collects the local references of this call, so that a test starting a hundred children does
  // not pile them up. The results are copied into plain ints and a std::string before the frame is
  // popped.
  e->PushLocalFrame(64);
  jclass cls = e->FindClass("com/quendo/jni/JniProcess");
  jobject obj = e->AllocObject(cls);
  jfieldID fd_id = e->GetFieldID(cls, "_stdoutFd", "I");
  jfieldID pid_id = e->GetFieldID(cls, "_pid", "I");
  // AllocObject runs no constructor and leaves the fields at 0, which is a valid descriptor.
  // Setting -1 makes it visible whether exec wrote to them.
  e->SetIntField(obj, fd_id, -1);
  e->SetIntField(obj, pid_id, -1);
  Started s;
  s.ok = Java_com_quendo_jni_JniProcess_exec(e, obj, l.null_argv ? nullptr : strings(e, l.argv),
                                              l.null_envp ? nullptr : strings(e, l.envp), str(e, l.root),
                                              str(e, l.pwd), str(e, l.user), str(e, l.group));
  // Taken before the fields are read, because JNI does not allow GetIntField while an exception is
  // pending.
  s.exception = take_exception(e);
  s.fd = e->GetIntField(obj, fd_id);
  s.pid = e->GetIntField(obj, pid_id);
  e->PopLocalFrame(nullptr);
  return s;
}

// Everything up to the end of the pipe, bounded by time.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  // A silent pipe uses up a round in 100 ms, so 200 rounds wait for at most about 20 seconds. A
  // read uses a round too, which limits the output to 200 times 4096 bytes.
  for (int rounds = 0; rounds < 200; rounds++) {
    struct pollfd p = {fd, POLLIN, 0};
    // Just a timeout is retried. When the writers are gone poll returns at once, and the read
    // below then gives 0 and ends the loop.
    if (poll(&p, 1, 100) == 0) continue;
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, (size_t)n);
  }
  // Closes the descriptor it was given, so callers must not close it again.
  close(fd);
  return out;
}

// Blocks until the child ends. A child killed by a signal is reported as 128 plus the signal
// number, so SIGKILL gives 137.
int wait_for(int pid) { return Java_com_quendo_jni_JniProcess_waitpid(env(), nullptr, pid, JNI_TRUE); }

struct Finished {
  std::string output;
  int status = -1;
};

// Reads to the end of the pipe before waiting: a child with more output than the pipe holds would
// block in its write and not exit if the wait came first.
Finished run(const Launch& l) {
  Started s = start(l);
  EXPECT_TRUE(s.ok) << s.exception;
  if (!s.ok) return {};
  Finished f;
  f.output = read_all(s.fd);
  f.status = wait_for(s.pid);
  return f;
}

bool is_root() { return getuid() == 0; }

// Runs `body` in a forked child and returns what it wrote to the pipe it is
// given. The child calls no JNI: only system calls and the plain launcher.
template <typename Body>
std::string in_forked_helper(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    body(fds[1]);
    // Leaves without running the exit handlers or flushing the stdio buffers that the child copied
    // from the test process.
    _exit(0);
  }
  // The parent has to give up its copy of the write end, or read_all would not see the end of the
  // pipe when the child exits.
  close(fds[1]);
  std::string out = read_all(fds[0]);
  int status = 0;
  // Reaps the helper, so that later checks for leftover children do not find it.
  waitpid(pid, &status, 0);
  return out;
}

// Writes straight to the descriptor, because the helper ends with _exit and buffered output would
// be lost. Returning void lets the lambdas write "return put(...)" to report and stop in one
// statement.
void put(int fd, const std::string& s) {
  ssize_t ignored = write(fd, s.data(), s.size());
  (void)ignored;
}

// In a forked helper: launches `req`, waits for the child and puts "exit N",
// or "not started" when the launch itself failed.
void put_launch_exit(int out, const halverin::launch_t& req) {
  pid_t pid;
  int fd;
  if (halverin::launch_process(req, &pid, &fd) != halverin::LAUNCH_OK) return put(out, "not started");
  close(fd);
  int st = 0;
  waitpid(pid, &st, 0);
  put(out, "exit " + std::to_string(WEXITSTATUS(st)));
}

class TempDir {
 public:
  TempDir() {
    // Has to be a writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/halverin-process-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

TEST(ProcessExec, ChildOutputAndStatusReachTheCaller) {
  TempDir dir;
  std::string script = dir.path() + "/no-interpreter-line";
  // The temporary stream is closed at the end of this statement, so the script is complete and no
  // longer open for writing when it is executed.
  std::ofstream(script) << "echo from-script\n";
  chmod(script.c_str(), 0755);
  struct Case {
    const char* name;
    std::vector<const char*> argv;
    // Both output streams of the child arrive in the one pipe, so "err" is expected after "out".
    // The number at the end of an "exec failed" line is the errno: 2 for a missing file, 13 for
    // one without permission to execute.
    std::string output;
    // A program that cannot be executed is not a failed start: exec succeeds, and the child prints
    // its line and exits with 1.
    int status;
  } cases[] = {
      {"both streams and exit status 3", {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, "out\nerr\n", 3},
      {"killed by signal 9", {"/bin/sh", "-c", "kill -9 $$"}, "", 137},
      {"name searched along PATH, arguments unchanged", {"echo", "a", "b c"}, "a b c\n", 0},
      {"null elements skipped", {"/bin/echo", nullptr, "x", nullptr}, "x\n", 0},
      {"missing program with a slash", {"/no/such/program"}, "exec failed /no/such/program -> 2\n", 1},
      {"missing program on the PATH", {"no-such-program-halverin"}, "exec failed no-such-program-halverin -> 2\n", 1},
      {"file that may not be executed", {"/etc/passwd"}, "exec failed /etc/passwd -> 13\n", 1},
      {"script without interpreter line runs under the shell", {script.c_str()}, "from-script\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch l;
    l.argv = c.argv;
    Finished f = run(l);
    EXPECT_EQ(f.output, c.output);
    EXPECT_EQ(f.status, c.status);
  }
}

TEST(ProcessExec, ChildEnvironmentIsInheritedWithEntriesApplied) {
  // Set before the snapshot below, so that the replace and remove cases have an inherited variable
  // to work on.
  setenv("HALVERIN_TEST_VAR", "old", 1);
  std::map<std::string, std::string> inherited;
  for (char** p = environ; *p != nullptr; p++) {
    std::string kv = *p;
    size_t eq = kv.find('=');
    // Splits at the first '=', so a value such as "b=c" keeps its own.
    inherited[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  struct Case {
    const char* name;
    std::vector<const char*> entries;
    std::map<std::string, const char*> changes;  // nullptr: removed
  } cases[] = {
      {"no entries: exactly the server's environment", {}, {}},
      {"an entry adds a variable", {"HALVERIN_ADDED=yes"}, {{"HALVERIN_ADDED", "yes"}}},
      {"an entry replaces a variable", {"HALVERIN_TEST_VAR=new"}, {{"HALVERIN_TEST_VAR", "new"}}},
      {"entries apply in order", {"HALVERIN_TEST_VAR=a", "HALVERIN_TEST_VAR=b=c"}, {{"HALVERIN_TEST_VAR", "b=c"}}},
      {"an entry without '=' removes the variable", {"HALVERIN_TEST_VAR"}, {{"HALVERIN_TEST_VAR", nullptr}}},
      {"null entries skipped", {nullptr, "HALVERIN_ADDED=1", nullptr}, {{"HALVERIN_ADDED", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> want = inherited;
    for (auto& [k, v] : c.changes) {
      if (v == nullptr) {
        want.erase(k);
      } else {
        want[k] = v;
      }
    }
    Launch l;
    // With -0 the entries end in a NUL byte, so a newline inside a value does not split it.
    l.argv = {"/usr/bin/env", "-0"};
    l.envp = c.entries;
    Finished f = run(l);
    std::map<std::string, std::string> got;
    size_t start = 0;
    // Steps from one NUL to the next: for "A=1\0B=2\0" the first entry is 0 to 3, and the second
    // starts at 4.
    for (size_t end; (end = f.output.find('\0', start)) != std::string::npos; start = end + 1) {
      std::string kv = f.output.substr(start, end - start);
      size_t eq = kv.find('=');
      got[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Compares the complete maps, so a variable that was lost or added by accident fails the case
    // as well.
    EXPECT_EQ(got, want);
    EXPECT_EQ(f.status, 0);
  }
  unsetenv("HALVERIN_TEST_VAR");
}

// Changes PATH in the child's entries alone. The server's own PATH is left as it is, so finding
// env in the first run would mean that the wrong one was searched.
TEST(ProcessExec, ProgramIsSearchedAlongTheChildsPath) {
  Launch l;
  l.argv = {"env"};
  l.envp = {"PATH=/halverin/none"};
  Finished f = run(l);
  EXPECT_EQ(f.output, "exec failed env -> 2\n");
  EXPECT_EQ(f.status, 1);
  // The search has to get past a directory that does not exist and an empty element, which by
  // convention means the current directory, before it reaches /usr/bin.
  l.envp = {"PATH=/halverin/none::/usr/bin"};
  l.argv = {"printf", "found"};
  f = run(l);
  EXPECT_EQ(f.output, "found");
}

TEST(ProcessExec, BadArgumentsAreRefusedBeforeAnyProcessStarts) {
  // Longer than the 4095 bytes allowed for directories, as 300 is longer than the 255 allowed for
  // names. Both strings are declared before the table because its entries keep pointers into them.
  std::string long_path(5000, 'p');
  std::string long_name(300, 'u');
  struct Case {
    const char* name;
    Launch launch;
    std::string exception;
  } cases[] = {
      {"null argv", {{}, {}, nullptr, "/", nullptr, nullptr, true}, "java.lang.NullPointerException: argv"},
      {"null envp", {{"/bin/true"}, {}, nullptr, "/", nullptr, nullptr, false, true}, "java.lang.NullPointerException: envp"},
      {"null pwd", {{"/bin/true"}, {}, nullptr, nullptr}, "java.lang.NullPointerException: pwd"},
      {"empty argv", {{}, {}}, "java.lang.IllegalArgumentException: argv has no program to execute"},
      {"argv of nulls only", {{nullptr, nullptr}, {}}, "java.lang.IllegalArgumentException: argv has no program to execute"},
      {"unknown user", {{"/bin/true"}, {}, nullptr, "/", "halverin-no-user"},
       "java.lang.IllegalArgumentException: setuid 'halverin-no-user' is an unknown <user-name>"},
      {"unknown group", {{"/bin/true"}, {}, nullptr, "/", nullptr, "halverin-no-group"},
       "java.lang.IllegalArgumentException: setuid 'halverin-no-group' is an unknown <group-name>"},
      {"working directory too long", {{"/bin/true"}, {}, nullptr, long_path.c_str()},
       "java.lang.IllegalArgumentException: pwd is longer than 4095 bytes"},
      {"root directory too long", {{"/bin/true"}, {}, long_path.c_str(), "/"},
       "java.lang.IllegalArgumentException: chroot is longer than 4095 bytes"},
      {"user name too long", {{"/bin/true"}, {}, nullptr, "/", long_name.c_str()},
       "java.lang.IllegalArgumentException: user is longer than 255 bytes"},
      {"group name too long", {{"/bin/true"}, {}, nullptr, "/", nullptr, long_name.c_str()},
       "java.lang.IllegalArgumentException: group is longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started s = start(c.launch);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.exception, c.exception);
    EXPECT_EQ(s.fd, -1);
    EXPECT_EQ(s.pid, -1);
    int status;
    errno = 0;
    // With no children at all waitpid gives -1 and ECHILD. It would give 0 for one still running
    // and a pid for one that had ended, so a process started by mistake shows either way.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child was started";
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(ProcessExec, ChildRunsAsTheRequestedUserAndGroup) {
  if (!is_root()) GTEST_SKIP() << "needs root";
  // Looked up at run time because the number differs between systems, while nobody is expected to
  // be 65534.
  gid_t daemon_gid = getgrnam("daemon")->gr_gid;
  std::string d = std::to_string(daemon_gid);
  struct Case {
    const char* name;
    const char* user;
    const char* group;
    std::string ids;  // uid, gid, all groups
  } cases[] = {
      {"user nobody with its own group and no root groups", "nobody", nullptr, "65534\n65534\n65534\n"},
      {"user nobody with group daemon", "nobody", "daemon", "65534\n" + d + "\n" + d + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch l;
    // id -G lists the supplementary groups too, so a single number there shows that the groups of
    // root were dropped and not just the primary one.
    l.argv = {"/bin/sh", "-c", "id -u; id -g; id -G; pwd"};
    l.user = c.user;
    l.group = c.group;
    l.pwd = "/tmp";
    Finished f = run(l);
    EXPECT_EQ(f.output, c.ids + "/tmp\n");
    EXPECT_EQ(f.status, 0);
  }
  Launch group_only;
  group_only.argv = {"/bin/sh", "-c", "id -u; id -g"};
  group_only.group = "daemon";
  // With a group alone the uid stays 0.
  EXPECT_EQ(run(group_only).output, "0\n" + d + "\n");
}

TEST(ProcessExec, RootAndWorkingDirectoryOfTheChild) {
  if (!is_root()) GTEST_SKIP() << "needs root";
  // The program has to be statically linked, as the new root holds nothing but this file and has
  // no shared libraries to load.
  if (access("/bin/busybox", X_OK) != 0) GTEST_SKIP() << "needs busybox-static";
  TempDir root;
  std::filesystem::create_directory(root.path() + "/bin");
  std::filesystem::copy_file("/bin/busybox", root.path() + "/bin/busybox");
  char cwd[4096];
  // The server's own directory, which the child is expected to keep when its chdir fails and no
  // new root was asked for.
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  struct Case {
    const char* name;
    std::string root;
    const char* pwd;
    std::vector<const char*> argv;
    std::string output;
    int status;
    // A pattern because the message carries a source line number. regex_match has to cover the
    // whole captured text, so an extra line fails the case.
    std::string stderr_pattern;
  } cases[] = {
      {"program runs inside the new root", root.path(), "/", {"/bin/busybox", "sh", "-c", "echo inside; pwd; ls /"},
       "inside\n/\nbin\n", 0, ""},
      {"missing root ends the child", "/halverin/no/root", "/", {"/bin/true"}, "", 1,
       "boot\\.cpp:[0-9]+ JniProcess\\.exec chroot failed /halverin/no/root\n"},
      {"missing working directory inside a new root ends the child", root.path(), "/missing", {"/bin/busybox", "true"}, "",
       1, "boot\\.cpp:[0-9]+ JniProcess\\.exec chdir failed /missing\n"},
      {"missing working directory without a new root is reported and skipped", "", "/halverin/no/dir", {"/bin/pwd"},
       std::string(cwd) + "\n", 0, "boot\\.cpp:[0-9]+ JniProcess\\.exec chdir failed /halverin/no/dir\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch l;
    l.argv = c.argv;
    l.root = c.root.c_str();
    l.pwd = c.pwd;
    // In place before the child starts, because chroot and chdir failures are written to the
    // server's stderr and not to the output pipe. It is read after run has reaped the child.
    StderrCapture cap;
    Finished f = run(l);
    std::string err = cap.finish();
    EXPECT_EQ(f.output, c.output);
    EXPECT_EQ(f.status, c.status);
    if (c.stderr_pattern.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(std::regex_match(err, std::regex(c.stderr_pattern))) << err;
    }
  }
}

TEST(ProcessExec, UnprivilegedServerCannotStartAChildAsAnotherUser) {
  if (!is_root()) GTEST_SKIP() << "needs root to drop privileges";
  StderrCapture cap;
  std::string status = in_forked_helper([](int out) {
    if (setgid(65534) != 0 || setuid(65534) != 0) return put(out, "cannot drop privileges");
    halverin::launch_t req;
    req.argv.add("/bin/true");
    req.has_user = true;
    strcpy(req.user, "daemon");
    strcpy(req.pwd, "/");
    put_launch_exit(out, req);
  });
  std::string err = cap.finish();
  EXPECT_EQ(status, "exit 1");
  uid_t daemon_uid = getpwnam("daemon")->pw_uid;
  EXPECT_EQ(err, "Can't setuid to " + std::to_string(daemon_uid) + ", received 65534\n");
}

// A server without the right to change groups: a child that asked for a group
// or for its user's groups and did not get them stops before its program,
// even where the user id itself is already the one asked for.
TEST(ProcessExec, UnprivilegedServerCannotGiveAChildAnotherGroup) {
  if (!is_root()) GTEST_SKIP() << "needs root to drop privileges";
  std::string d = std::to_string(getgrnam("daemon")->gr_gid);
  struct Case {
    const char* name;
    const char* user;
    const char* group;
    std::string err;
  } cases[] = {
      {"a group alone", nullptr, "daemon", "Can't setgid to " + d + ", received 65534\n"},
      {"its own user with another group", "nobody", "daemon", "Can't setgid to " + d + ", received 65534\n"},
      {"its own user, whose groups it does not have", "nobody", nullptr, "Can't setgroups to 65534, received none\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture cap;
    std::string status = in_forked_helper([&](int out) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
        return put(out, "cannot drop privileges");
      halverin::launch_t req;
      req.argv.add("/bin/true");
      req.has_user = c.user != nullptr;
      if (req.has_user) strcpy(req.user, c.user);
      req.has_group = c.group != nullptr;
      if (req.has_group) strcpy(req.group, c.group);
      strcpy(req.pwd, "/");
      put_launch_exit(out, req);
    });
    EXPECT_EQ(cap.finish(), c.err);
    EXPECT_EQ(status, "exit 1");
  }
}

TEST(ProcessExec, ClearSaveOnExecStopsDescriptorInheritance) {
  int fd = open("/dev/null", O_RDONLY);  // inheritable
  // Descriptors 0 to 2 are expected to keep their flags, so the probe needs a higher one.
  ASSERT_GE(fd, 3);
  std::string probe = "test -e /proc/self/fd/" + std::to_string(fd) + " && echo open || echo closed";
  Launch l;
  l.argv = {"/bin/sh", "-c", probe.c_str()};
  EXPECT_EQ(run(l).output, "open\n");
  int std_flags[3];
  // Recorded beforehand, so that the loop at the end can show the standard descriptors unchanged
  // whatever flags they started with.
  for (int i = 0; i < 3; i++) std_flags[i] = fcntl(i, F_GETFD);
  EXPECT_TRUE(Java_com_quendo_jni_JniProcess_clearSaveOnExec(env(), nullptr));
  EXPECT_EQ(run(l).output, "closed\n");
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "still open, marked close-on-exec";
  for (int i = 0; i < 3; i++) EXPECT_EQ(fcntl(i, F_GETFD), std_flags[i]) << "descriptor " << i;
  close(fd);
}

TEST(ProcessExec, WaitpidReportsRunningMissingAndInvalidChildren) {
  JNIEnv* e = env();
  Launch l;
  l.argv = {"/bin/sleep", "30"};
  Started s = start(l);
  ASSERT_TRUE(s.ok) << s.exception;
  // Without waiting, a running child gives -1. The errors below give -1 too, and just the
  // exception tells them apart, hence the check that none was raised.
  EXPECT_EQ(Java_com_quendo_jni_JniProcess_waitpid(e, nullptr, s.pid, JNI_FALSE), -1);
  EXPECT_EQ(take_exception(e), "");
  kill(s.pid, SIGKILL);
  EXPECT_EQ(wait_for(s.pid), 137);
  close(s.fd);
  struct Case {
    const char* name;
    int pid;
    std::string exception;
  } cases[] = {
      {"negative pid", -5, "java.lang.IllegalArgumentException: invalid pid"},
      {"a process that is not a child", 1, "java.lang.IllegalArgumentException: invalid result -1"},
      {"a child already reaped", s.pid, "java.lang.IllegalArgumentException: invalid result -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Java_com_quendo_jni_JniProcess_waitpid(e, nullptr, c.pid, JNI_TRUE), -1);
    EXPECT_EQ(take_exception(e), c.exception);
  }
}

TEST(ProcessExec, DescriptorLimitIsReadAndRaisedButNeverLowered) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(Java_com_quendo_jni_JniProcess_getFdMax(env(), nullptr), (jint)rl.rlim_cur);
  EXPECT_TRUE(Java_com_quendo_jni_JniProcess_isNativeBootAvailable(env(), nullptr));
  if (!is_root()) GTEST_SKIP() << "needs root to set the limits of the helpers";
  // Raising a hard limit needs CAP_SYS_RESOURCE, which containers often drop.
  bool can_raise = in_forked_helper([&](int out) {
                     struct rlimit up = {rl.rlim_max + 1, rl.rlim_max + 1};
                     if (setrlimit(RLIMIT_NOFILE, &up) == 0) put(out, "yes");
                   }) == "yes";
  struct Case {
    const char* name;
    rlim_t soft, hard;
    // Without privileges the soft limit may still rise as far as the hard one: 1000 with a hard
    // limit of 200000 becomes 131072, while 1000 with 1000 has no room to grow.
    bool unprivileged;
    std::string after;  // "soft hard"; cases whose start cannot be set here are skipped
  } cases[] = {
      {"raised to 131072 where the hard limit may grow", 1000, 1000, false,
       can_raise ? "131072 131072" : "1000 1000"},
      {"a higher limit is kept", 300000, 300000, false, "300000 300000"},
      {"raised below the hard limit, which is kept", 1000, 200000, true, "131072 200000"},
      {"unprivileged at a low hard limit stays unchanged", 1000, 1000, true, "1000 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = in_forked_helper([&](int out) {
      struct rlimit want = {c.soft, c.hard};
      // Comes before the privileges are dropped, because raising the hard limit afterwards would
      // be refused.
      if (setrlimit(RLIMIT_NOFILE, &want) != 0) return put(out, "unsupported");
      if (c.unprivileged && (setgid(65534) != 0 || setuid(65534) != 0)) return put(out, "cannot drop privileges");
      // Called with a null environment, so this native has to work without JNI, which a forked
      // copy of the JVM process could not rely on.
      jint r = Java_com_quendo_jni_JniProcess_setFdMax(nullptr, nullptr);
      struct rlimit now;
      getrlimit(RLIMIT_NOFILE, &now);
      if ((rlim_t)r != now.rlim_cur) return put(out, "result differs from the soft limit");
      put(out, std::to_string(now.rlim_cur) + " " + std::to_string(now.rlim_max));
    });
    if (got != "unsupported") {
      EXPECT_EQ(got, c.after);
    }
  }
}

// The children of a server whose other threads hold the environment, stdio
// and allocator locks at the moment of the fork: a child that took one of
// them before its program runs (putenv there, for one) would hang. Every child
// must end, with its error line intact.
TEST(ProcessExec, ChildrenForkedWhileOtherThreadsHoldLocksStillEnd) {
  fflush(stderr);
  // Keeps the real stderr while it points to /dev/null, where the lines of the busy thread go. The
  // chroot errors of the children go there too.
  int saved = dup(2);
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 2);
  close(devnull);
  // Replacing an existing variable takes the environment lock but keeps the
  // array in place, so the launcher's copy of it stays valid meanwhile.
  setenv("HALVERIN_SPIN", "0", 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; t++) {
    busy.emplace_back([&stop, t] {
      for (unsigned i = 0; !stop.load(); i++) {
        // Alternates between "0" and "1", so the variable is replaced over and over and the
        // environment lock is taken each time.
        setenv("HALVERIN_SPIN", i % 2 ? "1" : "0", 1);
        void* p = malloc(64 + (size_t)(i % 4096));
        if (t == 0) fprintf(stderr, "busy %p\n", p);
        free(p);
      }
    });
  }
  int ended = 0;
  int launched = 0;
  const int children = 100;
  for (int i = 0; i < children; i++) {
    // Built whole rather than assigned field by field: GCC 12 at -O3 keeps a memmove into the
    // empty vector's null storage on a path that never runs when an initializer list is assigned
    // to a fresh vector inside this loop, and warns about it (-Wnonnull).
    Launch l{{"/halverin/no/program"}, {"HALVERIN_CHILD=1"}, i % 2 == 0 ? nullptr : "/halverin/no/root"};
    Started s = start(l);
    // A failed start has no child to reap and is left out of the count, which the final comparison
    // with children then reports.
    if (!s.ok) continue;
    launched++;
    std::string out = read_all(s.fd);
    int status = -1;
    for (int rounds = 0; rounds < 1000; rounds++) {  // 10 s at most
      // Polls instead of blocking, so that a hung child fails the test and does not hang it.
      if (waitpid(s.pid, &status, WNOHANG) == s.pid) break;
      usleep(10000);
      // Marks the child as not ended yet; -1 after the loop means that the time ran out.
      status = -1;
    }
    if (status == -1) {
      // Ends and reaps a hung child without counting it, so it does not outlive the test.
      kill(s.pid, SIGKILL);
      waitpid(s.pid, &status, 0);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 1 &&
               out == (l.root == nullptr ? "exec failed /halverin/no/program -> 2\n" : "")) {
      ended++;
    }
  }
  stop = true;
  // The threads have to be gone before stderr and the variable are restored: one still running
  // could print to the real stderr or set the variable again.
  for (auto& t : busy) t.join();
  dup2(saved, 2);
  close(saved);
  unsetenv("HALVERIN_SPIN");
  EXPECT_EQ(launched, children);
  EXPECT_EQ(ended, children);
}

// The caller stops a child's output by closing its end of the pipe. A child
// started later must not have inherited that end: it would keep the pipe
// open and the first child would block on it for ever instead of ending.
TEST(ProcessExec, ClosingTheOutputEndsAChildWhileLaterChildrenRun) {
  Launch writer;
  // Writes without end, so it stops by itself just when the last read end of its pipe is closed.
  writer.argv = {"/usr/bin/yes"};
  Started w = start(writer);
  ASSERT_TRUE(w.ok) << w.exception;
  Launch later;
  later.argv = {"/bin/sleep", "30"};
  // Started while w.fd is still open, which is the moment at which the read end could be
  // inherited.
  Started s = start(later);
  ASSERT_TRUE(s.ok) << s.exception;
  close(w.fd);
  int status = 0;
  bool ended = false;
  // The sleeper runs for 30 seconds, longer than this loop, so it is still alive when the writer
  // is judged.
  for (int rounds = 0; rounds < 1000 && !ended; rounds++) {  // 10 s at most
    ended = waitpid(w.pid, &status, WNOHANG) == w.pid;
    if (!ended) usleep(10000);
  }
  if (!ended) {
    kill(w.pid, SIGKILL);
    waitpid(w.pid, &status, 0);
  }
  // Killed by SIGPIPE, or ended on EPIPE where the tests run with SIGPIPE ignored.
  EXPECT_TRUE(ended) << "the writer still runs after its reader closed";
  kill(s.pid, SIGKILL);
  EXPECT_EQ(wait_for(s.pid), 137);
  close(s.fd);
}

// Descriptors above the old fixed bound of 4095 reach a child as surely as
// low ones once setFdMax has raised the limit: every one up to the limit is
// marked, through the kernel's range call and through the loop that stands in
// for it on kernels without one.
TEST(ProcessExec, CloseOnExecReachesEveryDescriptorUpToTheLimit) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  const rlim_t want = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > 131072 ? 131072 : rl.rlim_max;
  if (want <= 4097) GTEST_SKIP() << "the hard limit " << rl.rlim_max << " leaves no room above 4096";
  const int top = (int)want - 1;
  struct Case {
    const char* name;
    void (*mark)(int first);
  } cases[] = {
      {"in one call", halverin::mark_cloexec_from},
      {"one by one", halverin::mark_cloexec_each},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = in_forked_helper([&](int out) {
      struct rlimit up = {want, rl.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &up) != 0) return put(out, "cannot raise the limit");
      int std_flags[3];
      for (int i = 0; i < 3; i++) std_flags[i] = fcntl(i, F_GETFD);
      int fd = open("/dev/null", O_RDONLY);
      std::string report;
      for (int n : {3, 4095, 4096, top}) {
        if (n != fd && dup2(fd, n) != n) return put(out, "cannot open " + std::to_string(n));
        if (fcntl(n, F_GETFD) & FD_CLOEXEC) return put(out, "dup2 marked " + std::to_string(n));
      }
      c.mark(3);
      for (int n : {3, 4095, 4096, top}) report += (fcntl(n, F_GETFD) & FD_CLOEXEC) ? "y" : "n";
      for (int i = 0; i < 3; i++) report += fcntl(i, F_GETFD) == std_flags[i] ? "=" : "!";
      put(out, report);
    });
    EXPECT_EQ(got, "yyyy===") << "descriptors 3, 4095, 4096, " << top << " marked; 0-2 untouched";
  }
}

// A pipe or fork the system refuses leaves no process and no descriptor
// behind, and says why. The limits are lowered in a forked helper.
TEST(ProcessExec, RefusedPipeOrForkGivesTheReasonAndLeavesNothing) {
  if (!is_root()) GTEST_SKIP() << "needs root to leave the process limit's exemption";
  struct Case {
    const char* name;
    bool few_descriptors;  // else: no more processes for the user
    halverin::launch_result_t result;
    int error;
  } cases[] = {
      {"descriptors used up", true, halverin::LAUNCH_PIPE_FAILED, EMFILE},
      {"process limit reached", false, halverin::LAUNCH_FORK_FAILED, EAGAIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = in_forked_helper([&](int out) {
      int lowest = dup(0);  // the descriptor the pipe would take first
      close(lowest);
      if (c.few_descriptors) {
        struct rlimit few = {(rlim_t)lowest + 1, (rlim_t)lowest + 1};  // one free descriptor, a pipe needs two
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) return put(out, "cannot lower the descriptor limit");
      } else {
        struct rlimit none = {0, 0};
        if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0)
          return put(out, "cannot drop privileges");
      }
      halverin::launch_t req;
      req.argv.add("/bin/true");
      strcpy(req.pwd, "/");
      pid_t pid = -1;
      int fd = -1;
      int error = 0;
      halverin::launch_result_t r = halverin::launch_process(req, &pid, &fd, &error);
      int next = dup(0);
      put(out, std::to_string((int)r) + " " + std::to_string(error) + " " + (next == lowest ? "clean" : "leaked"));
    });
    EXPECT_EQ(got, std::to_string((int)c.result) + " " + std::to_string(c.error) + " clean");
  }
}

// The launcher's pipe is close-on-exec from the moment it exists: a process
// another thread forks meanwhile, and that goes on to run a program, must not
// hold either end (the launched child's reader would wait for it). The
// processes here share the test's memory (as posix_spawn's do), so they are
// cheap enough to start thousands while launches run, and each looks at the
// descriptors it got at once instead of running a program.
struct fd_census_t {
  const std::vector<int>* inheritable;
  int end;
  int found;
};

int look_for_inherited_pipes(void* arg) {
  auto* c = static_cast<fd_census_t*>(arg);
  for (int fd = 3; fd < c->end; fd++) {
    int flags = fcntl(fd, F_GETFD);
    struct stat st;
    if (flags < 0 || (flags & FD_CLOEXEC) != 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
    if (std::find(c->inheritable->begin(), c->inheritable->end(), fd) == c->inheritable->end()) c->found = fd;
  }
  return 0;
}

TEST(ProcessExec, PipesOfALaunchNeverReachAProcessForkedMeanwhile) {
  if (HALVERIN_PORTABLE_BUILD) GTEST_SKIP() << "without pipe2 a pipe is marked close-on-exec only after it exists";
  std::vector<int> inheritable;
  int highest = 2;
  for (int fd = 3; fd < 4096; fd++) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    highest = fd;
    if ((flags & FD_CLOEXEC) == 0) inheritable.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> launches{0};
  std::thread launcher([&] {
    for (int i = 0; i < 300 && !stop.load(); i++) {
      halverin::launch_t req;
      req.argv.add("/bin/true");
      strcpy(req.pwd, "/");
      pid_t pid;
      int fd;
      if (halverin::launch_process(req, &pid, &fd) != halverin::LAUNCH_OK) continue;
      close(fd);
      int st;
      waitpid(pid, &st, 0);
      launches++;
    }
  });
  std::vector<char> stack(256 * 1024);
  int leaks = 0;
  int looks = 0;
  for (int i = 0; i < 200000 && launches.load() < 300; i++) {
    // The launcher's descriptors come after the highest open at the start.
    fd_census_t census{&inheritable, highest + 32, 0};
    pid_t pid = clone(look_for_inherited_pipes, stack.data() + stack.size(), CLONE_VM | SIGCHLD, &census);
    ASSERT_GT(pid, 0);
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    looks++;
    if (census.found != 0) leaks++;
  }
  stop = true;
  launcher.join();
  EXPECT_GT(launches.load(), 0);
  EXPECT_EQ(leaks, 0) << "of " << looks << " processes started beside " << launches.load() << " launches";
}
