// SPDX-License-Identifier: Apache-2.0
// The launcher's environment and PATH handling on any entries: the child's
// environment after each entry (replace the variable, add it, or remove it
// when the entry has no '='), and the list of paths the PATH search would try
// for a program name, both held against a plain model.
// Input: NUL-separated strings; the first is the program name, the rest
// environment entries applied in order to a small inherited environment.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

// The PATH search is internal to its unit.
#include "../../halverin/process_list.cpp"

namespace {

using Env = std::vector<std::string>;

void model_apply(Env* env, const std::string& entry) {
  size_t eq = entry.find('=');
  std::string name = entry.substr(0, eq);
  Env out;
  bool replaced = false;
  for (const std::string& have : *env) {
    bool same = have.size() > name.size() && have.compare(0, name.size(), name) == 0 && have[name.size()] == '=';
    if (!same) {
      out.push_back(have);
    } else if (eq != std::string::npos && !replaced) {
      out.push_back(entry);
      replaced = true;
    }
  }
  if (eq != std::string::npos && !replaced) out.push_back(entry);
  *env = out;
}

Env model_candidates(const std::string& file, const Env& env) {
  if (file.empty()) return {};
  if (file.find('/') != std::string::npos) return {file};
  std::string path = "/bin:/usr/bin";
  for (const std::string& e : env)
    if (e.compare(0, 5, "PATH=") == 0) path = e.substr(5);
  Env out;
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    out.push_back(dir.empty() ? file : dir + "/" + file);
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

Env contents(const halverin::string_list_t& list) {
  Env out;
  for (size_t i = 0; i < list.size(); i++) out.emplace_back(list[i]);
  if (list.data()[list.size()] != nullptr) abort();  // execve needs the terminator
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back() += (char)data[i];
    }
  }
  const Env inherited = {"HOME=/root", "PATH=/usr/local/bin:/usr/bin", "LANG=C", "PATH=/sbin"};
  halverin::string_list_t env;
  Env model;
  for (const std::string& e : inherited) {
    if (!env.add(e.c_str())) abort();
    model.push_back(e);
  }
  for (size_t i = 1; i < parts.size(); i++) {
    if (!halverin::apply_environment_entry(&env, parts[i].c_str())) abort();
    model_apply(&model, parts[i]);
    if (contents(env) != model) abort();
  }
  halverin::string_list_t candidates;
  if (!halverin::path_candidates(parts[0].c_str(), env, &candidates)) abort();
  if (contents(candidates) != model_candidates(parts[0], model)) abort();
  return 0;
}
