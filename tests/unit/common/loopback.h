// SPDX-License-Identifier: Apache-2.0
// A plain TCP peer on 127.0.0.1 for the socket and TLS tests.
#pragma once

namespace halverin_test {

// A blocking socket connected to 127.0.0.1:port, or -1 when the connect failed.
int loopback_connect(int port);

}  // namespace halverin_test
