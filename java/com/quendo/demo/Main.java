package com.quendo.demo;

import java.io.File;

/** Loads the three native libraries on this JVM and reports where they came from. */
public final class Main {
  public static void main(String[] args) {
    String path = System.getProperty("java.library.path");
    for (String lib : new String[] {"halverin", "halverinssl_npn", "halverinssl"}) {
      String file = System.mapLibraryName(lib);
      File found = null;
      for (String dir : path.split(File.pathSeparator)) {
        File f = new File(dir, file);
        if (f.isFile()) {
          found = f;
          break;
        }
      }
      System.loadLibrary(lib);
      System.out.printf("loaded %-16s %s (%d bytes)%n", lib, found, found == null ? 0 : found.length());
    }
  }
}
