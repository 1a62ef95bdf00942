// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;

import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

class LibrariesLoadTest {
  @ParameterizedTest
  @ValueSource(strings = {"halverin", "halverinssl_npn", "halverinssl"})
  void everyLibraryLoadsInTheJvm(String name) {
    assertDoesNotThrow(() -> System.loadLibrary(name));
  }
}
