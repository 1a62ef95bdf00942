// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

/** The record reuse of {@link TlsRecordReuseTest} on libhalverinssl (no next-protocol negotiation). */
class TlsRecordReuseStubTest extends TlsRecordReuseTest {}
