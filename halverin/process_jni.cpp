// SPDX-License-Identifier: Apache-2.0
// The JNI entry that starts a child: the Java arguments unpacked into a
// launch request, the launch, and its outcome raised or stored in the object.
#include <string.h>

#include "com_quendo_jni_JniProcess.h"
#include "halverin_os.h"
#include "jni_util.h"
#include "process_launch.h"

extern char** environ;

namespace {

const char kNpe[] = "java/lang/NullPointerException";
const char kIae[] = "java/lang/IllegalArgumentException";
const char kOom[] = "java/lang/OutOfMemoryError";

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
      halverin_throw_exception(env, kOom, "exec");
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
      halverin_throw_exception(env, kOom, "exec");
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

// Raises what kept the child from starting. A pipe or a fork the system
// refused is an I/O failure with the system's reason (out of descriptors, of
// processes or of memory), which the caller may retry later.
void raise_launch_failure(JNIEnv* env, halverin::launch_result_t result, const halverin::launch_t& req, int error) {
  switch (result) {
    case halverin::LAUNCH_OK:
      return;
    case halverin::LAUNCH_NO_PROGRAM:
      halverin_throw_exception(env, kIae, "argv has no program to execute");
      return;
    case halverin::LAUNCH_NO_USER:
      halverin_printf_exception(env, kIae, "setuid '%s' is an unknown <user-name>", req.user);
      return;
    case halverin::LAUNCH_NO_GROUP:
      halverin_printf_exception(env, kIae, "setuid '%s' is an unknown <group-name>", req.group);
      return;
    case halverin::LAUNCH_NO_MEMORY:
      halverin_throw_exception(env, kOom, "exec");
      return;
    case halverin::LAUNCH_PIPE_FAILED:
      halverin_printf_exception(env, "java/io/IOException", "pipe failed: %s", strerror(error));
      return;
    case halverin::LAUNCH_FORK_FAILED:
      halverin_printf_exception(env, "java/io/IOException", "can't fork: %s", strerror(error));
      return;
  }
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
  int error = 0;
  halverin::launch_result_t result = halverin::launch_process(req, &pid, &read_fd, &error);
  if (result != halverin::LAUNCH_OK) {
    raise_launch_failure(env, result, req, error);
    return JNI_FALSE;
  }
  env->SetIntField(obj, stdout_fid, read_fd);
  env->SetIntField(obj, pid_fid, pid);
  return JNI_TRUE;
}

}  // extern "C"
