// SPDX-License-Identifier: Apache-2.0
package com.quendo.bootjni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.sun.security.auth.module.UnixSystem;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFileAttributes;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class OwnershipTest {
  @TempDir Path dir;

  @Test
  void fileGetsTheUsersOwnerAndPrimaryGroup() throws Exception {
    assumeTrue(new UnixSystem().getUid() == 0, "needs root");
    Path file = Files.createFile(dir.resolve("owned"));
    assertTrue(JniProcess.chown(file.toString(), "nobody", null));
    PosixFileAttributes a = Files.readAttributes(file, PosixFileAttributes.class);
    assertEquals("nobody", a.owner().getName());
    assertEquals("nogroup", a.group().getName());
  }

  @Test
  void missingFilesAndUnknownUsersAreRefused() throws Exception {
    Path file = Files.createFile(dir.resolve("plain"));
    assertFalse(JniProcess.chown(dir.resolve("missing").toString(), "nobody", null));
    assertTrue(JniProcess.chown(file.toString(), null, null));
    IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
        () -> JniProcess.chown(file.toString(), "halverin-no-user", null));
    assertEquals("setuid 'halverin-no-user' is an unknown <user-name>.", e.getMessage());
    assertFalse(JniProcess.nativeChown(null, 3, "nobody", null));
  }
}
