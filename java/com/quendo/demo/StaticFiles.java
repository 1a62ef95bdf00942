// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileTime;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.ConcurrentHashMap;

/**
 * Files below one directory. A request path is resolved segment by segment;
 * "..", "." and empty segments never climb out, and a link that leads outside
 * the directory is treated as missing.
 */
final class StaticFiles {
  /** Files up to this size are kept in memory. */
  static final int SMALL_FILE = 64 * 1024;
  private static final int CACHE_ENTRIES = 256;
  /** How long a file kept in memory is served before its status is read again. */
  private static final long RECHECK_NANOS = 1_000_000_000L;

  private final Path root;
  /** Small files by request path. */
  private final ConcurrentHashMap<String, Cached> cache = new ConcurrentHashMap<>();

  private static final class Cached {
    final byte[] bytes;
    final FileTime mtime;
    final String type;
    volatile long checkedAt;

    Cached(byte[] bytes, FileTime mtime, String type, long checkedAt) {
      this.bytes = bytes;
      this.mtime = mtime;
      this.type = type;
      this.checkedAt = checkedAt;
    }
  }

  StaticFiles(Path root) throws IOException {
    this.root = root.toRealPath();
  }

  Path root() {
    return root;
  }

  /** The answer for a decoded request path. */
  Reply serve(String path) {
    Cached hot = cache.get(path);
    if (hot != null && System.nanoTime() - hot.checkedAt < RECHECK_NANOS) {
      return Reply.bytes(200, hot.type, hot.bytes);
    }
    Path p = resolve(path);
    if (p == null) {
      return Reply.error(404, null);
    }
    BasicFileAttributes attrs = attributes(p);
    if (attrs == null) {
      return Reply.error(404, null);
    }
    if (attrs.isDirectory()) {
      Path index = p.resolve("index.html");
      BasicFileAttributes ia = attributes(index);
      if (ia != null && ia.isRegularFile()) {
        return fileReply(path, index, ia, "text/html; charset=utf-8");
      }
      return listing(path, p);
    }
    if (!attrs.isRegularFile()) {
      return Reply.error(404, null);
    }
    return fileReply(path, p, attrs, contentType(p.getFileName().toString()));
  }

  /**
   * Small files are answered from memory, so a head and its body leave in one
   * write; their status is read again once a second, and a changed file is read
   * anew. Larger files are sent from the file.
   */
  private Reply fileReply(String key, Path p, BasicFileAttributes attrs, String type) {
    long size = attrs.size();
    if (size > SMALL_FILE) {
      cache.remove(key);
      return Reply.file(type, p, size);
    }
    FileTime mtime = attrs.lastModifiedTime();
    long now = System.nanoTime();
    Cached c = cache.get(key);
    if (c != null && c.mtime.equals(mtime) && c.bytes.length == size && c.type.equals(type)) {
      c.checkedAt = now;
      return Reply.bytes(200, type, c.bytes);
    }
    byte[] bytes;
    try {
      bytes = Files.readAllBytes(p);
    } catch (IOException e) {
      return Reply.error(404, null);
    }
    if (bytes.length != size) {
      // Changed while being read: answer from the file; a later request keeps it.
      return Reply.file(type, p, size);
    }
    if (cache.size() >= CACHE_ENTRIES) {
      cache.clear();
    }
    cache.put(key, new Cached(bytes, mtime, type, now));
    return Reply.bytes(200, type, bytes);
  }

  /** File status of a path inside the root (links are followed only when they stay inside), or null. */
  private BasicFileAttributes attributes(Path p) {
    try {
      BasicFileAttributes a = Files.readAttributes(p, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
      if (!a.isSymbolicLink()) {
        return a;
      }
      return p.toRealPath().startsWith(root) ? Files.readAttributes(p, BasicFileAttributes.class) : null;
    } catch (IOException e) {
      return null;
    }
  }

  /** The file a request path names, or null when it would leave the root. */
  Path resolve(String path) {
    Path p = root;
    for (String seg : path.split("/")) {
      if (seg.isEmpty() || seg.equals(".")) {
        continue;
      }
      if (seg.equals("..") || seg.indexOf('\\') >= 0) {
        return null;
      }
      p = p.resolve(seg);
    }
    return inside(p) ? p : null;
  }

  private boolean inside(Path p) {
    if (p.equals(root)) {
      return true;
    }
    if (noLinkBetween(p)) {
      return true;
    }
    try {
      return p.toRealPath().startsWith(root);
    } catch (IOException e) {
      return false;
    }
  }

  /** True when no directory between the root and {@code p} is a link (the common case). */
  private boolean noLinkBetween(Path p) {
    for (Path d = p.getParent(); d != null && !d.equals(root); d = d.getParent()) {
      if (Files.isSymbolicLink(d)) {
        return false;
      }
    }
    return true;
  }

  private Reply listing(String path, Path dir) {
    List<String> names = new ArrayList<>();
    try (DirectoryStream<Path> ds = Files.newDirectoryStream(dir)) {
      for (Path e : ds) {
        String n = e.getFileName().toString();
        names.add(Files.isDirectory(e, LinkOption.NOFOLLOW_LINKS) ? n + "/" : n);
      }
    } catch (IOException e) {
      return Reply.error(404, null);
    }
    Collections.sort(names);
    String base = path.endsWith("/") ? path : path + "/";
    StringBuilder sb = new StringBuilder();
    sb.append("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Index of ")
        .append(Html.escape(base)).append("</title></head><body><h1>Index of ")
        .append(Html.escape(base)).append("</h1><ul>");
    for (String n : names) {
      sb.append("<li><a href=\"").append(Html.escape(Html.urlPath(base + n))).append("\">")
          .append(Html.escape(n)).append("</a></li>");
    }
    sb.append("</ul><p><a href=\"/status\">server status</a></p></body></html>\n");
    return Reply.text(200, "text/html; charset=utf-8", sb.toString());
  }

  static String contentType(String name) {
    int dot = name.lastIndexOf('.');
    String ext = dot < 0 ? "" : name.substring(dot + 1).toLowerCase(Locale.ROOT);
    switch (ext) {
      case "html":
      case "htm":
        return "text/html; charset=utf-8";
      case "txt":
        return "text/plain; charset=utf-8";
      case "css":
        return "text/css";
      case "js":
        return "text/javascript";
      case "json":
        return "application/json";
      case "png":
        return "image/png";
      case "jpg":
      case "jpeg":
        return "image/jpeg";
      case "svg":
        return "image/svg+xml";
      default:
        return "application/octet-stream";
    }
  }
}
