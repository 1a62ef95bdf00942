// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

import java.io.IOException;

/** Raised by native writes when the peer went away or a write timed out. */
public class ClientDisconnectException extends IOException {
  public ClientDisconnectException(String message) {
    super(message);
  }
}
