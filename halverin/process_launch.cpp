// The process launcher of libhalverin: child processes started from the server, their
// exit status, descriptor inheritance and the descriptor limit.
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
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "com_quendo_jni_JniProcess.h"
#include "halverin_os.h"
#include "jni_util.h"
#include "process_launch.h"
#include "users.h"

extern char** environ;

namespace halverin {

namespace {

// The source name the child's error lines have always carried; whatever reads
// the server's standard error matches it, so it stays when the file is renamed.
constexpr const char* kMessageSource = "boot.cpp";

// Frees a malloc'd block when the call that took it returns.
struct heap_block_t {
  void* p = nullptr;
  ~heap_block_t() { free(p); }
};

}  // namespace

string_list_t::~string_list_t() {
  for (size_t i = 0; i < count_; i++) free(items_[i]);
  free(items_);
}

bool string_list_t::reserve_one() {
  if (count_ + 1 < capacity_) return true;
  size_t cap = capacity_ == 0 ? 16 : capacity_ * 2;
  char** grown = static_cast<char**>(realloc(items_, cap * sizeof(char*)));
  if (grown == nullptr) return false;
  items_ = grown;
  capacity_ = cap;
  return true;
}

bool string_list_t::add(const char* s) {
  char* copy = strdup(s);
  if (copy == nullptr || !reserve_one()) {
    free(copy);
    return false;
  }
  items_[count_++] = copy;
  items_[count_] = nullptr;
  return true;
}

bool string_list_t::replace(size_t i, const char* s) {
  char* copy = strdup(s);
  if (copy == nullptr) return false;
  free(items_[i]);
  items_[i] = copy;
  return true;
}

void string_list_t::remove(size_t i) {
  free(items_[i]);
  memmove(items_ + i, items_ + i + 1, (count_ - i) * sizeof(char*));  // the terminator moves too
  count_--;
}

char* const* string_list_t::data() const {
  static char* const empty[1] = {nullptr};
  return items_ != nullptr ? items_ : empty;
}

bool apply_environment_entry(string_list_t* env, const char* entry) {
  const char* eq = strchr(entry, '=');
  size_t name_len = eq != nullptr ? (size_t)(eq - entry) : strlen(entry);
  bool replaced = false;
  for (size_t i = 0; i < env->size();) {
    const char* have = (*env)[i];
    bool same = strncmp(have, entry, name_len) == 0 && have[name_len] == '=';
    if (!same) {
      i++;
    } else if (eq != nullptr && !replaced) {
      if (!env->replace(i++, entry)) return false;
      replaced = true;
    } else {
      env->remove(i);
    }
  }
  return eq == nullptr || replaced || env->add(entry);
}

namespace {

// The paths execvp would try for `file`, searched along the PATH of the
// child's final environment (the inherited PATH may differ from it).
bool search_candidates(const char* file, const string_list_t& env, string_list_t* out) {
  if (file[0] == 0) return true;
  if (strchr(file, '/') != nullptr) return out->add(file);
  const char* path = "/bin:/usr/bin";  // the C library's default when PATH is unset
  for (size_t i = 0; i < env.size(); i++)
    if (strncmp(env[i], "PATH=", 5) == 0) path = env[i] + 5;
  size_t file_len = strlen(file);
  while (true) {
    const char* colon = strchrnul(path, ':');
    size_t dir_len = (size_t)(colon - path);
    heap_block_t joined;
    joined.p = malloc(dir_len + file_len + 2);
    if (joined.p == nullptr) return false;
    char* j = static_cast<char*>(joined.p);
    // An empty element names the working directory.
    if (dir_len == 0) {
      memcpy(j, file, file_len + 1);
    } else {
      memcpy(j, path, dir_len);
      j[dir_len] = '/';
      memcpy(j + dir_len + 1, file, file_len + 1);
    }
    if (!out->add(j)) return false;
    if (*colon == 0) return true;
    path = colon + 1;
  }
}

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

// Everything the child uses, prepared before the fork.
struct child_plan_t {
  char* const* argv;
  char* const* envp;
  char* const* candidates;
  char** sh_argv;  // "/bin/sh", <candidate>, argv[1...], NULL
  const char* root;
  const char* pwd;
  bool set_uid;
  uid_t uid;
  bool set_gid;
  gid_t gid;
  const gid_t* groups;
  size_t group_count;
  int read_fd;
  int write_fd;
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

[[noreturn]] void run_child(const child_plan_t& p) {
  close(p.read_fd);
  bool rooted = p.root[0] != 0;
  if (rooted && chroot(p.root) != 0) {
    SafeLine().str(kMessageSource).str(":").num(__LINE__).str(" JniProcess.exec chroot failed ").str(p.root).write_line(2);
    _exit(1);
  }
  if (p.set_uid) {
    // Without this the child would keep the server's supplementary groups
    // (root's group among them) under the new user id.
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
    uid_t got = getuid();
    if (got != p.uid) {
      SafeLine().str("Can't setuid to ").num((long long)p.uid).str(", received ").num((long long)got).write_line(2);
      _exit(1);
    }
  }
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

// Both ends close-on-exec, so a child another thread starts meanwhile does not
// keep our pipe open (the reader would never see the end of the output).
bool make_pipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

// The user's supplementary groups with `gid`, as a login would set them.
bool user_groups(const char* user, gid_t gid, heap_block_t* groups, size_t* count) {
  int n = 64;
  for (int attempt = 0; attempt < 8; attempt++) {
    free(groups->p);
    groups->p = malloc((size_t)n * sizeof(gid_t));
    if (groups->p == nullptr) return false;
    int want = n;
    if (getgrouplist(user, gid, static_cast<gid_t*>(groups->p), &want) >= 0) {
      *count = (size_t)want;
      return true;
    }
    n = want > n ? want : n * 2;
  }
  static_cast<gid_t*>(groups->p)[0] = gid;
  *count = 1;
  return true;
}

}  // namespace

launch_result_t launch_process(const launch_t& req, pid_t* pid, int* read_fd) {
  if (req.argv.size() == 0) return LAUNCH_NO_PROGRAM;
  child_plan_t p{};
  uid_t uid = 0;
  gid_t gid = 0;
  if (req.has_user) {
    if (!find_user(req.user, &uid, &gid)) return LAUNCH_NO_USER;
    p.set_uid = p.set_gid = true;
  }
  if (req.has_group) {
    if (!find_group(req.group, &gid)) return LAUNCH_NO_GROUP;
    p.set_gid = true;
  }
  p.uid = uid;
  p.gid = gid;
  heap_block_t groups;
  if (req.has_user && !user_groups(req.user, gid, &groups, &p.group_count)) return LAUNCH_NO_MEMORY;
  p.groups = static_cast<const gid_t*>(groups.p);

  string_list_t candidates;
  if (!search_candidates(req.argv[0], req.env, &candidates)) return LAUNCH_NO_MEMORY;
  heap_block_t sh_argv;
  sh_argv.p = malloc((req.argv.size() + 2) * sizeof(char*));
  if (sh_argv.p == nullptr) return LAUNCH_NO_MEMORY;
  p.sh_argv = static_cast<char**>(sh_argv.p);
  static char sh[] = "/bin/sh";
  p.sh_argv[0] = sh;
  p.sh_argv[1] = nullptr;
  memcpy(p.sh_argv + 2, req.argv.data() + 1, req.argv.size() * sizeof(char*));  // with the terminator
  p.argv = req.argv.data();
  p.envp = req.env.data();
  p.candidates = candidates.data();
  p.root = req.root;
  p.pwd = req.pwd;

  int fds[2];
  if (!make_pipe(fds)) return LAUNCH_PIPE_FAILED;
  p.read_fd = fds[0];
  p.write_fd = fds[1];
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return LAUNCH_FORK_FAILED;
  }
  if (child == 0) run_child(p);
  close(fds[1]);
  *pid = child;
  *read_fd = fds[0];
  return LAUNCH_OK;
}

}  // namespace halverin

namespace {

const char kNpe[] = "java/lang/NullPointerException";
const char kIae[] = "java/lang/IllegalArgumentException";

// The bounded copy of a Java string into `buf`: false when the characters
// cannot be obtained (an exception is then pending) or do not fit. A longer
// path or name is refused rather than cut, since a cut one would name another
// directory or another user.
template <size_t N>
bool get_utf8(JNIEnv* env, jstring s, char (&buf)[N], const char* what) {
  long n = halverin::copy_utf(env, s, buf, N);
  if (n < 0) return false;
  if ((size_t)n >= N) {
    halverin_printf_exception(env, kIae, "%s is longer than %d bytes", what, (int)N - 1);
    return false;
  }
  return true;
}

// Calls `use` with the characters of each element of a Java string array, in
// order; null elements are skipped. False with an exception pending when an
// element cannot be read, or when `use` fails (out of memory).
template <typename Use>
bool each_string(JNIEnv* env, jobjectArray array, Use use) {
  jsize n = env->GetArrayLength(array);
  for (jsize i = 0; i < n; i++) {
    halverin::ScopedLocalRef<jstring> s(env, (jstring)env->GetObjectArrayElement(array, i));
    if (env->ExceptionCheck()) return false;
    if (!s) continue;
    halverin::ScopedUtfChars chars(env, s.get());
    if (!chars) return false;
    if (!use(chars.c_str())) {
      halverin_throw_exception(env, "java/lang/OutOfMemoryError", "exec");
      return false;
    }
  }
  return true;
}

// Replaces a pending lookup error with the exception callers expect.
void raise_lookup_failure(JNIEnv* env, const char* message) {
  env->ExceptionClear();
  halverin_throw_exception(env, kNpe, message);
}

// Reads the arguments of exec into `req`; false with an exception pending.
bool read_launch(JNIEnv* env, jobjectArray j_argv, jobjectArray j_envp, jstring j_chroot, jstring j_pwd,
                 jstring j_user, jstring j_group, halverin::launch_t* req) {
  if (!each_string(env, j_argv, [&](const char* s) { return req->argv.add(s); })) return false;
  if (req->argv.size() == 0) {
    halverin_throw_exception(env, kIae, "argv has no program to execute");
    return false;
  }
  // The inherited environment, then the entries applied in order: the child
  // gets it ready-made and never calls putenv after the fork.
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    if (!req->env.add(*e)) {
      halverin_throw_exception(env, "java/lang/OutOfMemoryError", "exec");
      return false;
    }
  }
  if (!each_string(env, j_envp, [&](const char* s) { return halverin::apply_environment_entry(&req->env, s); }))
    return false;
  if (j_chroot != nullptr && !get_utf8(env, j_chroot, req->root, "chroot")) return false;
  if (!get_utf8(env, j_pwd, req->pwd, "pwd")) return false;
  req->has_user = j_user != nullptr;
  if (req->has_user && !get_utf8(env, j_user, req->user, "user")) return false;
  req->has_group = j_group != nullptr;
  return !req->has_group || get_utf8(env, j_group, req->group, "group");
}

jint soft_fd_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur == RLIM_INFINITY) return -1;
  return rl.rlim_cur > (rlim_t)INT_MAX ? INT_MAX : (jint)rl.rlim_cur;
}

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniProcess_exec(JNIEnv* env, jobject obj, jobjectArray j_argv,
                                                              jobjectArray j_envp, jstring j_chroot, jstring j_pwd,
                                                              jstring j_user, jstring j_group) {
  if (j_argv == nullptr) {
    halverin_throw_exception(env, kNpe, "argv");
    return JNI_FALSE;
  }
  if (j_envp == nullptr) {
    halverin_throw_exception(env, kNpe, "envp");
    return JNI_FALSE;
  }
  if (j_pwd == nullptr) {
    halverin_throw_exception(env, kNpe, "pwd");
    return JNI_FALSE;
  }
  halverin::ScopedLocalRef<jclass> cls(env, env->FindClass("com/quendo/jni/JniProcess"));
  if (!cls) {
    raise_lookup_failure(env, "can't load JniProcess");
    return JNI_FALSE;
  }
  jfieldID stdout_fid = env->GetFieldID(cls.get(), "_stdoutFd", "I");
  jfieldID pid_fid = stdout_fid != nullptr ? env->GetFieldID(cls.get(), "_pid", "I") : nullptr;
  if (pid_fid == nullptr || !env->IsInstanceOf(obj, cls.get())) {
    raise_lookup_failure(env, "can't load field");
    return JNI_FALSE;
  }

  halverin::launch_t req;
  if (!read_launch(env, j_argv, j_envp, j_chroot, j_pwd, j_user, j_group, &req)) return JNI_FALSE;

  pid_t pid = -1;
  int read_fd = -1;
  switch (halverin::launch_process(req, &pid, &read_fd)) {
    case halverin::LAUNCH_OK:
      break;
    case halverin::LAUNCH_NO_PROGRAM:
      halverin_throw_exception(env, kIae, "argv has no program to execute");
      return JNI_FALSE;
    case halverin::LAUNCH_NO_USER:
      halverin_printf_exception(env, kIae, "setuid '%s' is an unknown <user-name>", req.user);
      return JNI_FALSE;
    case halverin::LAUNCH_NO_GROUP:
      halverin_printf_exception(env, kIae, "setuid '%s' is an unknown <group-name>", req.group);
      return JNI_FALSE;
    case halverin::LAUNCH_NO_MEMORY:
      halverin_throw_exception(env, "java/lang/OutOfMemoryError", "exec");
      return JNI_FALSE;
    case halverin::LAUNCH_PIPE_FAILED:
      halverin_throw_exception(env, "java/lang/IllegalStateException", "pipe failed");
      return JNI_FALSE;
    case halverin::LAUNCH_FORK_FAILED:
      halverin_throw_exception(env, kNpe, "can't fork");
      return JNI_FALSE;
  }
  env->SetIntField(obj, stdout_fid, read_fd);
  env->SetIntField(obj, pid_fid, pid);
  return JNI_TRUE;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniProcess_waitpid(JNIEnv* env, jclass, jint pid, jboolean is_block) {
  if (pid < 0) {
    halverin_throw_exception(env, kIae, "invalid pid");
    return -1;
  }
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, is_block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return -1;
  if (r < 0) {
    halverin_printf_exception(env, kIae, "invalid result %d", (int)r);
    return -1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniProcess_clearSaveOnExec(JNIEnv*, jclass) {
  for (int fd = 3; fd <= 4095; fd++) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return JNI_TRUE;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniProcess_getFdMax(JNIEnv*, jclass) { return soft_fd_limit(); }

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniProcess_setFdMax(JNIEnv*, jclass) {
  const rlim_t target = 131072;
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < target) {
    // Raise only: a hard limit above the target is kept, since an
    // unprivileged process could never get it back.
    struct rlimit want = {target, rl.rlim_max == RLIM_INFINITY || rl.rlim_max > target ? rl.rlim_max : target};
    if (setrlimit(RLIMIT_NOFILE, &want) != 0) {
      struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_NOFILE, &unlimited);
    }
  }
  return soft_fd_limit();
}

JNIEXPORT jboolean JNICALL Java_com_quendo_jni_JniProcess_isNativeBootAvailable(JNIEnv*, jclass) { return JNI_TRUE; }

}  // extern "C"
