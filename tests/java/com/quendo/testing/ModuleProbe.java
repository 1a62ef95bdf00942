// SPDX-License-Identifier: Apache-2.0
package com.quendo.testing;

import com.quendo.jni.JniSocketImpl;

/** Child JVM of NamedModuleTest (outside the module's packages, so the class path keeps it): loads the libraries through a native and names the module it did so from. */
public final class ModuleProbe {
  private ModuleProbe() {}

  public static void main(String[] args) {
    JniSocketImpl s = new JniSocketImpl();
    long h = s.nativeAllocate();
    s.nativeFree(h);
    System.out.println("loaded from module " + JniSocketImpl.class.getModule().getName() + ", record " + (h != 0));
  }
}
