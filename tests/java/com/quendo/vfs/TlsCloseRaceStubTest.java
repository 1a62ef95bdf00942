// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

/** The close races of {@link TlsCloseRaceTest} on libhalverinssl (no next-protocol negotiation). */
class TlsCloseRaceStubTest extends TlsCloseRaceTest {}
