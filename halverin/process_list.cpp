// SPDX-License-Identifier: Apache-2.0
// The launcher's lists: the argument and environment lists handed to execve,
// the environment entries applied to the inherited environment, and the
// candidate paths of the PATH search, all built before the fork.
#include <stdlib.h>
#include <string.h>

#include "process_launch.h"

namespace halverin {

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

bool path_candidates(const char* file, const string_list_t& env, string_list_t* out) {
  if (file[0] == 0) return true;
  if (strchr(file, '/') != nullptr) return out->add(file);
  const char* path = "/bin:/usr/bin";  // the C library's default when PATH is unset
  for (size_t i = 0; i < env.size(); i++)
    if (strncmp(env[i], "PATH=", 5) == 0) path = env[i] + 5;
  size_t file_len = strlen(file);
  while (true) {
    const char* colon = strchrnul(path, ':');
    size_t dir_len = (size_t)(colon - path);
    char* joined = static_cast<char*>(malloc(dir_len + file_len + 2));
    if (joined == nullptr) return false;
    // An empty element names the working directory.
    if (dir_len == 0) {
      memcpy(joined, file, file_len + 1);
    } else {
      memcpy(joined, path, dir_len);
      joined[dir_len] = '/';
      memcpy(joined + dir_len + 1, file, file_len + 1);
    }
    bool added = out->add(joined);
    free(joined);
    if (!added) return false;
    if (*colon == 0) return true;
    path = colon + 1;
  }
}

}  // namespace halverin
