// SPDX-License-Identifier: Apache-2.0
// The key-exchange group a TLS 1.3 server holds a client to, read from the
// ClientHello's supported_groups and key_share extensions as OpenSSL hands
// them to a ClientHello callback (the peer's bytes, not yet parsed) and from
// the server's groups in its order, as wire code points. Kept apart from
// OpenSSL so any bytes can be fed to it.
#pragma once

#include <stddef.h>

// The index in `order` (n groups) of the first group the client supports,
// when it comes before the group of the first share the client sent that the
// server lists (the share OpenSSL 3.0 takes); -1 when that share already is
// for it, when no share is for a listed group (OpenSSL's retry then asks for
// the server's first), or when either extension is malformed.
int key_share_preferred(const unsigned char* supported, size_t supported_len, const unsigned char* shares,
                        size_t shares_len, const unsigned* order, int n);
