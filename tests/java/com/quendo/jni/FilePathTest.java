// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.vfs.FileStatus;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Path status and path operations, checked against what java.nio reports. */
class FilePathTest {
  @TempDir Path dir;

  private final JniFilePathImpl impl = new JniFilePathImpl();

  private static byte[] bytes(Path p) {
    return p.toString().getBytes(StandardCharsets.UTF_8);
  }

  private static Object unix(Path p, String name, boolean follow) throws IOException {
    return follow ? Files.getAttribute(p, "unix:" + name) : Files.getAttribute(p, "unix:" + name, LinkOption.NOFOLLOW_LINKS);
  }

  @Test
  void statAgreesWithTheJdksUnixView() throws IOException {
    Path f = dir.resolve("f");
    Files.write(f, new byte[1234]);
    Files.setLastModifiedTime(f, FileTime.fromMillis(1_500_000_000_000L));
    Path link = dir.resolve("link");
    Files.createSymbolicLink(link, f.getFileName());
    for (boolean lstat : new boolean[] {false, true}) {
      FileStatus s = new FileStatus();
      assertTrue(JniFilePathImpl.nativeStat(s, bytes(link), lstat));
      Path seen = link;
      assertEquals(unix(seen, "dev", !lstat), s.getDev());
      assertEquals(unix(seen, "ino", !lstat), s.getIno());
      assertEquals(unix(seen, "mode", !lstat), s.getMode());
      assertEquals(unix(seen, "nlink", !lstat), s.getNlink());
      assertEquals(unix(seen, "uid", !lstat), s.getUid());
      assertEquals(unix(seen, "gid", !lstat), s.getGid());
      assertEquals(unix(seen, "size", !lstat), s.getSize());
      assertEquals(lstat, s.isLink());
      assertEquals(!lstat, s.isRegular());
      if (!lstat) assertEquals(1_500_000_000L, s.getMtime());
    }
    FileStatus d = new FileStatus();
    assertTrue(JniFilePathImpl.nativeStat(d, bytes(dir), false));
    assertTrue(d.isDirectory());
    assertFalse(JniFilePathImpl.nativeStat(d, bytes(dir.resolve("missing")), false));
    byte[] name = bytes(f);
    assertEquals(1234, impl.nativeGetLength(name, name.length));
    assertEquals(1_500_000_000, impl.nativeGetLastModified(name, name.length));
    assertTrue(impl.nativeIsDirectory(bytes(dir)));
    assertTrue(JniFilePathImpl.nativeCanRead(name));
    assertEquals(1, impl.nativeIsEnabled());
  }

  @Test
  void linksReadLinkAndRealPath() throws IOException {
    Path target = dir.resolve("target");
    Files.write(target, new byte[] {1});
    Files.createDirectory(dir.resolve("sub"));
    assertTrue(JniFilePathImpl.nativeLink(bytes(dir.resolve("soft")), "target".getBytes(StandardCharsets.UTF_8), false));
    assertEquals("target", JniFilePathImpl.nativeReadLink(bytes(dir.resolve("soft"))));
    assertEquals(Files.readSymbolicLink(dir.resolve("soft")).toString(), JniFilePathImpl.nativeReadLink(bytes(dir.resolve("soft"))));
    assertNull(JniFilePathImpl.nativeReadLink(bytes(target)));
    assertEquals(target.toRealPath().toString(), JniFilePathImpl.nativeRealPath(bytes(dir.resolve("sub/./../soft"))));
    assertNull(JniFilePathImpl.nativeRealPath(bytes(dir.resolve("missing"))));

    assertTrue(JniFilePathImpl.nativeLink(bytes(dir.resolve("hard")), bytes(target), true));
    assertEquals(2, Files.getAttribute(target, "unix:nlink"));
    IOException exists =
        assertThrows(IOException.class, () -> JniFilePathImpl.nativeLink(bytes(dir.resolve("hard")), bytes(target), true));
    assertEquals("File exists", exists.getMessage());
    IOException missing = assertThrows(
        IOException.class, () -> JniFilePathImpl.nativeLink(bytes(dir.resolve("h2")), bytes(dir.resolve("none")), true));
    assertEquals("No such file or directory", missing.getMessage());
  }

  /** Link contents are raw bytes; what Java gets back is what its own UTF-8 decoder makes of them. */
  @Test
  void linkContentsThatAreNoTextStillMakeStrings() throws IOException {
    byte[][] contents = {
        "caf\u00e9".getBytes(StandardCharsets.UTF_8),
        {'a', (byte) 0xFF, 'b'},
        {(byte) 0xF0, (byte) 0x9F, (byte) 0x98, (byte) 0x80, '!'},
        {(byte) 0xC3, (byte) 0xA9, (byte) 0xE2, (byte) 0x82},
        {(byte) 0xF0, (byte) 0x9F, (byte) 0x98, '|', (byte) 0xC0, (byte) 0xAF},
    };
    for (int i = 0; i < contents.length; i++) {
      byte[] link = bytes(dir.resolve("l" + i));
      assertTrue(JniFilePathImpl.nativeLink(link, contents[i], false));
      assertEquals(new String(contents[i], StandardCharsets.UTF_8), JniFilePathImpl.nativeReadLink(link));
    }
  }

  @Test
  void chmodChownAndTruncate() throws IOException {
    Path f = dir.resolve("f");
    Files.write(f, new byte[1 << 20]);
    byte[] name = bytes(f);
    assertEquals(0, impl.nativeChmod(name, name.length, 0640));
    assertEquals(0640, ((Integer) Files.getAttribute(f, "unix:mode")) & 07777);
    assertFalse(impl.nativeChangeOwner(name, name.length, "no-such-user-here"));
    assertFalse(impl.nativeChangeOwner(name, name.length, null));
    impl.nativeTruncate(name, name.length);
    assertEquals(0, Files.size(f));
    byte[] gone = bytes(dir.resolve("gone"));
    impl.nativeTruncate(gone, gone.length);
    byte[] asDir = bytes(dir);
    IOException e = assertThrows(IOException.class, () -> impl.nativeTruncate(asDir, asDir.length));
    assertEquals("'" + dir + "' is a directory", e.getMessage());
  }
}
