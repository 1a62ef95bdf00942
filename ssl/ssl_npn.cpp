// SPDX-License-Identifier: Apache-2.0
// Application-protocol negotiation for the TLS libraries: NPN (up to TLS 1.2)
// and ALPN (what current clients speak, also over TLS 1.3) from one
// configured list in NPN wire form (length byte, name; most preferred first).
#include <string.h>

#include "halverin_ssl.h"

namespace {

// The entry of `in` whose name equals `pref`, as a pointer to its name, or
// null. The walk stops at an empty entry or one reaching past the end.
const unsigned char* ssl_is_npn_match(const unsigned char* pref, unsigned pref_len, const unsigned char* in,
                                      unsigned inlen) {
  unsigned i = 0;
  while (i < inlen) {
    unsigned len = in[i];
    if (len == 0 || len > inlen - i - 1) return nullptr;
    if (len == pref_len && memcmp(in + i + 1, pref, len) == 0) return in + i + 1;
    i += len + 1;
  }
  return nullptr;
}

// The first entry of `prefs` (in its order) that `in` also holds; its name is
// returned inside `in`, as OpenSSL wants for both negotiations.
bool select_by_order(const unsigned char* prefs, size_t prefs_len, const unsigned char* in, unsigned inlen,
                     const unsigned char** out, unsigned char* outlen) {
  size_t left = prefs_len;
  const unsigned char* p = prefs;
  while (left > 0 && p[0] != 0 && p[0] < left) {
    unsigned len = p[0];
    const unsigned char* match = ssl_is_npn_match(p + 1, len, in, inlen);
    if (match != nullptr) {
      *out = match;
      *outlen = (unsigned char)len;
      return true;
    }
    p += len + 1;
    left -= len + 1;
  }
  return false;
}

size_t list_length(const void* arg) { return strlen(static_cast<const char*>(arg)); }

int ssl_npn_server_cb(SSL*, const unsigned char** out, unsigned int* outlen, void* arg) {
  *out = static_cast<const unsigned char*>(arg);
  *outlen = (unsigned int)list_length(arg);
  return SSL_TLSEXT_ERR_OK;
}

// The client's most preferred protocol that the server offers wins. Without
// overlap the client names its first preference, as NPN prescribes; the
// server then decides whether to go on.
int ssl_npn_client_cb(SSL*, unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                      void* arg) {
  if (arg == nullptr) return SSL_TLSEXT_ERR_NOACK;
  const unsigned char* prefs = static_cast<const unsigned char*>(arg);
  size_t prefs_len = list_length(arg);
  const unsigned char* chosen = nullptr;
  if (select_by_order(prefs, prefs_len, in, inlen, &chosen, outlen)) {
    *out = const_cast<unsigned char*>(chosen);
    return SSL_TLSEXT_ERR_OK;
  }
  if (prefs_len == 0 || prefs[0] == 0 || prefs[0] >= prefs_len) return SSL_TLSEXT_ERR_NOACK;
  *out = const_cast<unsigned char*>(prefs + 1);
  *outlen = prefs[0];
  return SSL_TLSEXT_ERR_OK;
}

// ALPN: the server picks, by its own order, the first protocol the client
// offers; without overlap no protocol is agreed and the handshake goes on.
int ssl_alpn_server_cb(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                       unsigned int inlen, void* arg) {
  const unsigned char* prefs = static_cast<const unsigned char*>(arg);
  return select_by_order(prefs, list_length(arg), in, inlen, out, outlen) ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

extern "C" {

// An empty list is refused like a missing one: there would be nothing to
// offer, and an NPN client with nothing to select would end the handshake.
int quendo_ssl_npn_register_server(SSL_CTX* ctx, char* protocols) {
  if (ctx == nullptr || protocols == nullptr || protocols[0] == 0) return -1;
  SSL_CTX_set_next_protos_advertised_cb(ctx, ssl_npn_server_cb, protocols);
  SSL_CTX_set_alpn_select_cb(ctx, ssl_alpn_server_cb, protocols);
  return 0;
}

int quendo_ssl_npn_register_client(SSL_CTX* ctx, char* protocols) {
  if (ctx == nullptr || protocols == nullptr || protocols[0] == 0) return -1;
  SSL_CTX_set_next_proto_select_cb(ctx, ssl_npn_client_cb, protocols);
  // OpenSSL copies the ALPN list (and returns 0 on success).
  SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(protocols), (unsigned)strlen(protocols));
  return 0;
}

int quendo_ssl_npn_get_protocol(connection_t* conn, char* buffer, int buflen) {
  if (conn == nullptr || conn->ssl_sock == nullptr || buffer == nullptr || buflen < 0) return -1;
  SSL* ssl = static_cast<SSL*>(conn->ssl_sock);
  const unsigned char* data = nullptr;
  unsigned len = 0;
  SSL_get0_next_proto_negotiated(ssl, &data, &len);
  if (len == 0) SSL_get0_alpn_selected(ssl, &data, &len);
  if (len == 0 || data == nullptr) return -1;
  int n = (int)len < buflen ? (int)len : buflen;
  memcpy(buffer, data, (size_t)n);
  if (n < buflen) buffer[n] = 0;
  return n;
}

}  // extern "C"
