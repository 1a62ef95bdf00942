// SPDX-License-Identifier: Apache-2.0
// Internal interface of the process launcher. Nothing here is
// exported from the library.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "users.h"

namespace halverin {

// A growable NULL-terminated list of heap strings, in the form execve takes.
// It is filled before the fork; the child only reads it.
class string_list_t {
 public:
  string_list_t() = default;
  ~string_list_t();
  string_list_t(const string_list_t&) = delete;
  string_list_t& operator=(const string_list_t&) = delete;

  // Each false only when memory ran out.
  bool add(const char* s);
  bool replace(size_t i, const char* s);
  void remove(size_t i);

  size_t size() const { return count_; }
  const char* operator[](size_t i) const { return items_[i]; }
  char* const* data() const;

 private:
  bool reserve_one();
  char** items_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
};

// What one launch needs, already copied out of Java. `env` is the child's
// whole environment; `user`/`group` are used only when the flags are set.
struct launch_t {
  string_list_t argv;
  string_list_t env;
  char root[4096] = {};  // empty: no root change
  char pwd[4096] = {};
  bool has_user = false;
  char user[kUserNameRoom] = {};
  bool has_group = false;
  char group[kUserNameRoom] = {};
};

enum launch_result_t {
  LAUNCH_OK,
  LAUNCH_NO_PROGRAM,
  LAUNCH_NO_USER,
  LAUNCH_NO_GROUP,
  LAUNCH_NO_MEMORY,
  LAUNCH_PIPE_FAILED,
  LAUNCH_FORK_FAILED,
};

// The paths execvp would try for `file`, searched along the PATH of the
// child's final environment `env` (the inherited PATH may differ from it).
// False when memory ran out.
bool path_candidates(const char* file, const string_list_t& env, string_list_t* out);

// Applies one environment entry to `env` (NAME=value strings) as putenv
// would in the child: it replaces the variable of the same name or adds one;
// an entry without '=' removes the variable it names. False when memory ran out.
bool apply_environment_entry(string_list_t* env, const char* entry);

// Forks and executes `req`. On LAUNCH_OK the child's id and the reading end of
// its output pipe are stored; on any other result nothing was started, and
// `error` (when given) receives the errno of the pipe or fork that failed.
launch_result_t launch_process(const launch_t& req, pid_t* pid, int* read_fd, int* error = nullptr);

// Everything the child uses between fork and exec, prepared before the fork.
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
  const gid_t* groups;  // sorted, without repeats; set with the user
  size_t group_count;
  gid_t* groups_seen;   // room for group_count + 1 ids, where the child reads its groups back
  int read_fd;
  int write_fd;
};

// The child's side of a launch: its root, identity, working directory and
// output, then the program. Only async-signal-safe calls; it never returns.
[[noreturn]] void run_child(const child_plan_t& p);

// Marks every descriptor from `first` up to the soft descriptor limit
// close-on-exec, one by one.
void mark_cloexec_each(int first);
// The same, in one call where the kernel offers one (else one by one).
void mark_cloexec_from(int first);

}  // namespace halverin
