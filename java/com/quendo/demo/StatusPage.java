package com.quendo.demo;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.function.Supplier;

/**
 * /status (HTML) and /status.json: the server's own counters, the machine's
 * load, CPU times, TCP states and this process's memory from the statistics
 * natives, and the profiler's top stacks and the heap histogram when the
 * library has them. Both forms are built from one snapshot map.
 */
final class StatusPage {
  private static final long HEAP_CACHE_MS = 10_000;

  private final NativeStats stats;
  private final Supplier<Map<String, Object>> server;
  private long heapAt;
  private List<Map<String, Object>> heapCached;

  StatusPage(NativeStats stats, Supplier<Map<String, Object>> server) {
    this.stats = stats;
    this.server = server;
  }

  Reply json(String query) {
    return Reply.text(200, "application/json", toJson(snapshot()) + "\n");
  }

  Reply html(String query) {
    Map<String, Object> s = snapshot();
    StringBuilder sb = new StringBuilder(8192);
    sb.append("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">")
        .append("<title>halverin demo status</title><style>")
        .append("body{font:14px system-ui,sans-serif;margin:2em;color:#222}")
        .append("table{border-collapse:collapse;margin:0 0 1.5em}td,th{border:1px solid #ccc;")
        .append("padding:2px 8px;text-align:left;vertical-align:top}th{background:#eee}")
        .append(".bar{background:#4a7;height:10px;display:inline-block}")
        .append("pre{margin:0;font-size:12px}</style></head><body>")
        .append("<h1>halverin demo server</h1>");
    section(sb, "Server", s.get("server"));
    section(sb, "Load average (1 min)", s.get("load_average"));
    section(sb, "CPU time, seconds since boot", s.get("cpu"));
    section(sb, "TCP sockets by state", s.get("tcp"));
    section(sb, "Process memory, bytes", s.get("memory"));
    section(sb, "Top sampled stacks", s.get("profile"));
    section(sb, "Heap histogram", s.get("heap"));
    // The live line is filled from the JSON form, so a browser that renders this
    // page shows that both forms are served.
    sb.append("<h2>Live</h2><p id=\"live\">waiting for /status.json</p><div id=\"cpubars\"></div>")
        .append("<script>fetch('/status.json').then(r=>r.json()).then(j=>{")
        .append("document.getElementById('live').textContent='live: '+j.server.requests+")
        .append("' requests served over the '+j.server.transport+' transport';")
        .append("const c=j.cpu||{};const t=Object.keys(c).filter(k=>k!='cpus'&&k!='context_switches');")
        .append("const sum=t.reduce((a,k)=>a+c[k],0)||1;const d=document.getElementById('cpubars');")
        .append("t.forEach(k=>{const e=document.createElement('div');e.className='cpubar';")
        .append("e.innerHTML='<span class=bar style=width:'+Math.round(300*c[k]/sum)+'px></span> '+k;")
        .append("d.appendChild(e);});}).catch(e=>{document.getElementById('live').textContent='error '+e;});")
        .append("</script></body></html>\n");
    return Reply.text(200, "text/html; charset=utf-8", sb.toString());
  }

  private Map<String, Object> snapshot() {
    Map<String, Object> s = new LinkedHashMap<>();
    s.put("server", server.get());
    s.put("load_average", stats.loadAverage());
    s.put("cpu", stats.cpuTimes());
    s.put("tcp", stats.tcpStates());
    long[] mem = stats.memory();
    if (mem != null) {
      Map<String, Object> m = new LinkedHashMap<>();
      m.put("virtual", mem[0]);
      m.put("resident", mem[1]);
      s.put("memory", m);
    } else {
      s.put("memory", null);
    }
    s.put("profile", stats.topStacks(10));
    s.put("heap", heap());
    return s;
  }

  private synchronized List<Map<String, Object>> heap() {
    long now = System.currentTimeMillis();
    if (heapCached == null || now - heapAt > HEAP_CACHE_MS) {
      heapCached = stats.heapHistogram(20);
      heapAt = now;
    }
    return heapCached;
  }

  private static void section(StringBuilder sb, String title, Object value) {
    sb.append("<h2>").append(Html.escape(title)).append("</h2>");
    if (value == null) {
      sb.append("<p><i>not available from this build of the library</i></p>");
      return;
    }
    sb.append(table(value));
  }

  @SuppressWarnings("unchecked")
  private static String table(Object value) {
    StringBuilder sb = new StringBuilder();
    if (value instanceof Map) {
      sb.append("<table>");
      for (Map.Entry<String, Object> e : ((Map<String, Object>) value).entrySet()) {
        sb.append("<tr><th>").append(Html.escape(e.getKey())).append("</th><td>")
            .append(cell(e.getValue())).append("</td></tr>");
      }
      return sb.append("</table>").toString();
    }
    if (value instanceof List) {
      List<Object> rows = (List<Object>) value;
      List<String> cols = new ArrayList<>();
      for (Object r : rows) {
        if (r instanceof Map) {
          for (String k : ((Map<String, Object>) r).keySet()) {
            if (!cols.contains(k)) {
              cols.add(k);
            }
          }
        }
      }
      sb.append("<table><tr>");
      for (String c : cols) {
        sb.append("<th>").append(Html.escape(c)).append("</th>");
      }
      sb.append("</tr>");
      for (Object r : rows) {
        sb.append("<tr>");
        for (String c : cols) {
          sb.append("<td>").append(cell(r instanceof Map ? ((Map<String, Object>) r).get(c) : null))
              .append("</td>");
        }
        sb.append("</tr>");
      }
      return sb.append("</table>").toString();
    }
    return "<p>" + cell(value) + "</p>";
  }

  private static String cell(Object v) {
    if (v == null) {
      return "";
    }
    if (v instanceof Map || v instanceof List) {
      return table(v);
    }
    if (v instanceof Double) {
      return String.format("%.2f", (Double) v);
    }
    String text = String.valueOf(v);
    return text.indexOf('\n') >= 0 ? "<pre>" + Html.escape(text) + "</pre>" : Html.escape(text);
  }

  @SuppressWarnings("unchecked")
  static String toJson(Object v) {
    if (v == null) {
      return "null";
    }
    if (v instanceof Map) {
      StringBuilder sb = new StringBuilder("{");
      for (Map.Entry<String, Object> e : ((Map<String, Object>) v).entrySet()) {
        if (sb.length() > 1) {
          sb.append(',');
        }
        sb.append(Html.json(e.getKey())).append(':').append(toJson(e.getValue()));
      }
      return sb.append('}').toString();
    }
    if (v instanceof Iterable) {
      StringBuilder sb = new StringBuilder("[");
      for (Object o : (Iterable<Object>) v) {
        if (sb.length() > 1) {
          sb.append(',');
        }
        sb.append(toJson(o));
      }
      return sb.append(']').toString();
    }
    if (v instanceof Double || v instanceof Float) {
      double d = ((Number) v).doubleValue();
      return Double.isFinite(d) ? String.valueOf(d) : "null";
    }
    if (v instanceof Number || v instanceof Boolean) {
      return String.valueOf(v);
    }
    return Html.json(String.valueOf(v));
  }
}
