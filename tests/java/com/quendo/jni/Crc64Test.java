// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Random;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** CRC-64 fingerprints of files and directory listings from Java. */
class Crc64Test {
  @TempDir Path dir;

  private final JniFilePathImpl impl = new JniFilePathImpl();

  /** The checksum bit by bit from the reflected polynomial, starting from 0, no inversion. */
  private static long reference(byte[] data) {
    long crc = 0;
    for (byte b : data) {
      crc ^= b & 0xFF;
      for (int k = 0; k < 8; k++) crc = (crc & 1) != 0 ? (crc >>> 1) ^ 0xD800000000000000L : crc >>> 1;
    }
    return crc;
  }

  private long crc(Path p) {
    byte[] name = p.toString().getBytes(StandardCharsets.UTF_8);
    return impl.nativeCrc64(name, name.length);
  }

  @Test
  void filesGiveTheChecksumOfTheirBytes() throws IOException {
    Files.write(dir.resolve("digits"), "123456789".getBytes(StandardCharsets.US_ASCII));
    Files.write(dir.resolve("empty"), new byte[0]);
    byte[] big = new byte[300_001];
    new Random(5).nextBytes(big);
    Files.write(dir.resolve("big"), big);
    assertEquals(5090661014116757502L, crc(dir.resolve("digits")));
    assertEquals(0L, crc(dir.resolve("empty")));
    assertEquals(reference(big), crc(dir.resolve("big")));
    assertEquals(-1L, crc(dir.resolve("missing")));
  }

  /** Values fixed from outside the library, over the sizes where the read buffer changes. */
  @Test
  void filesOfKnownContentGiveKnownValues() throws IOException {
    byte[] ones = new byte[100_000];
    java.util.Arrays.fill(ones, (byte) 0xFF);
    Files.write(dir.resolve("ones"), ones);
    Files.write(dir.resolve("zeros"), new byte[1_000_003]);
    assertEquals(0x3916CAC26E5BB21FL, crc(dir.resolve("ones")));
    assertEquals(0L, crc(dir.resolve("zeros")));
    for (int n : new int[] {8191, 8192, 262_144, 262_145}) {
      byte[] data = new byte[n];
      new Random(n).nextBytes(data);
      Path p = dir.resolve("sized-" + n);
      Files.write(p, data);
      assertEquals(reference(data), crc(p), "size " + n);
    }
  }

  @Test
  void directoriesGiveTheChecksumOfTheirNames() throws IOException {
    Path d = Files.createDirectory(dir.resolve("d"));
    assertEquals(0x3E1E1E2000000000L, crc(d));
    Files.write(d.resolve("a"), new byte[] {1});
    long before = crc(d);
    Files.write(d.resolve("a"), new byte[] {2, 3, 4});
    assertEquals(before, crc(d));
    Files.move(d.resolve("a"), d.resolve("b"));
    assertNotEquals(before, crc(d));
  }
}
