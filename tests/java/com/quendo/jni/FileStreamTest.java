// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.FileNotFoundException;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Random;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** File streams and random-access files as the server calls them. */
class FileStreamTest {
  @TempDir Path dir;

  private final JniFileStream stream = new JniFileStream();
  private final JniRandomAccessFile random = new JniRandomAccessFile();

  private static byte[] bytes(Path p) {
    return p.toString().getBytes(StandardCharsets.UTF_8);
  }

  private static byte[] data(int n) {
    byte[] b = new byte[n];
    new Random(n).nextBytes(b);
    return b;
  }

  @Test
  void writtenBytesReadBackThroughTheStreamCalls() throws IOException {
    Path f = dir.resolve("f");
    byte[] name = bytes(f);
    byte[] content = data(50000);
    int fd = stream.nativeOpenWrite(name, name.length, false);
    assertTrue(fd >= 0);
    assertEquals(1, stream.nativeWrite(fd, content, 0, content.length));
    assertEquals(0, stream.nativeFlushToDisk(fd));
    assertEquals(0, stream.nativeClose(fd));
    assertArrayEquals(content, Files.readAllBytes(f));

    fd = stream.nativeOpenRead(name, name.length);
    assertTrue(fd >= 0);
    assertEquals(1, stream.nativeAvailable(fd));
    byte[] buf = new byte[40000];
    assertEquals(40000, stream.nativeRead(fd, buf, 0, 40000));
    assertArrayEquals(Arrays.copyOf(content, 40000), buf);
    assertEquals(45000, stream.nativeSkip(fd, 5000));
    assertEquals(5000, stream.nativeRead(fd, buf, 0, 40000));
    assertEquals(-1, stream.nativeRead(fd, buf, 0, 40000));
    assertEquals(49990, stream.nativeSeekEnd(fd, -10));
    assertEquals(0, stream.nativeClose(fd));

    fd = stream.nativeOpenWrite(name, name.length, true);
    assertEquals(1, stream.nativeWrite(fd, "tail".getBytes(StandardCharsets.US_ASCII), 0, 4));
    stream.nativeClose(fd);
    assertEquals(50004, Files.size(f));
  }

  @Test
  void openForWritingRaisesTheRightClassAndMessage() {
    byte[] asDir = bytes(dir);
    IOException e = assertThrows(IOException.class, () -> stream.nativeOpenWrite(asDir, asDir.length, false));
    assertEquals("'" + dir + "' is a directory", e.getMessage());
    byte[] orphan = bytes(dir.resolve("missing/f"));
    FileNotFoundException nf =
        assertThrows(FileNotFoundException.class, () -> stream.nativeOpenWrite(orphan, orphan.length, true));
    assertEquals("'" + dir.resolve("missing/f") + "' unable to open", nf.getMessage());
  }

  @Test
  void refusedPathsFailQuietly() throws IOException {
    byte[] name = bytes(dir.resolve("f"));
    byte[] huge = new byte[8192];
    Arrays.fill(huge, (byte) 'a');
    assertEquals(-1, stream.nativeOpenWrite(null, 3, false));
    assertEquals(-1, stream.nativeOpenWrite(name, 0, false));
    assertEquals(-1, stream.nativeOpenWrite(huge, 8192, false));
    assertEquals(-1, stream.nativeOpenRead(name, name.length));
    assertEquals(-1, random.nativeOpen(bytes(dir), bytes(dir).length));
    assertEquals(-1, stream.nativeRead(-1, new byte[4], 0, 4));
    assertThrows(ArrayIndexOutOfBoundsException.class, () -> stream.nativeOpenRead(name, name.length + 1));
  }

  @Test
  void randomAccessTransfersAtThePositionGiven() throws IOException {
    Path f = dir.resolve("r");
    byte[] content = data(30000);
    Files.write(f, content);
    byte[] name = bytes(f);
    int fd = random.nativeOpen(name, name.length);
    assertTrue(fd >= 0);
    assertEquals(30000, random.nativeGetLength(fd));
    byte[] patch = "PATCH".getBytes(StandardCharsets.US_ASCII);
    assertEquals(1, random.nativeWrite(fd, 20000, patch, 0, 5));
    byte[] buf = new byte[10];
    assertEquals(10, random.nativeRead(fd, 19998, buf, 0, 10));
    assertEquals(content[19998], buf[0]);
    assertEquals("PATCH", new String(buf, 2, 5, StandardCharsets.US_ASCII));
    assertEquals(-1, random.nativeRead(fd, -1, buf, 0, 10));
    assertEquals(0, random.nativeClose(fd));
    assertEquals(0, random.nativeClose(-1));
    assertEquals(-1, random.nativeGetLength(-1));
  }
}
