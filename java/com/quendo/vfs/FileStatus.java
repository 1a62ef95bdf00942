// SPDX-License-Identifier: Apache-2.0
package com.quendo.vfs;

/** The status of a file as one stat or lstat saw it; filled by the native stat call. */
public class FileStatus {
  private long dev;
  private long ino;
  private int mode;
  private int nlink;
  private int uid;
  private int gid;
  private long rdev;
  private long size;
  private long blksize;
  private long blocks;
  private long atime;
  private long mtime;
  private long ctime;
  private boolean isRegular;
  private boolean isDirectory;
  private boolean isCharacterDevice;
  private boolean isBlockDevice;
  private boolean isFifo;
  private boolean isLink;
  private boolean isSocket;

  public FileStatus() {}

  /** Called from native code with the values of one stat; times are whole seconds. */
  public void init(long dev, long ino, int mode, int nlink, int uid, int gid, long rdev, long size,
      long blksize, long blocks, long atime, long mtime, long ctime, boolean isRegular,
      boolean isDirectory, boolean isCharacterDevice, boolean isBlockDevice, boolean isFifo,
      boolean isLink, boolean isSocket) {
    this.dev = dev;
    this.ino = ino;
    this.mode = mode;
    this.nlink = nlink;
    this.uid = uid;
    this.gid = gid;
    this.rdev = rdev;
    this.size = size;
    this.blksize = blksize;
    this.blocks = blocks;
    this.atime = atime;
    this.mtime = mtime;
    this.ctime = ctime;
    this.isRegular = isRegular;
    this.isDirectory = isDirectory;
    this.isCharacterDevice = isCharacterDevice;
    this.isBlockDevice = isBlockDevice;
    this.isFifo = isFifo;
    this.isLink = isLink;
    this.isSocket = isSocket;
  }

  public long getDev() { return dev; }
  public long getIno() { return ino; }
  public int getMode() { return mode; }
  public int getNlink() { return nlink; }
  public int getUid() { return uid; }
  public int getGid() { return gid; }
  public long getRdev() { return rdev; }
  public long getSize() { return size; }
  public long getBlksize() { return blksize; }
  public long getBlocks() { return blocks; }
  public long getAtime() { return atime; }
  public long getMtime() { return mtime; }
  public long getCtime() { return ctime; }
  public boolean isRegular() { return isRegular; }
  public boolean isDirectory() { return isDirectory; }
  public boolean isCharacterDevice() { return isCharacterDevice; }
  public boolean isBlockDevice() { return isBlockDevice; }
  public boolean isFifo() { return isFifo; }
  public boolean isLink() { return isLink; }
  public boolean isSocket() { return isSocket; }
}
