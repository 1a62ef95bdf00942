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

// Applies one environment entry to `env` (NAME=value strings) as putenv
// would in the child: it replaces the variable of the same name or adds one;
// an entry without '=' removes the variable it names. False when memory ran out.
bool apply_environment_entry(string_list_t* env, const char* entry);

// Forks and executes `req`. On LAUNCH_OK the child's id and the reading end of
// its output pipe are stored; on any other result nothing was started.
launch_result_t launch_process(const launch_t& req, pid_t* pid, int* read_fd);

}  // namespace halverin
