// SPDX-License-Identifier: Apache-2.0
// Socket addresses for the listener and connection natives: numeric address
// literals, Unix-domain paths, and the forms in which addresses and ports are
// reported to Java.
#pragma once

#include <jni.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace halverin {

// Room for an address literal or a Unix-domain path taken from Java, cut to
// 255 bytes.
constexpr int kHostText = 256;

// Resolves a numeric IPv4 or IPv6 literal (host names are refused) with
// `port`: the address in `buffer`, its family, protocol and length. Null, with
// "can't find address %s" raised, when the text is no such literal.
sockaddr* lookup_addr(JNIEnv* env, const char* addr_name, int port, sockaddr_storage* buffer, int* p_family,
                      int* p_protocol, socklen_t* p_sin_length);

// Copies the Java text of an address literal, cut to 255 bytes. False with an
// exception pending ("missing addr", or the JVM's own) when none was had.
bool get_host_text(JNIEnv* env, jstring jaddr, char (&text)[kHostText]);

// Builds a Unix-domain address from a Java path. False with an exception
// pending when the path cannot be had or does not fit the address.
bool unix_address(JNIEnv* env, jstring jpath, sockaddr_un* addr);

// The port of a socket address in host order, read from its bytes 2 and 3
// (network order) whatever its family.
int sockaddr_port(const sockaddr* addr);

// The 16-byte IPv6 form: IPv6 as is, anything else as ::ffff:a.b.c.d.
void get_address(const sockaddr* addr, jbyte* dst);

}  // namespace halverin
