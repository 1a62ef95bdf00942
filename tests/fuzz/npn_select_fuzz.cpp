// SPDX-License-Identifier: Apache-2.0
// Protocol selection on any pair of lists: the configured list (a C string in
// wire form) and the peer's list. The NPN client and ALPN server choices are
// held against a plain reading of both lists, and every chosen name must lie
// inside the list it was taken from. Input: the configured list, a NUL, the
// peer's list.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

// The selection functions are internal to their unit.
#include "../../ssl/ssl_npn.cpp"

namespace {

// Entries as the walks read them: the configured list ends at an empty
// entry or one that would reach its end; the peer's at an empty or
// overrunning entry.
std::vector<std::string> entries(const unsigned char* p, size_t len, bool configured) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < len) {
    size_t n = p[i];
    if (n == 0 || (configured ? n >= len - i : n > len - i - 1)) break;
    out.emplace_back(reinterpret_cast<const char*>(p + i + 1), n);
    i += n + 1;
  }
  return out;
}

bool inside(const unsigned char* p, unsigned len, const unsigned char* base, size_t base_len) {
  return p >= base && p + len <= base + base_len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
  size_t prefs_len = nul != nullptr ? (size_t)(nul - data) : size;
  size_t in_len = nul != nullptr ? size - prefs_len - 1 : 0;
  // Exact-size copies: a read past either list is caught.
  unsigned char* prefs = static_cast<unsigned char*>(malloc(prefs_len + 1));
  memcpy(prefs, data, prefs_len);
  prefs[prefs_len] = 0;
  unsigned char* in = static_cast<unsigned char*>(malloc(in_len > 0 ? in_len : 1));
  if (in_len > 0) memcpy(in, nul + 1, in_len);

  std::vector<std::string> mine = entries(prefs, prefs_len, true);
  std::vector<std::string> theirs = entries(in, in_len, false);
  std::string expected;
  bool overlap = false;
  for (const std::string& m : mine) {
    for (const std::string& t : theirs)
      if (m == t) overlap = true;
    if (overlap) {
      expected = m;
      break;
    }
  }

  const unsigned char* out = nullptr;
  unsigned char outlen = 0;
  int alpn = ssl_alpn_server_cb(nullptr, &out, &outlen, in, (unsigned)in_len, prefs);
  if ((alpn == SSL_TLSEXT_ERR_OK) != overlap) abort();
  if (overlap && (!inside(out, outlen, in, in_len) || std::string((const char*)out, outlen) != expected || out[-1] != outlen))
    abort();

  unsigned char* npn = nullptr;
  outlen = 0;
  int rc = ssl_npn_client_cb(nullptr, &npn, &outlen, in, (unsigned)in_len, prefs);
  if (overlap) {
    if (rc != SSL_TLSEXT_ERR_OK || !inside(npn, outlen, in, in_len) ||
        std::string((const char*)npn, outlen) != expected)
      abort();
  } else if (mine.empty()) {
    if (rc != SSL_TLSEXT_ERR_NOACK) abort();
  } else {
    // Without overlap the client names its first preference.
    if (rc != SSL_TLSEXT_ERR_OK || npn != prefs + 1 || std::string((const char*)npn, outlen) != mine[0]) abort();
  }

  const unsigned char* advertised = nullptr;
  unsigned advertised_len = 0;
  if (prefs_len > 0) {
    ssl_npn_server_cb(nullptr, &advertised, &advertised_len, prefs);
    if (advertised != prefs || advertised_len != prefs_len) abort();
  }
  free(prefs);
  free(in);
  return 0;
}
