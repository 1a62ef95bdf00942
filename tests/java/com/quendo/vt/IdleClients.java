// SPDX-License-Identifier: Apache-2.0
package com.quendo.vt;

import java.io.IOException;
import java.net.Socket;
import java.util.ArrayList;
import java.util.List;

/**
 * A peer process that opens many connections to 127.0.0.1 and keeps them silent until its input
 * ends; then it exits, which closes them all at once. Arguments: port, count.
 */
public final class IdleClients {
  private IdleClients() {}

  public static void main(String[] args) throws IOException {
    int port = Integer.parseInt(args[0]);
    int count = Integer.parseInt(args[1]);
    List<Socket> open = new ArrayList<>(count);
    for (int i = 0; i < count; i++) {
      open.add(new Socket("127.0.0.1", port));
    }
    System.out.println("open " + open.size());
    System.out.flush();
    while (System.in.read() >= 0) {
      // silent until the test closes our input
    }
  }
}
