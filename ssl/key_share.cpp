// SPDX-License-Identifier: Apache-2.0
#include "key_share.h"

namespace {

unsigned read16(const unsigned char* p) { return (unsigned)p[0] << 8 | p[1]; }

// A list of 16-bit code points behind its 16-bit length.
bool groups_well_formed(const unsigned char* list, size_t len) {
  return len >= 2 && read16(list) == len - 2 && len % 2 == 0;
}

bool client_supports(const unsigned char* list, size_t len, unsigned code) {
  for (size_t i = 2; i + 1 < len; i += 2)
    if (read16(list + i) == code) return true;
  return false;
}

int index_in(const unsigned* order, int n, unsigned code) {
  for (int k = 0; k < n; k++)
    if (order[k] == code) return k;
  return -1;
}

// The index in `order` of the first share's group that the server lists;
// -1 for none, -2 for a list whose entries do not fill its length exactly.
int share_taken(const unsigned char* shares, size_t len, const unsigned* order, int n) {
  if (len < 2 || read16(shares) != len - 2) return -2;
  int taken = -1;
  size_t i = 2;
  while (i < len) {
    if (len - i < 4) return -2;
    size_t key_len = read16(shares + i + 2);
    if (key_len > len - i - 4) return -2;
    if (taken < 0) taken = index_in(order, n, read16(shares + i));
    i += 4 + key_len;
  }
  return taken;
}

}  // namespace

int key_share_preferred(const unsigned char* supported, size_t supported_len, const unsigned char* shares,
                        size_t shares_len, const unsigned* order, int n) {
  if (supported == nullptr || shares == nullptr || order == nullptr || n <= 0) return -1;
  if (!groups_well_formed(supported, supported_len)) return -1;
  int taken = share_taken(shares, shares_len, order, n);
  for (int k = 0; k < taken; k++)
    if (client_supports(supported, supported_len, order[k])) return k;
  return -1;
}
