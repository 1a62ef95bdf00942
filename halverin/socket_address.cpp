// SPDX-License-Identifier: Apache-2.0
// Socket addresses for the listener and connection natives.
#include "socket_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "halverin_os.h"
#include "jni_util.h"

namespace halverin {

namespace {

// Whether a string's bytes were had; if not, "missing addr" is raised unless
// the JVM already raised its own error.
bool have_text(JNIEnv* env, long copied) {
  if (copied >= 0) return true;
  if (!env->ExceptionCheck()) halverin_throw_exception(env, "java/lang/NullPointerException", "missing addr");
  return false;
}

}  // namespace

sockaddr* lookup_addr(JNIEnv* env, const char* addr_name, int port, sockaddr_storage* buffer, int* p_family,
                      int* p_protocol, socklen_t* p_sin_length) {
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  char service[16];
  snprintf(service, sizeof(service), "%d", port);
  addrinfo* list = nullptr;
  if (getaddrinfo(addr_name, service, &hints, &list) != 0 || list == nullptr ||
      list->ai_addrlen > sizeof(*buffer)) {
    if (list != nullptr) freeaddrinfo(list);
    halverin_printf_exception(env, "java/net/SocketException", "can't find address %s", addr_name);
    return nullptr;
  }
  *p_family = list->ai_family;
  *p_protocol = list->ai_protocol;
  memcpy(buffer, list->ai_addr, list->ai_addrlen);
  *p_sin_length = list->ai_addrlen;
  freeaddrinfo(list);
  return reinterpret_cast<sockaddr*>(buffer);
}

bool get_host_text(JNIEnv* env, jstring jaddr, char (&text)[kHostText]) {
  return have_text(env, copy_utf(env, jaddr, text, sizeof(text)));
}

// A path that does not fit sun_path with its terminator is refused: cutting
// it would bind or connect to another file.
bool unix_address(JNIEnv* env, jstring jpath, sockaddr_un* addr) {
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  char path[kHostText];  // enough to quote a refused path in the message
  long len = copy_utf(env, jpath, path, sizeof(path));
  if (!have_text(env, len)) return false;
  if ((size_t)len >= sizeof(addr->sun_path)) {
    halverin_printf_exception(env, "java/net/SocketException",
                              "unix socket path of %ld bytes exceeds the limit of %zu bytes: %s", len,
                              sizeof(addr->sun_path) - 1, path);
    return false;
  }
  memcpy(addr->sun_path, path, (size_t)len);
  return true;
}

int sockaddr_port(const sockaddr* addr) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(addr);
  return (b[2] << 8) | b[3];
}

void get_address(const sockaddr* addr, jbyte* dst) {
  memset(dst, 0, 16);
  if (addr->sa_family == AF_INET6) {
    memcpy(dst, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, 16);
    return;
  }
  dst[10] = (jbyte)0xff;
  dst[11] = (jbyte)0xff;
  memcpy(dst + 12, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
}

}  // namespace halverin
