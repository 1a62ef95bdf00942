// SPDX-License-Identifier: Apache-2.0
// The key share a server holds a TLS 1.3 client to, on any ClientHello
// extensions: held against a plain reading of the server's order, the
// client's supported groups and its key shares. Input: a byte n (the server's
// group count, mod 9), n big-endian 16-bit code points, a 16-bit length L, L
// bytes of supported_groups, and the rest as key_share.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "key_share.h"

namespace {

unsigned be16(const uint8_t* p) { return (unsigned)p[0] << 8 | p[1]; }

// The extensions as RFC 8446 frames them; false when one is malformed.
bool read_groups(const uint8_t* p, size_t len, std::vector<unsigned>* out) {
  if (len < 2 || len % 2 != 0 || be16(p) != len - 2) return false;
  for (size_t i = 2; i < len; i += 2) out->push_back(be16(p + i));
  return true;
}

bool read_shares(const uint8_t* p, size_t len, std::vector<unsigned>* out) {
  if (len < 2 || be16(p) != len - 2) return false;
  size_t i = 2;
  while (i < len) {
    if (i + 4 > len) return false;
    size_t key = be16(p + i + 2);
    if (i + 4 + key > len) return false;
    out->push_back(be16(p + i));
    i += 4 + key;
  }
  return true;
}

int expected(const std::vector<unsigned>& order, const std::vector<unsigned>& supported,
             const std::vector<unsigned>& shares) {
  int taken = -1;
  for (unsigned s : shares) {
    for (size_t k = 0; k < order.size() && taken < 0; k++)
      if (order[k] == s) taken = (int)k;
    if (taken >= 0) break;
  }
  for (int k = 0; k < taken; k++)
    for (unsigned g : supported)
      if (g == order[k]) return k;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int n = data[0] % 9;
  size_t at = 1;
  if (size < at + 2 * (size_t)n + 2) return 0;
  std::vector<unsigned> order;
  unsigned codes[8];
  for (int k = 0; k < n; k++) {
    codes[k] = be16(data + at + 2 * k);
    order.push_back(codes[k]);
  }
  at += 2 * (size_t)n;
  size_t supported_len = be16(data + at);
  at += 2;
  if (supported_len > size - at) supported_len = size - at;
  // Exact-size copies: a read past either extension is caught.
  uint8_t* supported = static_cast<uint8_t*>(malloc(supported_len > 0 ? supported_len : 1));
  memcpy(supported, data + at, supported_len);
  size_t shares_len = size - at - supported_len;
  uint8_t* shares = static_cast<uint8_t*>(malloc(shares_len > 0 ? shares_len : 1));
  memcpy(shares, data + at + supported_len, shares_len);

  std::vector<unsigned> client, sent;
  bool ok = read_groups(supported, supported_len, &client) && read_shares(shares, shares_len, &sent);
  int want = ok ? expected(order, client, sent) : -1;
  int got = key_share_preferred(supported, supported_len, shares, shares_len, n > 0 ? codes : nullptr, n);
  if (got != want) abort();
  free(supported);
  free(shares);
  return 0;
}
