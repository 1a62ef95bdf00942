// SPDX-License-Identifier: Apache-2.0
package com.quendo.profile;

/**
 * One class of the live heap: how many reachable instances it has, the bytes
 * they occupy, and the bytes of library objects (arrays, java.lang, java.util,
 * java.io, java.nio) that hang off them and are charged to this class.
 */
public final class HeapEntry {
  private final String className;
  private final long count;
  private final long selfSize;
  private final long childSize;

  public HeapEntry(String className, long count, long selfSize, long childSize) {
    this.className = className;
    this.count = count;
    this.selfSize = selfSize;
    this.childSize = childSize;
  }

  /** The Java name: dotted, arrays with a leading '[' per dimension ("[java.lang.String", "[[I"). */
  public String getClassName() {
    return className;
  }

  public long getCount() {
    return count;
  }

  public long getSelfSize() {
    return selfSize;
  }

  public long getChildSize() {
    return childSize;
  }

  public long getTotalSize() {
    return selfSize + childSize;
  }

  @Override
  public String toString() {
    return className + "[count=" + count + ",self=" + selfSize + ",child=" + childSize + "]";
  }
}
