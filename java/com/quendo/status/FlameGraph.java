// SPDX-License-Identifier: Apache-2.0
package com.quendo.status;

import com.quendo.profile.ProProfileEntry;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;

/**
 * The stack cache's stacks in the forms profiler users open: folded stacks
 * (one "root;...;leaf count" line per stack, which flamegraph.pl, speedscope
 * and most flame-graph tools read), JSON, and an interactive SVG flame graph.
 */
final class FlameGraph {
  static final int WIDTH = 1200;
  static final int FRAME_HEIGHT = 16;
  private static final int TOP = 46;
  private static final int BOTTOM = 28;

  /** Leaf methods where a thread waits for work rather than doing any. */
  private static final Set<String> IDLE_LEAVES = Set.of(
      "jdk.internal.misc.Unsafe.park", "java.lang.Object.wait", "java.lang.Thread.sleep",
      "java.lang.Thread.sleep0", "java.lang.Thread.yield",
      "java.lang.ref.Reference.waitForReferencePendingList");
  /**
   * Our own natives where a thread waits for a connection, and the sampling
   * thread inside its own sample (whose cost the sampler reports apart):
   * idle in every profile.
   */
  static final Set<String> IDLE_NATIVES = Set.of(
      "com.quendo.jni.JniSocketImpl.nativeAccept",
      "com.quendo.profile.Profile.nativeProfile", "com.quendo.profile.Profile.nativeProfileCpu");
  /**
   * Our own blocking natives, where a thread waits for bytes to read (also a
   * TLS connection's, whose records arrive through the same natives), for
   * room to write, for a connect or for a child process: idle in the
   * wall-clock profile. In the CPU profile a waiting thread weighs nothing
   * already, and the CPU a thread found there used since its sample before
   * is work it did (the copies, the kernel's send, the request before the
   * read), so it stays. The natives that never wait (readNow, writeNow,
   * acceptNow) are not here.
   */
  static final Set<String> BLOCKING_NATIVES = Set.of(
      "com.quendo.jni.JniSocketImpl.readNative", "com.quendo.jni.JniStream.readNonBlockNative",
      "com.quendo.jni.JniSocketImpl.writeNative", "com.quendo.jni.JniSocketImpl.writeNative2",
      "com.quendo.jni.JniSocketImpl.writeNativeNio", "com.quendo.jni.JniSocketImpl.writeMmapNative",
      "com.quendo.jni.JniSocketImpl.writeSendfileNative", "com.quendo.jni.JniSocketImpl.writeCloseNative",
      "com.quendo.jni.JniSocketImpl.flushNative", "com.quendo.jni.JniSocketImpl.nativeConnect",
      "com.quendo.jni.JniSocketImpl.nativeConnectUnix", "com.quendo.jni.JniProcess.waitpid");
  /** The select manager's waits: selectNative, waitNative and the event loop's waits beside them. */
  private static final String SELECT_MANAGER = "com.quendo.jni.SelectManagerJni.";
  private static final int WAITING = ProProfileEntry.STATE_WAITING | ProProfileEntry.STATE_PARKED
      | ProProfileEntry.STATE_SLEEPING | ProProfileEntry.STATE_IN_OBJECT_WAIT;

  /** One stack, outermost frame first. */
  static final class Stack {
    final List<String> frames;
    final long count;
    final int state;
    final boolean idle;

    Stack(List<String> frames, long count, int state, ProfileSampler.Mode mode) {
      this.frames = frames;
      this.count = count;
      this.state = state;
      this.idle = idle(frames, state, mode);
    }
  }

  private FlameGraph() {}

  /** A frame's name: class.method, with the statement text a frame was executing. */
  static String frameName(ProProfileEntry.Frame f) {
    String cls = f.getClassName() == null ? "?" : f.getClassName();
    String method = f.getMethodName() == null ? "?" : f.getMethodName();
    String arg = f.getArgString();
    if (arg == null) {
      return cls + "." + method;
    }
    // ';' separates frames and a newline ends a line of the folded form.
    return cls + "." + method + "(\"" + arg.replace(';', ',').replace('\n', ' ').replace('\r', ' ') + "\")";
  }

  /**
   * Whether a stack belongs to a parked or idle thread: one that was waiting,
   * parked or sleeping, sits in a known waiting method, or runs no Java code
   * at all (the JVM's own threads). In the wall-clock profile, a thread in
   * one of our blocking natives is idle too.
   */
  static boolean idle(Stack s) {
    return s.idle;
  }

  private static boolean idle(List<String> frames, int state, ProfileSampler.Mode mode) {
    if ((state & WAITING) != 0 || frames.isEmpty()) {
      return true;
    }
    String leaf = frames.get(frames.size() - 1);
    return IDLE_LEAVES.contains(leaf) || IDLE_NATIVES.contains(leaf) || selectManagerWait(leaf)
        || mode == ProfileSampler.Mode.WALL && BLOCKING_NATIVES.contains(leaf);
  }

  static boolean selectManagerWait(String frame) {
    if (!frame.startsWith(SELECT_MANAGER)) {
      return false;
    }
    String m = frame.substring(SELECT_MANAGER.length()).toLowerCase(java.util.Locale.ROOT);
    return m.startsWith("select") || m.startsWith("wait") || m.startsWith("poll") || m.contains("wait");
  }

  static List<Stack> stacks(ProProfileEntry[] entries, boolean withIdle) {
    return stacks(entries, withIdle, ProfileSampler.Mode.WALL);
  }

  /**
   * The stacks outermost frame first, each weighing its samples (wall), its
   * CPU microseconds (cpu) or its bytes (alloc).
   */
  static List<Stack> stacks(ProProfileEntry[] entries, boolean withIdle, ProfileSampler.Mode mode) {
    List<Stack> out = new ArrayList<>();
    for (ProProfileEntry e : entries) {
      if (e == null) {
        continue;
      }
      List<ProProfileEntry.Frame> inner = e.getStack();
      List<String> frames = new ArrayList<>(inner.size());
      for (int i = inner.size() - 1; i >= 0; i--) {
        frames.add(frameName(inner.get(i)));
      }
      long weight = mode == ProfileSampler.Mode.WALL ? e.getCount()
          : mode == ProfileSampler.Mode.CPU ? e.getSize() / 1000 : e.getSize();
      Stack s = new Stack(frames, weight, e.getState(), mode);
      if (withIdle || !idle(s)) {
        out.add(s);
      }
    }
    return out;
  }

  static String collapsed(List<Stack> stacks) {
    StringBuilder sb = new StringBuilder();
    for (Stack s : stacks) {
      if (s.frames.isEmpty() || s.count <= 0) {
        continue;
      }
      sb.append(String.join(";", s.frames)).append(' ').append(s.count).append('\n');
    }
    return sb.toString();
  }

  static List<Object> json(List<Stack> stacks) {
    List<Object> out = new ArrayList<>();
    for (Stack s : stacks) {
      Map<String, Object> m = new LinkedHashMap<>();
      m.put("count", s.count);
      m.put("state", s.state);
      m.put("idle", idle(s));
      m.put("frames", s.frames);
      out.add(m);
    }
    return out;
  }

  /** A node of the merged call tree. */
  private static final class Node {
    final String name;
    long count;
    final TreeMap<String, Node> children = new TreeMap<>();

    Node(String name) {
      this.name = name;
    }
  }

  private static Node tree(List<Stack> stacks) {
    Node root = new Node("all");
    for (Stack s : stacks) {
      // A thread without Java frames is left out, as in the folded form.
      if (s.count <= 0 || s.frames.isEmpty()) {
        continue;
      }
      root.count += s.count;
      Node n = root;
      for (String f : s.frames) {
        n = n.children.computeIfAbsent(f, Node::new);
        n.count += s.count;
      }
    }
    return root;
  }

  private static int depth(Node n) {
    int d = 0;
    for (Node c : n.children.values()) {
      d = Math.max(d, depth(c));
    }
    return d + 1;
  }

  /**
   * The standalone SVG: every frame a group carrying its name, first sample
   * and count, laid out by the script (which also zooms and searches), with
   * a tooltip of its count.
   */
  static String svg(List<Stack> stacks, String title) {
    return svg(stacks, title, "samples");
  }

  /** As {@link #svg(List, String)}, the weights counted in {@code unit} (samples, bytes). */
  static String svg(List<Stack> stacks, String title, String unit) {
    Node root = tree(stacks);
    int levels = depth(root);
    int height = TOP + levels * FRAME_HEIGHT + BOTTOM;
    StringBuilder sb = new StringBuilder(64 * 1024);
    sb.append("<?xml version=\"1.0\" standalone=\"no\"?>\n")
        .append("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"flame\" width=\"").append(WIDTH)
        .append("\" height=\"").append(height).append("\" viewBox=\"0 0 ").append(WIDTH).append(' ')
        .append(height).append("\" data-unit=\"").append(Json.xml(unit)).append("\" data-total=\"").append(root.count).append("\" data-levels=\"")
        .append(levels).append("\" font-family=\"monospace\" font-size=\"12\">\n")
        .append("<style>.f rect{stroke:#fff;stroke-width:0.5}.f:hover rect{stroke:#000}.f{cursor:pointer}")
        .append(".btn{cursor:pointer;fill:#036}text{pointer-events:none}.btn,.f text{user-select:none}")
        .append(".btn{pointer-events:auto}</style>\n")
        .append("<rect width=\"100%\" height=\"100%\" fill=\"#fdfaf3\"/>\n")
        .append("<text x=\"").append(WIDTH / 2).append("\" y=\"20\" text-anchor=\"middle\" font-size=\"16\">")
        .append(Json.xml(title)).append("</text>\n")
        .append("<text class=\"btn reset\" x=\"10\" y=\"38\" visibility=\"hidden\">Reset zoom</text>\n")
        .append("<text class=\"btn search\" x=\"").append(WIDTH - 10)
        .append("\" y=\"38\" text-anchor=\"end\">Search</text>\n")
        .append("<text class=\"matched\" x=\"").append(WIDTH - 80).append("\" y=\"38\" text-anchor=\"end\"> </text>\n")
        .append("<text class=\"details\" x=\"10\" y=\"").append(height - 10).append("\"> </text>\n");
    if (root.count == 0) {
      sb.append("<text x=\"").append(WIDTH / 2).append("\" y=\"").append(TOP + 12)
          .append("\" text-anchor=\"middle\">no samples recorded</text>\n");
    }
    int bottom = TOP + (levels - 1) * FRAME_HEIGHT;
    frames(sb, root, 0, 0, root.count, bottom, unit);
    sb.append("<script><![CDATA[\n").append(PageScripts.FLAME)
        .append("\nif (document.documentElement.tagName === 'svg') flameInit(document.documentElement);\n")
        .append("]]></script>\n</svg>\n");
    return sb.toString();
  }

  private static void frames(StringBuilder sb, Node n, int level, long start, long total, int bottom,
      String unit) {
    if (total == 0) {
      return;
    }
    double x = 10 + (WIDTH - 20) * (double) start / total;
    double w = (WIDTH - 20) * (double) n.count / total;
    int y = bottom - level * FRAME_HEIGHT;
    String name = Json.xml(n.name);
    String pct = String.format("%.2f", 100.0 * n.count / total);
    sb.append("<g class=\"f\" data-n=\"").append(name).append("\" data-s=\"").append(start)
        .append("\" data-c=\"").append(n.count).append("\" data-d=\"").append(level).append("\"><title>")
        .append(name).append(" (").append(n.count).append(' ')
        .append(unit.equals("samples") && n.count == 1 ? "sample" : unit).append(", ")
        .append(pct).append("%)</title><rect x=\"").append(String.format("%.1f", x)).append("\" y=\"")
        .append(y).append("\" width=\"").append(String.format("%.1f", Math.max(0.1, w - 0.5)))
        .append("\" height=\"").append(FRAME_HEIGHT - 1).append("\" rx=\"2\" fill=\"").append(colour(n.name))
        .append("\"/><text x=\"").append(String.format("%.1f", x + 3)).append("\" y=\"").append(y + 11)
        .append("\"></text></g>\n");
    long at = start;
    for (Node c : n.children.values()) {
      frames(sb, c, level + 1, at, total, bottom, unit);
      at += c.count;
    }
  }

  /**
   * A warm colour that stays the same for a name across refreshes; library
   * frames (java., jdk., sun.) lean yellow, the application's red.
   */
  private static String colour(String name) {
    int h = name.hashCode();
    boolean library = name.startsWith("java.") || name.startsWith("jdk.") || name.startsWith("sun.");
    int r = library ? 205 + (h & 0x1f) : 225 + ((h >>> 5) & 0x1f);
    int g = library ? 160 + ((h >>> 10) & 0x3f) : 80 + ((h >>> 10) & 0x5f);
    int b = 40 + ((h >>> 17) & 0x2f);
    return String.format("#%02x%02x%02x", Math.min(r, 255), g, b);
  }
}
