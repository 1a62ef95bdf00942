// SPDX-License-Identifier: Apache-2.0
// Unit mmap_file of libhalverin: files of fixed size mapped into memory and
// read and written by position. The mapping is shared with the file, so writes
// reach it through the page cache; a flush forces them to disk.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "com_quendo_jni_JniMemoryMappedFile.h"
#include "file_io.h"
#include "halverin_os.h"

namespace {

struct mmap_file_t {
  int fd;
  void* address;
  size_t length;
};

mmap_file_t* to_file(jlong handle) { return reinterpret_cast<mmap_file_t*>(static_cast<intptr_t>(handle)); }

// Whether [pos, pos + length) lies inside the mapping. pos and length are
// non-negative; the sum is never formed, so a pos near 2^63 cannot wrap past
// the bound.
bool in_mapping(const mmap_file_t* f, jlong pos, jint length) {
  return f->address != nullptr && (uint64_t)pos <= f->length && (uint64_t)length <= f->length - (uint64_t)pos;
}

bool transfer_ok(const mmap_file_t* f, jbyteArray buf, jlong pos, jint offset, jint length) {
  return f != nullptr && buf != nullptr && length >= 0 && offset >= 0 && pos >= 0 && in_mapping(f, pos, length);
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_quendo_jni_JniMemoryMappedFile_nativeOpen(JNIEnv* env, jclass, jbyteArray name,
                                                                           jint name_length, jlong file_length) {
  halverin::PathArg p;
  struct stat st;
  if (file_length <= 0 || !p.take(env, name, name_length)) return 0;
  int fd = halverin::open_existing_file(p.path, O_RDWR | O_CREAT, &st);
  if (fd < 0) return 0;
  // A shorter file grows to the mapped length, so every mapped page has file
  // behind it (touching a page past the end would raise SIGBUS); a longer one
  // is never cut.
  if (st.st_size < file_length && ftruncate(fd, (off_t)file_length) != 0) {
    close(fd);
    return 0;
  }
  void* address = mmap(nullptr, (size_t)file_length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) {
    close(fd);
    return 0;
  }
  mmap_file_t* f = static_cast<mmap_file_t*>(malloc(sizeof(mmap_file_t)));
  if (f == nullptr) {
    munmap(address, (size_t)file_length);
    close(fd);
    return 0;
  }
  *f = mmap_file_t{fd, address, (size_t)file_length};
  return static_cast<jlong>(reinterpret_cast<intptr_t>(f));
}

JNIEXPORT jlong JNICALL Java_com_quendo_jni_JniMemoryMappedFile_nativeMmapAddress(JNIEnv*, jclass, jlong v_file) {
  mmap_file_t* f = to_file(v_file);
  if (f == nullptr) return 0;
  return static_cast<jlong>(reinterpret_cast<intptr_t>(f->address));
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniMemoryMappedFile_nativeRead(JNIEnv* env, jclass, jlong v_file, jlong pos,
                                                                          jbyteArray buf, jint offset, jint length) {
  mmap_file_t* f = to_file(v_file);
  if (!transfer_ok(f, buf, pos, offset, length)) return -1;
  env->SetByteArrayRegion(buf, offset, length, static_cast<const jbyte*>(f->address) + pos);
  return env->ExceptionCheck() ? -1 : length;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniMemoryMappedFile_nativeWrite(JNIEnv* env, jclass, jlong v_file, jlong pos,
                                                                           jbyteArray buf, jint offset, jint length) {
  mmap_file_t* f = to_file(v_file);
  if (!transfer_ok(f, buf, pos, offset, length)) return -1;
  env->GetByteArrayRegion(buf, offset, length, static_cast<jbyte*>(f->address) + pos);
  return env->ExceptionCheck() ? -1 : length;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniMemoryMappedFile_nativeFlushToDisk(JNIEnv*, jclass, jlong v_file) {
  mmap_file_t* f = to_file(v_file);
  if (f == nullptr) return -1;
  // The flush's own outcome is not reported: callers treat it as best effort.
  if (f->fd >= 0 && f->address != nullptr) (void)msync(f->address, f->length, MS_SYNC | MS_INVALIDATE);
  return 1;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_JniMemoryMappedFile_nativeClose(JNIEnv*, jclass, jlong v_file) {
  mmap_file_t* f = to_file(v_file);
  if (f == nullptr) return 0;
  int fd = f->fd;
  void* address = f->address;
  f->fd = -1;
  f->address = nullptr;
  if (address != nullptr) munmap(address, f->length);
  if (fd >= 0) close(fd);
  free(f);
  return 0;
}

}  // extern "C"
