// SPDX-License-Identifier: Apache-2.0
/**
 * The Java side of the halverin libraries. On the module path its name is what JDK 24 and later
 * want for loading them without a warning: {@code --enable-native-access=com.quendo.halverin}
 * (on the class path, {@code --enable-native-access=ALL-UNNAMED}).
 */
module com.quendo.halverin {
  requires java.management;
  requires jdk.management;

  exports com.quendo.bootjni;
  exports com.quendo.config;
  exports com.quendo.health.stat;
  exports com.quendo.jni;
  exports com.quendo.loader;
  exports com.quendo.profile;
  exports com.quendo.server.util;
  exports com.quendo.status;
  exports com.quendo.util;
  exports com.quendo.vfs;
  exports com.quendo.vt;
}
