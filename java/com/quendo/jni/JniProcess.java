// SPDX-License-Identifier: Apache-2.0
package com.quendo.jni;

/**
 * A child process started by the native launcher. After a successful
 * {@link #exec} the object holds the child's id and the reading end of the pipe
 * that carries the child's standard output and standard error; the caller reads
 * and closes that descriptor and reaps the child with {@link #waitpid}.
 */
public class JniProcess {
  static {
    NativeLoader.loadOs();
  }

  private int _stdoutFd = -1;
  private int _pid = -1;

  public JniProcess() {}

  /** The reading end of the child's output pipe, or -1 before a successful exec. */
  public int getStdoutFd() {
    return _stdoutFd;
  }

  /** The child's process id, or -1 before a successful exec. */
  public int getPid() {
    return _pid;
  }

  /**
   * Starts {@code argv[0]} (searched along the PATH of the child's environment)
   * with the server's environment plus the {@code NAME=value} entries of
   * {@code envp}, optionally inside another root directory and as another user
   * and group, in the working directory {@code pwd}.
   */
  public native boolean exec(String[] argv, String[] envp, String chroot, String pwd, String user, String group);

  /** The exit status of a finished child, 128 plus the signal number, or -1. */
  public static native int waitpid(int pid, boolean isBlock);

  /** Marks every inherited descriptor above 2 close-on-exec. */
  public static native boolean clearSaveOnExec();

  public static native int getFdMax();

  public static native int setFdMax();

  public static native boolean isNativeBootAvailable();
}
