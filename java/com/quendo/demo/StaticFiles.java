package com.quendo.demo;

import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Locale;

/**
 * Files below one directory. A request path is resolved segment by segment;
 * "..", "." and empty segments never climb out, and a link that leads outside
 * the directory is treated as missing.
 */
final class StaticFiles {
  private final Path root;

  StaticFiles(Path root) throws IOException {
    this.root = root.toRealPath();
  }

  Path root() {
    return root;
  }

  /** The answer for a decoded request path. */
  Reply serve(String path) {
    Path p = resolve(path);
    if (p == null) {
      return Reply.error(404, null);
    }
    BasicFileAttributes attrs;
    try {
      attrs = Files.readAttributes(p, BasicFileAttributes.class);
    } catch (IOException e) {
      return Reply.error(404, null);
    }
    if (attrs.isDirectory()) {
      Path index = p.resolve("index.html");
      if (Files.isRegularFile(index) && inside(index)) {
        try {
          return Reply.file("text/html; charset=utf-8", index, Files.size(index));
        } catch (IOException e) {
          return Reply.error(404, null);
        }
      }
      return listing(path, p);
    }
    if (!attrs.isRegularFile() || !Files.isReadable(p)) {
      return Reply.error(404, null);
    }
    return Reply.file(contentType(p.getFileName().toString()), p, attrs.size());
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
    if (!Files.isSymbolicLink(p) && p.startsWith(root) && noLinkBetween(p)) {
      return true;
    }
    try {
      return p.toRealPath().startsWith(root);
    } catch (IOException e) {
      return false;
    }
  }

  /** True when no directory between the root and {@code p} is a link (the common fast case). */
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
