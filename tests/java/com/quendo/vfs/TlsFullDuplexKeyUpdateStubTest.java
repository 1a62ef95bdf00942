// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

/** The key-update runs of {@link TlsFullDuplexKeyUpdateTest} on libhalverinssl. */
class TlsFullDuplexKeyUpdateStubTest extends TlsFullDuplexKeyUpdateTest {}
