// SPDX-License-Identifier: Apache-2.0
// Unit profile of libhalverin, virtual threads: finding the virtual thread
// each carrier runs, and taking the stacks of those found.
#include "profile_vthreads.h"

#include <string.h>

#include <mutex>

#include "jni_jvmti.h"
#include "jni_util.h"

using halverin::ScopedLocalRef;

namespace {

// Nested continuations a carrier may run inside its virtual thread's; any
// deeper chain is not followed.
const int kMaxNesting = 8;

// Local references one carrier's look-up holds at once.
const jint kLookupLocalRefs = 8;

// The JDK's private fields that lead from a carrier to its virtual thread.
// JNI reads them whatever their access; each missing one (another JDK's
// layout) turns the look-up off rather than guessing.
struct VthreadFields {
  bool ok = false;
  jfieldID thread_cont = nullptr;      // Thread.cont: the innermost mounted continuation
  jfieldID cont_target = nullptr;      // Continuation.target: the Runnable it runs
  jfieldID cont_parent = nullptr;      // Continuation.parent: the continuation it runs in
  jfieldID vthread_carrier = nullptr;  // VirtualThread.carrierThread
};

// The field of a continuation's target class that holds its virtual thread,
// found once per class through JVMTI (the class is the JDK's own wrapper,
// and its field's name is the compiler's). Guarded by `lock`: two samplers
// of two profiles may look at once.
struct TargetField {
  std::mutex lock;
  jclass klass = nullptr;  // global reference, or null before the first look-up
  jfieldID vthread = nullptr;
};

TargetField g_target;

jint jvmti_major(jvmtiEnv* jvmti) {
  jint version = 0;
  if (jvmti->GetVersionNumber(&version) != JVMTI_ERROR_NONE) return 0;
  return (version & JVMTI_VERSION_MASK_MAJOR) >> JVMTI_VERSION_SHIFT_MAJOR;
}

jfieldID field_of(JNIEnv* env, const char* class_name, const char* name, const char* sig) {
  ScopedLocalRef<jclass> cls(env, env->FindClass(class_name));
  if (!cls) {
    env->ExceptionClear();
    return nullptr;
  }
  jfieldID f = env->GetFieldID(cls.get(), name, sig);
  if (f == nullptr) env->ExceptionClear();
  return f;
}

const VthreadFields& vthread_fields(JNIEnv* env, jvmtiEnv* jvmti) {
  static VthreadFields fields;
  static std::once_flag once;
  std::call_once(once, [env, jvmti] {
    // JVMTI's version follows the JDK's since 9; virtual threads came with 21.
    if (jvmti_major(jvmti) < 21) return;
    fields.thread_cont = field_of(env, "java/lang/Thread", "cont", "Ljdk/internal/vm/Continuation;");
    fields.cont_target = field_of(env, "jdk/internal/vm/Continuation", "target", "Ljava/lang/Runnable;");
    fields.cont_parent = field_of(env, "jdk/internal/vm/Continuation", "parent", "Ljdk/internal/vm/Continuation;");
    fields.vthread_carrier = field_of(env, "java/lang/VirtualThread", "carrierThread", "Ljava/lang/Thread;");
    fields.ok = fields.thread_cont != nullptr && fields.cont_target != nullptr && fields.cont_parent != nullptr &&
                fields.vthread_carrier != nullptr;
  });
  return fields;
}

// The field of `klass` whose type is VirtualThread, or null.
jfieldID find_vthread_field(jvmtiEnv* jvmti, jclass klass) {
  jint n = 0;
  jfieldID* fields = nullptr;
  if (jvmti->GetClassFields(klass, &n, &fields) != JVMTI_ERROR_NONE) return nullptr;
  jfieldID found = nullptr;
  for (jint i = 0; i < n && found == nullptr; i++) {
    char* sig = nullptr;
    if (jvmti->GetFieldName(klass, fields[i], nullptr, &sig, nullptr) != JVMTI_ERROR_NONE) continue;
    if (sig != nullptr && strcmp(sig, "Ljava/lang/VirtualThread;") == 0) found = fields[i];
    jvmti_deallocate(jvmti, sig);
  }
  jvmti_deallocate(jvmti, fields);
  return found;
}

// The virtual thread a continuation's target runs, as a local reference, or null.
jobject target_vthread(JNIEnv* env, jvmtiEnv* jvmti, jobject target) {
  ScopedLocalRef<jclass> cls(env, env->GetObjectClass(target));
  jfieldID f = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_target.lock);
    if (g_target.klass == nullptr || !env->IsSameObject(g_target.klass, cls.get())) {
      // Another class (a continuation of some other scope): looked at, not cached.
      jfieldID found = find_vthread_field(jvmti, cls.get());
      if (found == nullptr) return nullptr;
      if (g_target.klass == nullptr) {
        g_target.klass = static_cast<jclass>(env->NewGlobalRef(cls.get()));
        g_target.vthread = found;
      }
      f = found;
    } else {
      f = g_target.vthread;
    }
  }
  return env->GetObjectField(target, f);
}

// The virtual thread mounted on `carrier` (a local reference of the caller's
// frame), or null. The chain is read while the carrier runs on, so the
// thread found must still name this carrier as its own.
jobject mounted_on(JNIEnv* env, jvmtiEnv* jvmti, const VthreadFields& f, jthread carrier) {
  if (env->PushLocalFrame(kLookupLocalRefs * 2) != JNI_OK) {
    env->ExceptionClear();
    return nullptr;
  }
  jobject found = nullptr;
  jobject cont = env->GetObjectField(carrier, f.thread_cont);
  for (int depth = 0; cont != nullptr && found == nullptr && depth < kMaxNesting; depth++) {
    jobject target = env->GetObjectField(cont, f.cont_target);
    if (target != nullptr) {
      jobject vthread = target_vthread(env, jvmti, target);
      if (vthread != nullptr) {
        ScopedLocalRef<jobject> on(env, env->GetObjectField(vthread, f.vthread_carrier));
        if (on && env->IsSameObject(on.get(), carrier)) found = vthread;
        else env->DeleteLocalRef(vthread);
      }
      env->DeleteLocalRef(target);
    }
    jobject parent = env->GetObjectField(cont, f.cont_parent);
    env->DeleteLocalRef(cont);
    cont = parent;
  }
  return env->PopLocalFrame(found);
}

}  // namespace

bool vthreads_supported(JNIEnv* env, jvmtiEnv* jvmti) { return vthread_fields(env, jvmti).ok; }

SampleStacks::SampleStacks(JNIEnv* env, jvmtiEnv* jvmti, jint max_depth) : env_(env), jvmti_(jvmti) {
  if (vthread_fields(env, jvmti).ok) with_vthreads(max_depth);
  else all_stacks(max_depth);
}

// Every platform thread's stack, by the one JVMTI call that reports them all.
bool SampleStacks::all_stacks(jint max_depth) {
  if (jvmti_->GetAllStackTraces(max_depth, &stacks_, &count_) == JVMTI_ERROR_NONE) return true;
  stacks_ = nullptr;
  count_ = 0;
  ok_ = false;
  return false;
}

// The platform threads' stacks first, then each carrier's virtual thread is
// looked up and the stacks of those found are taken by a second call. The
// first call leaves the mounting and unmounting of virtual threads alone; a
// call that takes a virtual thread's stack holds every carrier's mount and
// unmount back until it is done, and the carriers it catches there would
// stand for their scheduler rather than for the work they did. The cost is
// a second stop of the JVM, of the carriers alone when one is found.
void SampleStacks::with_vthreads(jint max_depth) {
  if (!all_stacks(max_depth) || count_ == 0) return;
  const VthreadFields& f = vthread_fields(env_, jvmti_);
  // The threads' references exist already; the look-ups add one per carrier.
  if (env_->EnsureLocalCapacity(2 * count_ + 2 * kLookupLocalRefs) != JNI_OK) env_->ExceptionClear();
  list_ = static_cast<jthread*>(jvmti_allocate(jvmti_, count_ * (jlong)sizeof(jthread)));
  index_ = static_cast<jint*>(jvmti_allocate(jvmti_, count_ * (jlong)sizeof(jint)));
  if (list_ == nullptr || index_ == nullptr) return;  // the platform threads' stacks alone
  for (jint i = 0; i < count_; i++) {
    index_[i] = -1;
    if (stacks_[i].thread == nullptr) continue;
    jobject vthread = mounted_on(env_, jvmti_, f, stacks_[i].thread);
    if (vthread == nullptr) continue;
    index_[i] = found_;
    list_[found_++] = static_cast<jthread>(vthread);
  }
  if (found_ > 0 && jvmti_->GetThreadListStackTraces(found_, list_, max_depth, &vstacks_) != JVMTI_ERROR_NONE)
    vstacks_ = nullptr;
}

SampleStacks::~SampleStacks() {
  if (list_ != nullptr) {
    for (jint k = 0; k < found_; k++) env_->DeleteLocalRef(list_[k]);
  }
  if (stacks_ != nullptr) {
    for (jint i = 0; i < count_; i++)
      if (stacks_[i].thread != nullptr) env_->DeleteLocalRef(stacks_[i].thread);
  }
  jvmti_deallocate(jvmti_, vstacks_);
  jvmti_deallocate(jvmti_, stacks_);
  jvmti_deallocate(jvmti_, index_);
  jvmti_deallocate(jvmti_, list_);
}

jvmtiStackInfo* SampleStacks::mounted(jint i) const {
  if (vstacks_ == nullptr || index_ == nullptr || index_[i] < 0) return nullptr;
  jvmtiStackInfo* info = &vstacks_[index_[i]];
  // A thread that ended before its stack was taken has none; its carrier's
  // own stack stands for the sample then. One that parked meanwhile keeps its
  // stack: the frames where it parked are those it ran on its carrier.
  return info->frame_count > 0 ? info : nullptr;
}
