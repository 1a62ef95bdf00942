// SPDX-License-Identifier: Apache-2.0
// The agent entry: what it claims at start-up, later environments can acquire.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jni_jvmti.h"
#include "jvm.h"

extern char** environ;

namespace {

jvmtiError add_capability(void (*set)(jvmtiCapabilities&)) {
  halverin::ScopedJvmtiEnv jvmti(halverin_test::vm());
  if (!jvmti) return JVMTI_ERROR_INTERNAL;
  jvmtiCapabilities caps;
  memset(&caps, 0, sizeof(caps));
  set(caps);
  return jvmti->AddCapabilities(&caps);
}

jvmtiError add_local_variables() {
  return add_capability([](jvmtiCapabilities& c) { c.can_access_local_variables = 1; });
}

bool started_as_agent() {
  const char* opts = getenv("HALVERIN_TEST_JVM_OPTS");
  return opts != nullptr && strncmp(opts, "-agentpath:", 11) == 0;
}

// Runs this test binary again, with the JVM started with the library as its
// agent, and returns its exit status (-1 when it had to be killed).
int run_under_agent(const char* lib_dir, const char* test) {
  std::vector<std::string> env_vars;
  for (char** e = environ; *e != nullptr; e++)
    if (strncmp(*e, "HALVERIN_TEST_JVM_OPTS=", 23) != 0) env_vars.push_back(*e);
  env_vars.push_back(std::string("HALVERIN_TEST_JVM_OPTS=-agentpath:") + lib_dir + "/libhalverin.so");
  std::vector<char*> envp;
  for (std::string& s : env_vars) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::string filter = std::string("--gtest_filter=") + test;
  char self[] = "unit_halverin";
  char* argv[] = {self, &filter[0], nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -3;
  int status = 0;
  for (int i = 0; i < 3000; i++) {  // at most 120 s
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    struct timespec ts = {0, 40 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

TEST(JvmtiAgent, StartUpClaimLetsLaterEnvironmentsAccessLocalVariables) {
  if (started_as_agent()) {
    // The agent disposed of its own environment, yet every later one gets all.
    EXPECT_EQ(add_local_variables(), JVMTI_ERROR_NONE);
    EXPECT_EQ(add_capability([](jvmtiCapabilities& c) { c.can_tag_objects = 1; }), JVMTI_ERROR_NONE);
    EXPECT_EQ(add_capability([](jvmtiCapabilities& c) { c.can_redefine_classes = 1; }), JVMTI_ERROR_NONE);
    return;
  }
  // Without it the live phase refuses the capability, and a late call of the
  // agent entry cannot change that but still returns 0.
  EXPECT_EQ(add_local_variables(), JVMTI_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(Agent_OnLoad(halverin_test::vm(), nullptr, nullptr), 0);
  EXPECT_EQ(add_local_variables(), JVMTI_ERROR_NOT_AVAILABLE);
  const char* lib_dir = getenv("HALVERIN_LIB_DIR");
  ASSERT_NE(lib_dir, nullptr) << "the library directory comes from the test environment";
  EXPECT_EQ(run_under_agent(lib_dir, "JvmtiAgent.StartUpClaimLetsLaterEnvironmentsAccessLocalVariables"), 0);
}
