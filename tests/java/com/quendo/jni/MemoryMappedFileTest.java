// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import com.quendo.vfs.JniSharedMemory;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Mapped files by handle, from Java. */
class MemoryMappedFileTest {
  @TempDir Path dir;

  @Test
  void writesReachTheFileAndBoundsAreKept() throws IOException {
    Path f = dir.resolve("m");
    Files.write(f, new byte[0]);
    byte[] name = f.toString().getBytes(StandardCharsets.UTF_8);
    long h = JniMemoryMappedFile.nativeOpen(name, name.length, 4096);
    assertNotEquals(0L, h);
    assertNotEquals(0L, JniMemoryMappedFile.nativeMmapAddress(h));
    assertEquals(4096, Files.size(f));
    byte[] data = "mapped bytes".getBytes(StandardCharsets.US_ASCII);
    assertEquals(data.length, JniMemoryMappedFile.nativeWrite(h, 4000, data, 0, data.length));
    assertEquals(-1, JniMemoryMappedFile.nativeWrite(h, 4090, data, 0, data.length));
    assertEquals(-1, JniMemoryMappedFile.nativeRead(h, Long.MAX_VALUE - 2, new byte[8], 0, 8));
    byte[] back = new byte[data.length];
    assertEquals(data.length, JniMemoryMappedFile.nativeRead(h, 4000, back, 0, back.length));
    assertArrayEquals(data, back);
    assertEquals(1, JniMemoryMappedFile.nativeFlushToDisk(h));
    assertEquals(0, JniMemoryMappedFile.nativeClose(h));
    assertArrayEquals(data, Arrays.copyOfRange(Files.readAllBytes(f), 4000, 4000 + data.length));
    assertEquals(0L, JniMemoryMappedFile.nativeOpen(name, name.length, 0));
    assertEquals(0, JniMemoryMappedFile.nativeClose(0));
  }

  @Test
  void sharedMemoryIsNotOffered() {
    assertEquals(-1L, JniSharedMemory.nativeOpen(0, 4096));
    assertEquals(-1, JniSharedMemory.nativeClose(0, 4096));
  }
}
