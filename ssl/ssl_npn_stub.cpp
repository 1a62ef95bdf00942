// SPDX-License-Identifier: Apache-2.0
// Negotiation stub for OpenSSL builds without NPN: lists are accepted and
// never sent, and nothing is ever negotiated.
#include "halverin_ssl.h"

extern "C" {

int quendo_ssl_npn_register_server(SSL_CTX*, char*) { return 0; }

int quendo_ssl_npn_register_client(SSL_CTX*, char*) { return 0; }

int quendo_ssl_npn_get_protocol(connection_t*, char*, int) { return -1; }

}  // extern "C"
