// SPDX-License-Identifier: Apache-2.0
package com.quendo.status;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/**
 * The status page: a frame the script fills from status.json (the charts,
 * the profiler's flame graph, the heap bars), and below it the snapshot's
 * figures as tables, so the page says something even without its script.
 */
final class StatusHtml {
  private StatusHtml() {}

  private static final String STYLE = String.join("",
      "body{font:14px system-ui,sans-serif;margin:1.5em 2em;color:#222;background:#fafafa}",
      "h1{margin:0 0 .2em}h2{margin:1.4em 0 .5em;border-bottom:1px solid #ddd}h3{margin:0 0 4px;font-size:14px}",
      "#live{color:#555;margin:0 0 1em}",
      ".grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(560px,1fr));gap:12px}",
      ".card{background:#fff;border:1px solid #ddd;border-radius:6px;padding:8px 10px}",
      ".chart text,.bars text{font-size:11px;fill:#444}.ax{fill:#888!important}",
      ".legend span{margin-right:14px;font-size:12px;white-space:nowrap}",
      ".legend i{display:inline-block;width:10px;height:10px;margin-right:4px;border-radius:2px}",
      ".na{color:#999;font-style:italic;margin:2em 0;text-align:center}",
      ".ctl{margin:0 0 .5em}.ctl>*{margin-right:8px}#p-ms{width:5em}#p-search{width:22em}",
      "#flame svg{max-width:100%;height:auto;border:1px solid #ddd;border-radius:6px}",
      "#p-status,#h-status{color:#555;font-size:13px}",
      ".refused{color:#a31515;font-weight:bold}",
      "table{border-collapse:collapse;margin:0 0 1.2em;background:#fff}",
      "td,th{border:1px solid #ccc;padding:2px 8px;text-align:left;vertical-align:top}",
      "th{background:#eee}pre{margin:0;font-size:12px}",
      "details>summary{cursor:pointer;font-weight:bold;margin:.5em 0}");

  static String page(String title, Map<String, Object> s, String controlToken) {
    StringBuilder sb = new StringBuilder(32 * 1024);
    sb.append("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">")
        .append("<meta name=\"status-token\" content=\"").append(Json.xml(controlToken)).append("\">")
        .append("<meta name=\"viewport\" content=\"width=device-width\">")
        .append("<title>").append(Json.xml(title)).append(" status</title><style>").append(STYLE)
        .append("</style></head><body>")
        .append("<h1>").append(Json.xml(title)).append("</h1>")
        .append("<p id=\"live\">waiting for status.json</p>")
        .append("<h2>Trends</h2><div id=\"charts\" class=\"grid\"></div>")
        .append("<h2>Sampled stacks</h2><div class=\"ctl\">")
        .append("<button id=\"p-start\">Start</button><button id=\"p-stop\">Stop</button>")
        .append("<button id=\"p-reset\">Reset</button>")
        .append("<label>profile <select id=\"p-mode\"><option value=\"cpu\" selected>CPU time</option>")
        .append("<option value=\"wall\">wall clock</option><option value=\"alloc\">allocations</option>")
        .append("</select></label>")
        .append("<label>every <input id=\"p-ms\" type=\"number\" min=\"1\" max=\"60000\" value=\"")
        .append(intervalOf(s)).append("\"> ms</label>")
        .append("<label>an allocation sample every <input id=\"p-bytes\" type=\"number\" min=\"1024\" value=\"")
        .append(com.quendo.profile.Profile.ALLOC_INTERVAL).append("\"> bytes</label>")
        .append("<label><input id=\"p-hide\" type=\"checkbox\" checked> hide parked and idle threads</label>")
        .append("<input id=\"p-search\" type=\"search\" placeholder=\"search frames (regular expression)\">")
        .append("<a id=\"p-svg\" href=\"profile.svg?mode=cpu\">SVG</a>")
        .append("<a id=\"p-collapsed\" href=\"profile.collapsed?mode=cpu\">folded stacks</a>")
        .append("<a id=\"p-json\" href=\"profile.json?mode=cpu\">JSON</a></div>")
        .append("<p id=\"p-status\"></p><div id=\"flame\"></div>")
        .append("<h2>Heap</h2><div class=\"ctl\"><button id=\"h-dump\">Dump now</button>")
        .append("<label>sort by <select id=\"h-sort\"><option value=\"size\">size</option>")
        .append("<option value=\"growth\">growth since the dump before</option></select></label></div>")
        .append("<p id=\"h-refused\" class=\"refused\" role=\"alert\"></p><p id=\"h-status\"></p><div id=\"heap\"></div>")
        .append("<h2>Details</h2>");
    section(sb, "Server", s.get("server"));
    section(sb, "Load average (1 min)", s.get("load_average"));
    section(sb, "TCP sockets by state, IPv4", s.get("tcp"));
    section(sb, "TCP sockets by state, IPv6", s.get("tcp6"));
    section(sb, "Process memory, MiB", mebibytes(s.get("memory")));
    sb.append("<details><summary>Top sampled stacks</summary>");
    section(sb, null, s.get("profile"));
    sb.append("</details><script>\n").append(PageScripts.FLAME).append(PageScripts.PAGE)
        .append("</script></body></html>\n");
    return sb.toString();
  }

  @SuppressWarnings("unchecked")
  private static Object intervalOf(Map<String, Object> s) {
    return ((Map<String, Object>) s.get("profiler")).get("interval_ms");
  }

  @SuppressWarnings("unchecked")
  private static Object mebibytes(Object memory) {
    if (!(memory instanceof Map)) {
      return memory;
    }
    Map<String, Object> out = new java.util.LinkedHashMap<>();
    for (Map.Entry<String, Object> e : ((Map<String, Object>) memory).entrySet()) {
      out.put(e.getKey(), ((Number) e.getValue()).longValue() / 1048576.0);
    }
    return out;
  }

  private static void section(StringBuilder sb, String title, Object value) {
    if (title != null) {
      sb.append("<h3>").append(Json.xml(title)).append("</h3>");
    }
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
        sb.append("<tr><th>").append(Json.xml(e.getKey())).append("</th><td>")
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
        sb.append("<th>").append(Json.xml(c)).append("</th>");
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
    return text.indexOf('\n') >= 0 ? "<pre>" + Json.xml(text) + "</pre>" : Json.xml(text);
  }
}
