// SPDX-License-Identifier: Apache-2.0
package com.quendo.profile;

import java.lang.annotation.Native;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * One distinct stack seen by the sampling profiler: the thread state of its
 * first sample, how often it was seen, and its frames, innermost first.
 * Built by the native export, one {@link #addStack} call per frame.
 */
public class ProProfileEntry {
  /** JVMTI thread-state bits of {@link #getState()}. */
  @Native public static final int STATE_ALIVE = 0x0001;
  @Native public static final int STATE_TERMINATED = 0x0002;
  @Native public static final int STATE_RUNNABLE = 0x0004;
  @Native public static final int STATE_WAITING_INDEFINITELY = 0x0010;
  @Native public static final int STATE_WAITING_WITH_TIMEOUT = 0x0020;
  @Native public static final int STATE_SLEEPING = 0x0040;
  @Native public static final int STATE_WAITING = 0x0080;
  @Native public static final int STATE_IN_OBJECT_WAIT = 0x0100;
  @Native public static final int STATE_PARKED = 0x0200;
  @Native public static final int STATE_BLOCKED_ON_MONITOR_ENTER = 0x0400;
  @Native public static final int STATE_SUSPENDED = 0x100000;
  @Native public static final int STATE_INTERRUPTED = 0x200000;
  @Native public static final int STATE_IN_NATIVE = 0x400000;

  /** One frame: names may be null when they could not be resolved. */
  public static final class Frame {
    private final String className;
    private final String methodName;
    private final String argString;

    Frame(String className, String methodName, String argString) {
      this.className = className;
      this.methodName = methodName;
      this.argString = argString;
    }

    /** Dotted name of the declaring class. */
    public String getClassName() {
      return className;
    }

    public String getMethodName() {
      return methodName;
    }

    /** The SQL text a statement frame was executing, or null. */
    public String getArgString() {
      return argString;
    }

    @Override
    public String toString() {
      String s = className + "." + methodName;
      return argString != null ? s + "(\"" + argString + "\")" : s + "()";
    }
  }

  private final int state;
  private final long count;
  private final long size;
  private final ArrayList<Frame> stack = new ArrayList<>();

  public ProProfileEntry(int state, long count, long size) {
    this.state = state;
    this.count = count;
    this.size = size;
  }

  public void addStack(String className, String methodName, String argString) {
    stack.add(new Frame(className, methodName, argString));
  }

  public int getState() {
    return state;
  }

  /** Number of samples of this stack. */
  public long getCount() {
    return count;
  }

  /** Sum of the samples' weights. */
  public long getSize() {
    return size;
  }

  /** Frames, the innermost (executing) one first. */
  public List<Frame> getStack() {
    return Collections.unmodifiableList(stack);
  }

  @Override
  public String toString() {
    StringBuilder sb = new StringBuilder();
    sb.append("count=").append(count).append(" state=0x").append(Integer.toHexString(state));
    for (Frame f : stack) sb.append("\n  at ").append(f);
    return sb.toString();
  }
}
