// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

/** The full-duplex runs of {@link TlsFullDuplexTest} on libhalverinssl (no next-protocol negotiation). */
class TlsFullDuplexStubTest extends TlsFullDuplexTest {}
