// SPDX-License-Identifier: Apache-2.0
package com.quendo.status;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quendo.profile.ProProfileEntry;
import com.quendo.testing.Chromium;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/**
 * The flame graph's own script in headless Chromium: a page holds the SVG
 * as served, clicks, hovers and searches through its events, and writes
 * down what the frames look like after each step.
 */
class FlameGraphScriptTest {
  private static final String STEPS = String.join("\n",
      "const svg = document.querySelector('svg');",
      "const api = flameInit(svg);",
      "const frame = (n, s) => Array.from(svg.querySelectorAll('g.f'))",
      "  .find(g => g.dataset.n === n && g.dataset.s === String(s));",
      "const look = g => [g.style.display === 'none' ? 'hidden' : 'shown', g.style.opacity || '1',",
      "  g.querySelector('rect').getAttribute('x'), g.querySelector('rect').getAttribute('width'),",
      "  g.querySelector('text').textContent, g.querySelector('rect').getAttribute('fill')].join('|');",
      "const names = [['all', 0], ['a.main', 0], ['a.x', 0], ['a.y', 6], ['a.other', 10], ['a.x', 10]];",
      "const out = [];",
      "const record = step => names.forEach(([n, s]) => out.push(step + ' ' + n + '@' + s + ' ' + look(frame(n, s))));",
      "record('start');",
      "frame('a.x', 0).dispatchEvent(new MouseEvent('click'));",
      "record('zoomed');",
      "out.push('reset ' + svg.querySelector('.reset').getAttribute('visibility'));",
      "frame('a.y', 6).dispatchEvent(new MouseEvent('mouseover'));",
      "out.push('details ' + svg.querySelector('.details').textContent);",
      "svg.querySelector('.reset').dispatchEvent(new MouseEvent('click'));",
      "record('reset');",
      "out.push('covered ' + api.search('^a[.](x|other)$'));",
      "out.push('matched ' + svg.querySelector('.matched').textContent);",
      "record('searched');",
      "const pre = document.createElement('pre');",
      "pre.id = 'result';",
      "pre.textContent = out.join('\\n');",
      "document.body.appendChild(pre);");

  @Test
  void clickZoomsHoverTellsTheCountAndSearchSumsTheMatchedSamples() throws Exception {
    ProProfileEntry main1 = new ProProfileEntry(ProProfileEntry.STATE_RUNNABLE, 6, 6);
    main1.addStack("a", "x", null);
    main1.addStack("a", "main", null);
    ProProfileEntry main2 = new ProProfileEntry(ProProfileEntry.STATE_RUNNABLE, 4, 4);
    main2.addStack("a", "y", null);
    main2.addStack("a", "main", null);
    ProProfileEntry other = new ProProfileEntry(ProProfileEntry.STATE_RUNNABLE, 2, 2);
    other.addStack("a", "x", null);
    other.addStack("a", "other", null);
    String svg = FlameGraph.svg(FlameGraph.stacks(new ProProfileEntry[] {main1, main2, other}, true), "test");
    Path dir = Files.createTempDirectory("flame-script");
    Path page = dir.resolve("page.html");
    Files.writeString(page, "<!DOCTYPE html><html><body>" + svg.substring(svg.indexOf("<svg"))
        + "<script>" + STEPS + "</script></body></html>");
    String dom = Chromium.dumpDom(dir, page.toUri().toString(), 2000);
    Matcher m = Pattern.compile("(?s)<pre id=\"result\">(.*?)</pre>").matcher(dom);
    assertTrue(m.find(), dom + Files.readString(dir.resolve("err.txt")));
    String result = m.group(1).replace("&amp;", "&");
    // Frames 1180 px wide for 12 samples; widths lose half a pixel to the gap.
    String[] want = {
      "start all@0 shown|1|10.0|1179.5|all|",
      "start a.main@0 shown|1|10.0|982.8|a.main|",
      "start a.y@6 shown|1|600.0|392.8|a.y|",
      "start a.other@10 shown|1|993.3|196.2|a.other|",
      // The clicked frame spans the width, its ancestors stay below it, faded; the rest goes.
      "zoomed all@0 shown|0.55|10.0|1179.5|all|",
      "zoomed a.main@0 shown|0.55|10.0|1179.5|a.main|",
      "zoomed a.x@0 shown|1|10.0|1179.5|a.x|",
      "zoomed a.y@6 hidden|",
      "zoomed a.other@10 hidden|",
      "zoomed a.x@10 hidden|",
      "reset visible",
      "details a.y (4 samples, 33.33%)",
      "reset a.y@6 shown|1|600.0|392.8|a.y|",
      "reset a.x@10 shown|1|993.3|196.2|a.x|",
      // a.x under a.other lies inside a matching frame: its samples count once.
      "covered 8",
      "matched Matched: 66.7%",
      "searched a.x@0 shown|1|10.0|589.5|a.x|#e040e0",
      "searched a.other@10 shown|1|993.3|196.2|a.other|#e040e0",
      "searched a.y@6 shown|1|600.0|392.8|a.y|#",
    };
    for (String w : want) {
      assertTrue(result.lines().anyMatch(l -> l.startsWith(w)), "no line " + w + " in\n" + result);
    }
    assertEquals(1, result.lines().filter(l -> l.startsWith("covered ")).count(), result);
    assertTrue(result.lines().filter(l -> l.endsWith("#e040e0")).allMatch(l -> l.startsWith("searched a.x@")
        || l.startsWith("searched a.other@")), "only the matching frames are marked:\n" + result);
  }
}
