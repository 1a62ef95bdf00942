// SPDX-License-Identifier: Apache-2.0
// The child's side of a launch, between fork and exec.
//
// The server is a multi-threaded JVM. After fork only the forking thread
// exists in the child, and any lock another thread held at that moment (the
// allocator's, stdio's, the user database's) stays locked for ever. So the
// child makes only async-signal-safe calls: everything it needs (argument
// list, final environment, the candidate paths of the PATH search, the
// supplementary groups) is prepared in the parent, and its error lines are
// assembled in stack buffers and written with write(2).
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include "process_launch.h"

namespace halverin {

namespace {

// The source name the child's error lines have always carried; whatever reads
// the server's standard error matches it, so it stays when the file is renamed.
constexpr const char* kMessageSource = "boot.cpp";

// One line assembled on the stack without the allocator or stdio; a text that
// does not fit is cut, the newline always ends the line.
class SafeLine {
 public:
  SafeLine& str(const char* s) {
    while (*s != 0 && len_ < sizeof(buf_) - 1) buf_[len_++] = *s++;
    return *this;
  }
  SafeLine& num(long long v) {
    char digits[24];
    int n = 0;
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    do {
      digits[n++] = (char)('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) digits[n++] = '-';
    while (n > 0 && len_ < sizeof(buf_) - 1) buf_[len_++] = digits[--n];
    return *this;
  }
  SafeLine& ids(const gid_t* ids, size_t n) {
    if (n == 0) str("none");
    for (size_t i = 0; i < n; i++) {
      if (i > 0) str(",");
      num((long long)ids[i]);
    }
    return *this;
  }
  void write_line(int fd) {
    buf_[len_++] = '\n';
    size_t done = 0;
    while (done < len_) {
      ssize_t w = write(fd, buf_ + done, len_ - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      done += (size_t)w;
    }
  }

 private:
  char buf_[4096 + 256];
  size_t len_ = 0;
};

// Tries the candidates as execvp does: a file that is not there is skipped,
// a permission failure is remembered, a file without a binary format runs
// under the shell, any other failure ends the search. Returns the errno.
int exec_search(const child_plan_t& p) {
  bool denied = false;
  int err = ENOENT;
  for (char* const* c = p.candidates; *c != nullptr; c++) {
    execve(*c, p.argv, p.envp);
    err = errno;
    if (err == ENOEXEC) {
      p.sh_argv[1] = *c;
      execve("/bin/sh", p.sh_argv, p.envp);
      err = errno;
    }
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      return err;
    }
  }
  return denied ? EACCES : err;
}

constexpr size_t kTooMany = ~size_t(0);

bool listed(const gid_t* sorted, size_t n, gid_t g) {
  size_t lo = 0;
  size_t hi = n;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (sorted[mid] == g) return true;
    if (sorted[mid] < g) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

// Whether the process's supplementary groups are exactly the planned ones.
// The kernel keeps them in an order of its own; the plan's are sorted and
// without repeats, so the same count, every one of them planned, is the same set.
bool groups_as_planned(const child_plan_t& p, size_t* seen) {
  int n = getgroups((int)(p.group_count + 1), p.groups_seen);
  if (n < 0) {
    *seen = kTooMany;
    return false;  // more groups than the room for one beyond the plan
  }
  *seen = (size_t)n;
  if ((size_t)n != p.group_count) return false;
  for (int i = 0; i < n; i++)
    if (!listed(p.groups, p.group_count, p.groups_seen[i])) return false;
  return true;
}

// The identity the child asked for, read back after the changes: a change the
// kernel refused or left half done (a group that the user namespace does not
// map, a server without the right to switch) must not let the program run with
// the server's groups or ids. The user id is reported first: when it failed it
// is the cause of the rest.
void check_identity(const child_plan_t& p) {
  if (p.set_uid) {
    uid_t real = getuid();
    uid_t effective = geteuid();
    if (real != p.uid || effective != p.uid) {
      SafeLine().str("Can't setuid to ").num((long long)p.uid).str(", received ")
          .num((long long)(real != p.uid ? real : effective)).write_line(2);
      _exit(1);
    }
  }
  if (p.set_gid) {
    gid_t real = getgid();
    gid_t effective = getegid();
    if (real != p.gid || effective != p.gid) {
      SafeLine().str("Can't setgid to ").num((long long)p.gid).str(", received ")
          .num((long long)(real != p.gid ? real : effective)).write_line(2);
      _exit(1);
    }
  }
  size_t seen = 0;
  if (p.set_uid && !groups_as_planned(p, &seen)) {
    SafeLine line;
    line.str("Can't setgroups to ").ids(p.groups, p.group_count).str(", received ");
    if (seen == kTooMany) {
      line.str("more than ").num((long long)p.group_count);
    } else {
      line.ids(p.groups_seen, seen);
    }
    line.write_line(2);
    _exit(1);
  }
}

}  // namespace

void run_child(const child_plan_t& p) {
  close(p.read_fd);
  bool rooted = p.root[0] != 0;
  if (rooted && chroot(p.root) != 0) {
    SafeLine().str(kMessageSource).str(":").num(__LINE__).str(" JniProcess.exec chroot failed ").str(p.root).write_line(2);
    _exit(1);
  }
  // The results are not looked at here: check_identity reads back what each
  // change left, which also catches a call that succeeded without effect.
  // Without setgroups the child would keep the server's supplementary groups
  // (root's group among them) under the new user id.
  if (p.set_uid) {
    int ignored = setgroups(p.group_count, p.groups);
    (void)ignored;
  }
  if (p.set_gid) {
    int ignored = setregid(p.gid, p.gid);
    (void)ignored;
  }
  if (p.set_uid) {
    int ignored = setreuid(p.uid, p.uid);
    (void)ignored;
  }
  check_identity(p);
  if (chdir(p.pwd) != 0) {
    SafeLine().str(kMessageSource).str(":").num(__LINE__).str(" JniProcess.exec chdir failed ").str(p.pwd).write_line(2);
    if (rooted) _exit(1);
  }
  dup2(p.write_fd, 1);
  dup2(p.write_fd, 2);
  if (p.write_fd > 2) {
    close(p.write_fd);
  } else {
    // The pipe landed on 1 or 2 itself (the server had them closed): dup2
    // onto itself kept close-on-exec, which would lose the output.
    fcntl(p.write_fd, F_SETFD, 0);
  }
  int err = exec_search(p);
  SafeLine().str("exec failed ").str(p.argv[0]).str(" -> ").num(err).write_line(2);
  _exit(1);
}

}  // namespace halverin
