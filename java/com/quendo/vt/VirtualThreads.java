// SPDX-License-Identifier: Apache-2.0
package com.quendo.vt;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.ThreadFactory;

/**
 * Virtual threads where the running JDK has them (21 and later), reached by method handles so
 * that this jar still runs on JDK 17, where {@link #available} is false.
 */
public final class VirtualThreads {
  private static final MethodHandle IS_VIRTUAL;
  private static final MethodHandle OF_VIRTUAL;
  private static final MethodHandle NAME;
  private static final MethodHandle FACTORY;
  private static final MethodHandle PER_TASK;

  static {
    MethodHandles.Lookup l = MethodHandles.publicLookup();
    MethodHandle isVirtual = null;
    MethodHandle ofVirtual = null;
    MethodHandle name = null;
    MethodHandle factory = null;
    MethodHandle perTask = null;
    try {
      Class<?> builder = Class.forName("java.lang.Thread$Builder$OfVirtual");
      isVirtual = l.findVirtual(Thread.class, "isVirtual", MethodType.methodType(boolean.class));
      ofVirtual = l.findStatic(Thread.class, "ofVirtual", MethodType.methodType(builder));
      name = l.findVirtual(builder, "name", MethodType.methodType(builder, String.class, long.class));
      factory = l.findVirtual(builder, "factory", MethodType.methodType(ThreadFactory.class));
      perTask = l.findStatic(java.util.concurrent.Executors.class, "newVirtualThreadPerTaskExecutor",
          MethodType.methodType(ExecutorService.class));
    } catch (ReflectiveOperationException e) {
      isVirtual = null;
    }
    IS_VIRTUAL = isVirtual;
    OF_VIRTUAL = isVirtual == null ? null : ofVirtual;
    NAME = name;
    FACTORY = factory;
    PER_TASK = perTask;
  }

  private VirtualThreads() {}

  /** Whether this JDK has virtual threads. */
  public static boolean available() {
    return IS_VIRTUAL != null;
  }

  /** The message to show where they are missing. */
  public static String missing() {
    return "virtual threads need JDK 21 or later; this JVM is Java " + Runtime.version().feature();
  }

  public static boolean isVirtual(Thread t) {
    if (IS_VIRTUAL == null) {
      return false;
    }
    try {
      return (boolean) IS_VIRTUAL.invokeExact(t);
    } catch (Throwable e) {
      throw new IllegalStateException(e);
    }
  }

  /** A factory of virtual threads named prefix0, prefix1, ... */
  public static ThreadFactory factory(String prefix) {
    require();
    try {
      Object b = OF_VIRTUAL.invoke();
      b = NAME.invoke(b, prefix, 0L);
      return (ThreadFactory) FACTORY.invoke(b);
    } catch (Throwable e) {
      throw new IllegalStateException(e);
    }
  }

  /** An executor that starts a virtual thread per task. */
  public static ExecutorService perTaskExecutor() {
    require();
    try {
      return (ExecutorService) PER_TASK.invokeExact();
    } catch (Throwable e) {
      throw new IllegalStateException(e);
    }
  }

  private static void require() {
    if (!available()) {
      throw new UnsupportedOperationException(missing());
    }
  }
}
