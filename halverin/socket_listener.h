// SPDX-License-Identifier: Apache-2.0
// How long a listening-socket record lives: it is shared by the listener's
// natives, the accepts running on it and the connection records accepted from
// it, each holding a reference.
#pragma once

#include "halverin_os.h"

namespace halverin {

void listener_retain(server_socket_t* ss);
// Gives back a reference (nothing for null).
void listener_release(server_socket_t* ss);
// Points a connection record at `ss` (or at none), moving the record's
// reference from its previous listener. The caller hands over a reference on
// `ss` that it already holds.
void listener_attach(connection_t* conn, server_socket_t* ss);

}  // namespace halverin
