// Internal interface of the process and identity natives: the child launcher
// of the boot unit and the helpers the user-switch and ownership natives share
// with it. Nothing here is exported from the library.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace halverin {

// User and group database look-ups through the reentrant calls, so a look-up
// on one Java thread never races another thread's on the static result of
// getpwnam/getgrnam. False when no such entry exists (or the database fails).
bool find_user(const char* name, uid_t* uid, gid_t* gid);
bool find_group(const char* name, gid_t* gid);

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
  char user[256] = {};
  bool has_group = false;
  char group[256] = {};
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

// The word after "Linux version " in the file at `path`, cut to `size - 1`
// bytes; "2.4.0-unknown" when the file cannot be read or holds no such word.
void read_kernel_word(const char* path, char* word, size_t size);

}  // namespace halverin
