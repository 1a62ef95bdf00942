// SPDX-License-Identifier: Apache-2.0
// Statement frames of the stack-trace cache. Reading the SQL text needs the
// local-variable capability, which the JVM grants a live environment only when
// the library was named as an agent at start-up: the normal run checks that
// the capture is not even tried, then starts this binary again with the agent
// to check the rules of a capture whose thread has moved on.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "stack_cache.h"
#include "profile_test_env.h"

extern char** environ;

using halverin_test::env;
using profile_test::add_stack;
using profile_test::Stack;
using profile_test::TestJvmti;

namespace {

const char kOpts[] = "HALVERIN_TEST_JVM_OPTS";

bool agent_at_start_up() {
  const char* opts = getenv(kOpts);
  return opts != nullptr && strstr(opts, "-agentpath:") != nullptr;
}

bool holds_local_variables(jvmtiEnv* jvmti) {
  jvmtiCapabilities caps;
  memset(&caps, 0, sizeof(caps));
  return jvmti->GetCapabilities(&caps) == JVMTI_ERROR_NONE && caps.can_access_local_variables;
}

// Runs the tests matching `filter` in a new process of this binary whose JVM
// loads the library as its agent; its exit status, or -1 when it hangs.
int run_with_agent(const std::string& lib_dir, const std::string& filter) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; e++)
    if (strncmp(*e, kOpts, sizeof(kOpts) - 1) != 0) vars.push_back(*e);
  vars.push_back(std::string(kOpts) + "=-agentpath:" + lib_dir + "/libhalverin.so");
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(&v[0]);
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", arg = "--gtest_filter=" + filter;
  char* argv[] = {&exe[0], &arg[0], nullptr};
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  for (int waited_ms = 0; waited_ms < 120000; waited_ms += 20) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

TEST(StatementCapture, TextIsReadOnlyWhileTheThreadStaysInTheFrame) {
  TestJvmti jvmti;
  env()->PushLocalFrame(64);
  jmethodID execute = profile_test::method_of_new_class("com/quendo/sql/UserStatement", "execute");
  jmethodID length = env()->GetMethodID(env()->FindClass("java/lang/String"), "length", "()I");
  ASSERT_NE(execute, nullptr);
  ASSERT_NE(length, nullptr);
  lru_cache_t* cache = profile_create(jvmti.get(), 8);
  ASSERT_NE(cache, nullptr);
  // The sample claims to be of this thread, which runs no Java method at all:
  // whenever the text can be read, the check of the frame fails.
  const Stack stacks[] = {{execute}, {length, execute}};

  if (!agent_at_start_up()) {
    for (const Stack& s : stacks) add_stack(jvmti.get(), cache, s);
    for (cache_item_t* it = cache->head1; it != nullptr; it = it->next_lru) {
      EXPECT_EQ(it->needs_filling, 0) << "the capability is refused before the frame is looked at";
      EXPECT_EQ(it->stack[it->frame_count - 1].arg_string, nullptr);
    }
    EXPECT_FALSE(holds_local_variables(jvmti.get()));
    const char* lib_dir = getenv("HALVERIN_LIB_DIR");
    if (lib_dir == nullptr) GTEST_SKIP() << "HALVERIN_LIB_DIR not set: no run with the agent";
    EXPECT_EQ(run_with_agent(lib_dir, "StatementCapture.*"), 0) << "the run with the agent failed, see its output";
    env()->PopLocalFrame(nullptr);
    return;
  }

  for (const Stack& s : stacks) {
    SCOPED_TRACE(s.size());
    int statement = static_cast<int>(s.size()) - 1;
    add_stack(jvmti.get(), cache, s);
    EXPECT_TRUE(holds_local_variables(jvmti.get()));
    cache_item_t* item = cache->head1;
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->stack[statement].class_name, "com.quendo.sql.UserStatement");
    EXPECT_STREQ(item->stack[statement].method_name, "execute");
    EXPECT_EQ(item->stack[statement].arg_string, nullptr);
    EXPECT_EQ(item->needs_filling, 1);

    // The next hit resolves every frame again and tries the text once more.
    for (int j = 0; j < item->frame_count; j++) item->stack[j].class_name = item->stack[j].method_name = nullptr;
    add_stack(jvmti.get(), cache, s);
    EXPECT_EQ(item->count, 2);
    EXPECT_STREQ(item->stack[0].class_name, statement == 0 ? "com.quendo.sql.UserStatement" : "java.lang.String");
    EXPECT_STREQ(item->stack[statement].method_name, "execute");
    EXPECT_EQ(item->stack[statement].arg_string, nullptr);
    EXPECT_EQ(item->needs_filling, 1);
  }
  // Other frames are never checked.
  add_stack(jvmti.get(), cache, {length});
  EXPECT_EQ(cache->head1->needs_filling, 0);
  env()->PopLocalFrame(nullptr);
}
