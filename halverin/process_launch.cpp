// SPDX-License-Identifier: Apache-2.0
// The parent's side of a launch: the user's groups, the PATH candidates and
// the shell's argument list prepared, then the pipe and the fork. The child's
// side is in process_child.cpp, the JNI entry that fills the request in
// process_jni.cpp.
#include "process_launch.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform.h"
#include "users.h"

namespace halverin {

namespace {

// Frees a malloc'd block when the call that took it returns.
struct heap_block_t {
  void* p = nullptr;
  ~heap_block_t() { free(p); }
};

// Both ends close-on-exec, so a child another thread starts meanwhile does not
// keep our pipe open (the reader would never see the end of the output).
// Where pipe2 is missing a fork between the two calls can still inherit it.
bool make_pipe(int fds[2]) {
#if HAVE_PIPE2
  return pipe2(fds, O_CLOEXEC) == 0;
#else
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

int compare_gid(const void* a, const void* b) {
  gid_t x = *static_cast<const gid_t*>(a);
  gid_t y = *static_cast<const gid_t*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// The user's supplementary groups with `gid`, as a login would set them,
// sorted and without repeats so that the child can compare them with what the
// kernel kept.
bool user_groups(const char* user, gid_t gid, heap_block_t* groups, size_t* count) {
  int n = 64;
  for (int attempt = 0; attempt < 8; attempt++) {
    free(groups->p);
    groups->p = malloc((size_t)n * sizeof(gid_t));
    if (groups->p == nullptr) return false;
    int want = n;
    if (getgrouplist(user, gid, static_cast<gid_t*>(groups->p), &want) >= 0) {
      gid_t* g = static_cast<gid_t*>(groups->p);
      qsort(g, (size_t)want, sizeof(gid_t), compare_gid);
      size_t kept = 0;
      for (int i = 0; i < want; i++)
        if (kept == 0 || g[kept - 1] != g[i]) g[kept++] = g[i];
      *count = kept;
      return true;
    }
    n = want > n ? want : n * 2;
  }
  static_cast<gid_t*>(groups->p)[0] = gid;
  *count = 1;
  return true;
}

}  // namespace

launch_result_t launch_process(const launch_t& req, pid_t* pid, int* read_fd, int* error) {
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
  heap_block_t groups_seen;
  if (req.has_user) {
    if (!user_groups(req.user, gid, &groups, &p.group_count)) return LAUNCH_NO_MEMORY;
    groups_seen.p = malloc((p.group_count + 1) * sizeof(gid_t));
    if (groups_seen.p == nullptr) return LAUNCH_NO_MEMORY;
  }
  p.groups = static_cast<const gid_t*>(groups.p);
  p.groups_seen = static_cast<gid_t*>(groups_seen.p);

  string_list_t candidates;
  if (!path_candidates(req.argv[0], req.env, &candidates)) return LAUNCH_NO_MEMORY;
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
  if (!make_pipe(fds)) {
    if (error != nullptr) *error = errno;
    return LAUNCH_PIPE_FAILED;
  }
  p.read_fd = fds[0];
  p.write_fd = fds[1];
  pid_t child = fork();
  if (child < 0) {
    if (error != nullptr) *error = errno;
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
