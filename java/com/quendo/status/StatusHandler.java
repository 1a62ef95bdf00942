// SPDX-License-Identifier: Apache-2.0
package com.quendo.status;

import com.quendo.profile.ProProfileEntry;
import com.quendo.profile.Profile;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.function.Function;
import java.util.function.LongSupplier;
import java.util.function.Supplier;

/**
 * The status views of a program built on the halverin libraries, for it to
 * serve on any HTTP stack: the page with live charts ({@code /status}), its
 * figures ({@code /status.json}), the sampling profiler's flame graph
 * ({@code /profile.svg}), folded stacks ({@code /profile.collapsed}) and JSON
 * ({@code /profile.json}), the heap histogram ({@code /heap.json}), and the
 * controls the page posts to ({@code /profile/start}, {@code /profile/stop},
 * {@code /profile/reset}, {@code /heap/dump}).
 *
 * <p>Configure it, {@link #start} it, and pass each request's method, path
 * and query to {@link #handle}; a null answer means the path is not one of
 * its views. The page refers to the others by relative URLs, so the views
 * may be mounted under any directory the program strips before calling.
 */
public final class StatusHandler {
  /** An answer to a request. */
  public static final class Response {
    public final int status;
    public final String contentType;
    public final byte[] body;
    /** The methods the path allows, for the Allow header of a 405; null otherwise. */
    public final String allow;

    Response(int status, String contentType, String body, String allow) {
      this.status = status;
      this.contentType = contentType;
      this.body = body.getBytes(StandardCharsets.UTF_8);
      this.allow = allow;
    }
  }

  private static final String JSON = "application/json";
  private static final int HISTORY_POINTS = 300;
  private static final int HEAP_CLASSES = 100;

  private final String title;
  private final SystemProbes probes = new SystemProbes();
  private final History history = new History(probes, HISTORY_POINTS);
  private final ProfileSampler sampler = new ProfileSampler();
  private final HeapView heap = new HeapView();
  // The controls change what the server does (and a heap dump is costly), so
  // they take the token that only the status page itself carries: another
  // site can make a browser post to them but cannot read the page.
  private final String controlToken = newToken();
  private Supplier<Map<String, Object>> info = LinkedHashMap::new;
  private Function<Map<String, Object>, String> headline = m -> "";
  private int historyMs = 1000;
  private Thread ticker;
  private volatile boolean running;

  public StatusHandler(String title) {
    this.title = title;
  }

  /** The program's own figures: a table on the page and "server" in the JSON. */
  public StatusHandler info(Supplier<Map<String, Object>> info) {
    this.info = info;
    return this;
  }

  /** One line made from the figures of {@link #info}, shown at the top of the page. */
  public StatusHandler headline(Function<Map<String, Object>, String> headline) {
    this.headline = headline;
    return this;
  }

  /**
   * A chart of the program's own: one line per supplier, charted as read
   * ({@code perSecond} false, e.g. open connections) or as its change per
   * second (a counter such as requests served). Call before {@link #start}.
   */
  public StatusHandler chart(String title, String unit, boolean perSecond, Map<String, LongSupplier> series) {
    history.addAppChart(title, unit, perSecond, new LinkedHashMap<>(series));
    return this;
  }

  /** Milliseconds between two points of the charts (default 1000); they keep the last 300. */
  public StatusHandler historyInterval(int ms) {
    if (ms <= 0) {
      throw new IllegalArgumentException("the interval of the charts must be positive");
    }
    historyMs = ms;
    return this;
  }

  /** Starts taking the charts' points. */
  public synchronized void start() {
    if (ticker != null) {
      return;
    }
    history.addSystemCharts();
    running = true;
    ticker = new Thread(() -> {
      while (running) {
        history.tick();
        try {
          Thread.sleep(historyMs);
        } catch (InterruptedException e) {
          return;
        }
      }
    }, "status-history");
    ticker.setDaemon(true);
    ticker.start();
  }

  /**
   * The most native memory a heap dump from these views may take (the JVM's
   * object tags and its walk's stack); a dump that would need more is refused
   * and the page says so. By default half the memory the machine has
   * available when the dump starts.
   */
  public StatusHandler heapDumpLimit(long bytes) {
    if (bytes < 0) {
      throw new IllegalArgumentException("the heap dump's limit must not be negative");
    }
    heap.limit(bytes);
    return this;
  }

  /** Starts the sampling profiler, one sample of every thread each {@code intervalMs}; false without one. */
  public boolean startProfiling(int intervalMs) {
    return sampler.start(intervalMs);
  }

  /** Stops the charts and the profiler. */
  public void stop() {
    Thread t;
    synchronized (this) {
      running = false;
      t = ticker;
      ticker = null;
    }
    if (t != null) {
      t.interrupt();
    }
    sampler.stop();
    sampler.stopAllocations();
  }

  /** The stack cache the flame graph is drawn from; null when this build of the library has no profiler. */
  public Profile profile() {
    return sampler.profile();
  }

  /** The answer for one request, or null when {@code path} is not one of these views. */
  public Response handle(String method, String path, String query) {
    Map<String, String> q = query(query);
    boolean read = method.equals("GET") || method.equals("HEAD");
    switch (path) {
      case "/status":
        return read ? new Response(200, "text/html; charset=utf-8", StatusHtml.page(title, snapshot(false), controlToken), null)
            : notAllowed("GET, HEAD");
      case "/status.json":
        return read ? json(snapshot(q.containsKey("live"))) : notAllowed("GET, HEAD");
      case "/profile.svg":
      case "/profile.collapsed":
      case "/profile.json": {
        if (!read) {
          return notAllowed("GET, HEAD");
        }
        ProfileSampler.Mode mode = mode(q);
        if (mode == null) {
          return badMode();
        }
        List<FlameGraph.Stack> stacks = stacks(q, mode);
        if (path.equals("/profile.svg")) {
          return new Response(200, "image/svg+xml; charset=utf-8",
              FlameGraph.svg(stacks, title + ": " + TITLES.get(mode), mode.unit), null);
        }
        if (path.equals("/profile.collapsed")) {
          return new Response(200, "text/plain; charset=utf-8", FlameGraph.collapsed(stacks), null);
        }
        Map<String, Object> m = new LinkedHashMap<>();
        m.put("sampler", sampler.status());
        m.put("mode", mode.name().toLowerCase(java.util.Locale.ROOT));
        m.put("unit", mode.unit);
        m.put("stacks", FlameGraph.json(stacks));
        return json(m);
      }
      case "/heap.json":
        if (!read) {
          return notAllowed("GET, HEAD");
        }
        heap.refresh(false);
        return json(heap.toMap(HEAP_CLASSES));
      case "/heap/dump":
        if (!method.equals("POST")) {
          return notAllowed("POST");
        }
        if (!tokenMatches(q.get("token"))) {
          return forbidden();
        }
        heap.refresh(true);
        return json(heap.toMap(HEAP_CLASSES));
      case "/profile/start":
      case "/profile/stop":
      case "/profile/reset":
        if (!method.equals("POST")) {
          return notAllowed("POST");
        }
        return tokenMatches(q.get("token")) ? control(path.substring(9), q) : forbidden();
      default:
        return null;
    }
  }

  /** The token the controls require as their {@code token} query parameter; the page embeds it. */
  public String controlToken() {
    return controlToken;
  }

  private static String newToken() {
    byte[] b = new byte[16];
    new SecureRandom().nextBytes(b);
    StringBuilder sb = new StringBuilder(32);
    for (byte x : b) {
      sb.append(String.format("%02x", x & 0xff));
    }
    return sb.toString();
  }

  private boolean tokenMatches(String given) {
    return given != null && MessageDigest.isEqual(given.getBytes(StandardCharsets.UTF_8),
        controlToken.getBytes(StandardCharsets.UTF_8));
  }

  private static Response forbidden() {
    return new Response(403, "text/plain; charset=utf-8", "a control needs the status page's token\n", null);
  }

  private Response control(String action, Map<String, String> q) {
    ProfileSampler.Mode mode = q.containsKey("mode") ? mode(q) : ProfileSampler.Mode.CPU;
    if (mode == null) {
      return badMode();
    }
    if (mode == ProfileSampler.Mode.ALLOC && !action.equals("reset")) {
      return allocControl(action, q);
    }
    switch (action) {
      case "start": {
        int ms;
        try {
          ms = Integer.parseInt(q.getOrDefault("interval_ms", "100"));
        } catch (NumberFormatException e) {
          ms = -1;
        }
        if (ms < 1 || ms > 60_000) {
          return new Response(400, "text/plain; charset=utf-8", "interval_ms is from 1 to 60000\n", null);
        }
        sampler.start(ms);
        break;
      }
      case "stop":
        sampler.stop();
        break;
      default:
        sampler.reset();
    }
    return json(sampler.status());
  }

  private Response allocControl(String action, Map<String, String> q) {
    if (action.equals("stop")) {
      sampler.stopAllocations();
      return json(sampler.status());
    }
    long bytes;
    try {
      bytes = Long.parseLong(q.getOrDefault("interval_bytes", String.valueOf(Profile.ALLOC_INTERVAL)));
    } catch (NumberFormatException e) {
      bytes = -1;
    }
    if (bytes < 1024 || bytes > 1L << 30) {
      return new Response(400, "text/plain; charset=utf-8", "interval_bytes is from 1024 to 1073741824\n", null);
    }
    if (!sampler.startAllocations((int) bytes)) {
      return new Response(501, "text/plain; charset=utf-8", "this JVM gives no allocation samples\n", null);
    }
    return json(sampler.status());
  }

  private static final Map<ProfileSampler.Mode, String> TITLES = Map.of(
      ProfileSampler.Mode.WALL, "sampled stacks, wall clock",
      ProfileSampler.Mode.CPU, "CPU time by stack",
      ProfileSampler.Mode.ALLOC, "bytes allocated by stack");

  /** The query's mode: cpu (when none is given), wall or alloc; null for another. */
  private static ProfileSampler.Mode mode(Map<String, String> q) {
    return ProfileSampler.Mode.of(q.getOrDefault("mode", "cpu"));
  }

  private static Response badMode() {
    return new Response(400, "text/plain; charset=utf-8", "mode is cpu, wall or alloc\n", null);
  }

  /** The stacks of one profile; {@code idle=0} leaves out the parked and idle threads. */
  private List<FlameGraph.Stack> stacks(Map<String, String> q, ProfileSampler.Mode mode) {
    return FlameGraph.stacks(sampler.entries(mode), !"0".equals(q.get("idle")), mode);
  }

  private static Response json(Object v) {
    return new Response(200, JSON, Json.of(v) + "\n", null);
  }

  private static Response notAllowed(String allow) {
    return new Response(405, "text/plain; charset=utf-8", "405 Method Not Allowed\n", allow);
  }

  private static Map<String, String> query(String query) {
    Map<String, String> m = new LinkedHashMap<>();
    if (query == null || query.isEmpty()) {
      return m;
    }
    for (String part : query.split("&")) {
      int eq = part.indexOf('=');
      m.put(eq < 0 ? part : part.substring(0, eq), eq < 0 ? "" : part.substring(eq + 1));
    }
    return m;
  }

  /**
   * Every figure in one map, which both the page and the JSON are built from.
   * The live form, which the page polls, leaves out what is slow to gather
   * (the heap histogram) or not redrawn (the top stacks).
   */
  private Map<String, Object> snapshot(boolean live) {
    Map<String, Object> s = new LinkedHashMap<>();
    Map<String, Object> server = info.get();
    s.put("server", server);
    s.put("title", title);
    s.put("headline", headline.apply(server));
    s.put("load_average", probes.loadAverage());
    s.put("cpu", probes.cpuTimes());
    s.put("tcp", SystemProbes.byName(probes.tcp(false)));
    s.put("tcp6", SystemProbes.byName(probes.tcp(true)));
    long[] mem = probes.memory();
    Map<String, Object> m = null;
    if (mem != null) {
      m = new LinkedHashMap<>();
      m.put("virtual", mem[0]);
      m.put("resident", mem[1]);
    }
    s.put("memory", m);
    s.put("profiler", sampler.status());
    if (!live) {
      s.put("profile", topStacks(10));
      heap.refresh(false);
      s.put("heap", heap.classes(20));
    }
    s.put("history", history.toMap());
    return s;
  }

  /** The most frequent stacks as text, innermost frame first; null without a profiler. */
  private List<Map<String, Object>> topStacks(int max) {
    if (sampler.profile() == null) {
      return null;
    }
    List<Map<String, Object>> out = new ArrayList<>();
    for (ProProfileEntry e : sampler.entries(ProfileSampler.Mode.WALL)) {
      if (out.size() >= max) {
        break;
      }
      if (e == null) {
        continue;
      }
      Map<String, Object> m = new LinkedHashMap<>();
      m.put("samples", e.getCount());
      m.put("state", threadState(e.getState()));
      StringBuilder frames = new StringBuilder();
      for (ProProfileEntry.Frame f : e.getStack()) {
        if (frames.length() > 0) {
          frames.append('\n');
        }
        frames.append(f);
      }
      m.put("stack", frames.toString());
      out.add(m);
    }
    return out;
  }

  private static String threadState(int state) {
    if ((state & ProProfileEntry.STATE_BLOCKED_ON_MONITOR_ENTER) != 0) {
      return "blocked";
    }
    if ((state & ProProfileEntry.STATE_IN_NATIVE) != 0) {
      return "runnable, in native";
    }
    if ((state & ProProfileEntry.STATE_RUNNABLE) != 0) {
      return "runnable";
    }
    if ((state & ProProfileEntry.STATE_WAITING) != 0) {
      return "waiting";
    }
    return (state & ProProfileEntry.STATE_TERMINATED) != 0 ? "terminated" : "other";
  }
}
