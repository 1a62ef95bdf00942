// SPDX-License-Identifier: Apache-2.0
package com.quendo.status;

/**
 * The scripts of the status views, served inline so the page needs nothing
 * from outside the server. {@link #FLAME} runs both inside the standalone
 * flame-graph SVG and on the status page, which imports that SVG.
 */
final class PageScripts {
  private PageScripts() {}

  /**
   * flameInit(svg): lays the frames out, zooms on a click (the clicked frame
   * spans the width, its ancestors stay below it, faded), shows a frame's
   * count on hover and returns {search(term)}, which marks frames whose name
   * matches and sums the share of samples they cover.
   */
  static final String FLAME = """
      function flameInit(svg) {
        const W = +svg.getAttribute('width'), pad = 10, total = +svg.getAttribute('data-total') || 1;
        const frames = Array.from(svg.querySelectorAll('g.f'));
        const details = svg.querySelector('.details'), matched = svg.querySelector('.matched');
        const reset = svg.querySelector('.reset'), searchBtn = svg.querySelector('.search');
        frames.forEach(g => { g.dataset.fill = g.querySelector('rect').getAttribute('fill'); });
        function fit(g, w) {
          const t = g.querySelector('text'), n = g.dataset.n, max = Math.floor((w - 6) / 7);
          t.textContent = max < 3 ? '' : n.length <= max ? n : n.slice(0, max - 2) + '..';
        }
        function layout(s0, c0, d0) {
          const span = W - 2 * pad;
          frames.forEach(g => {
            const s = +g.dataset.s, c = +g.dataset.c, d = +g.dataset.d;
            const r = g.querySelector('rect'), t = g.querySelector('text');
            let x, w, faded = false;
            if (d >= d0 && s >= s0 && s + c <= s0 + c0) { x = pad + (s - s0) / c0 * span; w = c / c0 * span; }
            else if (d < d0 && s <= s0 && s + c >= s0 + c0) { x = pad; w = span; faded = true; }
            else { g.style.display = 'none'; return; }
            g.style.display = '';
            g.style.opacity = faded ? '0.55' : '';
            r.setAttribute('x', x.toFixed(1));
            r.setAttribute('width', Math.max(w - 0.5, 0.1).toFixed(1));
            t.setAttribute('x', (x + 3).toFixed(1));
            fit(g, w);
          });
        }
        frames.forEach(g => {
          g.addEventListener('click', () => {
            layout(+g.dataset.s, +g.dataset.c, +g.dataset.d);
            if (reset) reset.setAttribute('visibility', +g.dataset.d > 0 ? 'visible' : 'hidden');
          });
          g.addEventListener('mouseover', () => { if (details) details.textContent = g.querySelector('title').textContent; });
          g.addEventListener('mouseout', () => { if (details) details.textContent = ' '; });
        });
        if (reset) reset.addEventListener('click', () => { layout(0, total, 0); reset.setAttribute('visibility', 'hidden'); });
        function search(term) {
          let re = null;
          if (term) { try { re = new RegExp(term); } catch (e) { re = { test: n => n.includes(term) }; } }
          const hits = [];
          frames.forEach(g => {
            const hit = re !== null && re.test(g.dataset.n);
            g.querySelector('rect').setAttribute('fill', hit ? '#e040e0' : g.dataset.fill);
            if (hit) hits.push([+g.dataset.s, +g.dataset.s + +g.dataset.c]);
          });
          // A match inside a matching frame covers no further samples.
          hits.sort((a, b) => a[0] - b[0]);
          let covered = 0, end = -1;
          hits.forEach(([a, b]) => { if (b > end) { covered += b - Math.max(a, end); end = b; } });
          if (matched) matched.textContent = re ? 'Matched: ' + (100 * covered / total).toFixed(1) + '%' : ' ';
          return covered;
        }
        if (searchBtn) searchBtn.addEventListener('click', () => {
          const term = window.prompt('Search frames (regular expression)', '');
          if (term !== null) search(term);
        });
        layout(0, total, 0);
        return { search: search, layout: layout };
      }
      """;

  /** The status page: charts from status.json, the profiler's controls and flame graph, the heap bars. */
  static final String PAGE = """
      const $ = id => document.getElementById(id);
      const TOKEN = encodeURIComponent((document.querySelector('meta[name="status-token"]') || { content: '' }).content);
      const NS = 'http://www.w3.org/2000/svg';
      const COLOURS = ['#3366cc', '#dc3912', '#ff9900', '#109618', '#990099', '#0099c6', '#dd4477',
        '#66aa00', '#b82e2e', '#316395', '#994499', '#22aa99'];
      function el(tag, attrs, parent) {
        const e = document.createElementNS(NS, tag);
        for (const k in attrs) e.setAttribute(k, attrs[k]);
        if (parent) parent.appendChild(e);
        return e;
      }
      function html(tag, cls, text, parent) {
        const e = document.createElement(tag);
        if (cls) e.className = cls;
        if (text !== undefined) e.textContent = text;
        if (parent) parent.appendChild(e);
        return e;
      }
      function fmt(v) {
        if (v === null || v === undefined || !isFinite(v)) return '-';
        const a = Math.abs(v);
        return a >= 1e6 ? (v / 1e6).toFixed(1) + 'M' : a >= 1e4 ? (v / 1e3).toFixed(1) + 'k'
          : a >= 100 || Number.isInteger(v) ? v.toFixed(0) : a >= 10 ? v.toFixed(1) : v.toFixed(2);
      }
      // "[[I" and "[java.lang.String" as a Java programmer writes them.
      const PRIMITIVES = { Z: 'boolean', B: 'byte', C: 'char', S: 'short', I: 'int', J: 'long', F: 'float', D: 'double' };
      function javaName(n) {
        let dims = 0;
        while (n[dims] === '[') dims++;
        if (!dims) return n;
        const base = n.slice(dims);
        return (PRIMITIVES[base] || base) + '[]'.repeat(dims);
      }
      function bytes(v) {
        const a = Math.abs(v);
        return a >= 1048576 ? (v / 1048576).toFixed(1) + ' MiB' : a >= 1024 ? (v / 1024).toFixed(1) + ' KiB' : v + ' B';
      }
      function niceMax(m) {
        if (!(m > 0)) return 1;
        const p = Math.pow(10, Math.floor(Math.log10(m))), f = m / p;
        return (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10) * p;
      }
      function drawChart(box, c, t) {
        box.replaceChildren();
        html('h3', '', c.title + (c.unit ? ' (' + c.unit + ')' : ''), box);
        if (!c.available) {
          box.setAttribute('data-unavailable', '1');
          box.setAttribute('data-points', '0');
          html('p', 'na', 'not available from this build of the library', box);
          return;
        }
        box.removeAttribute('data-unavailable');
        const W = 540, H = 170, L = 46, R = 10, T = 8, B = 20, n = t.length;
        const svg = el('svg', { width: W, height: H, viewBox: '0 0 ' + W + ' ' + H, class: 'chart' }, box);
        const t1 = n ? t[n - 1] : Date.now(), span = Math.max(60000, n > 1 ? t1 - t[0] : 0);
        let max = 0;
        c.series.forEach(s => s.values.forEach(v => { if (v !== null && v > max) max = v; }));
        max = c.unit === '%' ? 100 : niceMax(max);
        for (let i = 0; i <= 4; i++) {
          const y = T + (H - T - B) * i / 4;
          el('line', { x1: L, x2: W - R, y1: y, y2: y, stroke: '#e6e6e6' }, svg);
          el('text', { x: L - 5, y: y + 4, 'text-anchor': 'end', class: 'ax' }, svg).textContent = fmt(max * (4 - i) / 4);
        }
        el('text', { x: L, y: H - 5, class: 'ax' }, svg).textContent = '-' + Math.round(span / 1000) + ' s';
        el('text', { x: W - R, y: H - 5, 'text-anchor': 'end', class: 'ax' }, svg).textContent = 'now';
        const legend = html('div', 'legend', undefined, box);
        let points = 0;
        c.series.forEach((s, i) => {
          const colour = COLOURS[i % COLOURS.length];
          let d = '', pen = false, lx = 0, ly = 0;
          s.values.forEach((v, k) => {
            if (v === null) { pen = false; return; }
            lx = L + (W - L - R) * (1 - (t1 - t[k]) / span);
            ly = T + (H - T - B) * (1 - Math.min(v, max) / max);
            d += (pen ? 'L' : 'M') + lx.toFixed(1) + ' ' + ly.toFixed(1);
            pen = true;
            points++;
          });
          if (d) {
            el('path', { d: d, fill: 'none', stroke: colour, 'stroke-width': 1.6, class: 'series', 'data-name': s.name }, svg);
            el('circle', { cx: lx.toFixed(1), cy: ly.toFixed(1), r: 2.5, fill: colour }, svg);
          }
          const last = s.values.slice().reverse().find(v => v !== null);
          const item = html('span', '', undefined, legend);
          html('i', '', undefined, item).style.background = colour;
          item.appendChild(document.createTextNode(s.name + ' ' + fmt(last) + (c.unit ? ' ' + c.unit : '')));
        });
        box.setAttribute('data-points', points);
        box.setAttribute('data-series', c.series.length);
      }
      function drawCharts(h) {
        h.charts.forEach(c => {
          let box = $('chart-' + c.id);
          if (!box) { box = html('div', 'card', undefined, $('charts')); box.id = 'chart-' + c.id; }
          drawChart(box, c, h.t);
        });
      }
      let flame = null, sampling = null;
      function profilerLine(p) {
        if (!p.available) return 'no profiler in this build of the library';
        const rate = 1000 / p.interval_ms;
        return (p.running ? 'sampling' : 'stopped') + ': every ' + p.interval_ms + ' ms (' + fmt(rate)
          + ' samples/s, measured ' + fmt(p.samples_per_second) + '/s), ' + p.samples + ' samples taken; cost '
          + fmt(p.cost_us_per_sample / 1000) + ' ms per sample (' + fmt(p.cpu_us_per_sample / 1000) + ' ms CPU, '
          + fmt(100 * (p.cpu_share || 0)) + '% of one CPU)'
          + (p.cpu_mode ? '' : '; this JVM does not measure thread CPU time, so the CPU profile stays empty')
          + (p.alloc ? '; allocations: ' + (p.alloc.running ? 'sampled every ' + bytes(p.alloc.interval_bytes)
            : 'stopped') + ', ' + bytes(p.alloc.bytes) + ' in ' + p.alloc.samples + ' samples' : '');
      }
      function mode() { return $('p-mode').value; }
      function showMode() {
        const q = '?mode=' + mode() + ($('p-hide').checked ? '&idle=0' : '');
        $('p-svg').href = 'profile.svg' + q;
        $('p-collapsed').href = 'profile.collapsed' + q;
        $('p-json').href = 'profile.json' + q;
      }
      function loadFlame() {
        const show = $('p-hide').checked ? 0 : 1;
        showMode();
        return fetch('profile.svg?mode=' + mode() + '&idle=' + show).then(r => r.text()).then(text => {
          const doc = new DOMParser().parseFromString(text, 'image/svg+xml');
          doc.querySelectorAll('script').forEach(s => s.remove());
          const svg = document.importNode(doc.documentElement, true);
          $('flame').replaceChildren(svg);
          flame = flameInit(svg);
          if ($('p-search').value) flame.search($('p-search').value);
          $('flame').setAttribute('data-frames', svg.querySelectorAll('g.f').length);
        });
      }
      function drawHeap(h) {
        const box = $('heap');
        $('h-refused').textContent = h.refused || '';
        box.replaceChildren();
        if (!h.available || !h.classes) {
          box.setAttribute('data-unavailable', '1');
          html('p', 'na', h.refused ? 'no dump within the limit yet' : 'no heap histogram from this JVM', box);
          return;
        }
        let rows = h.classes.slice();
        if ($('h-sort').value === 'growth') rows.sort((a, b) => (b.delta_bytes || 0) - (a.delta_bytes || 0));
        rows = rows.slice(0, 25);
        const max = Math.max(1, ...rows.map(r => r.bytes + r.bytes_held));
        const W = 1000, L = 340, V = 210, rowH = 19, svg = el('svg', { width: W, height: rows.length * rowH + 4, class: 'bars' }, box);
        rows.forEach((r, i) => {
          const y = i * rowH + 2, scale = (W - L - V) / max;
          const name = javaName(r.class);
          el('text', { x: L - 6, y: y + 13, 'text-anchor': 'end', 'data-class': r.class }, svg).textContent =
            name.length > 48 ? '..' + name.slice(-46) : name;
          el('rect', { x: L, y: y, width: Math.max(1, r.bytes * scale), height: rowH - 4, fill: '#4a8f6a' }, svg);
          el('rect', { x: L + r.bytes * scale, y: y, width: r.bytes_held * scale, height: rowH - 4, fill: '#a8d5b5' }, svg);
          const label = el('text', { x: L + (r.bytes + r.bytes_held) * scale + 6, y: y + 13 }, svg);
          label.textContent = bytes(r.bytes + r.bytes_held) + ', ' + r.instances + ' objects';
          if (r.delta_bytes !== undefined && r.delta_bytes !== 0) {
            const delta = el('tspan', { fill: r.delta_bytes > 0 ? '#c0392b' : '#2471a3', dx: 6 }, label);
            delta.textContent = (r.delta_bytes > 0 ? '+' : '-') + bytes(Math.abs(r.delta_bytes));
          }
        });
        box.setAttribute('data-bars', rows.length);
        $('h-status').textContent = 'dump of ' + new Date(h.taken_at).toLocaleTimeString()
          + (h.previous_at ? ', changes since the dump of ' + new Date(h.previous_at).toLocaleTimeString()
            : '; dump again to see which classes grew') + '. Dark: the objects themselves; light: what they hold.';
      }
      let heapData = null;
      function loadHeap(dump) {
        return fetch(dump ? 'heap/dump?token=' + TOKEN : 'heap.json', { method: dump ? 'POST' : 'GET' })
          .then(r => r.json()).then(h => { heapData = h; drawHeap(h); });
      }
      function control(action) {
        const alloc = mode() === 'alloc';
        const q = '?token=' + TOKEN + '&mode=' + mode() + (action !== 'start' ? ''
          : alloc ? '&interval_bytes=' + encodeURIComponent($('p-bytes').value)
            : '&interval_ms=' + encodeURIComponent($('p-ms').value));
        return fetch('profile/' + action + q, { method: 'POST' }).then(r => r.json())
          .then(p => { $('p-status').textContent = profilerLine(p); return loadFlame(); });
      }
      let polls = 0;
      function poll() {
        fetch('status.json?live=1').then(r => r.json()).then(j => {
          $('live').textContent = j.headline || '';
          drawCharts(j.history);
          $('p-status').textContent = profilerLine(j.profiler);
          sampling = j.profiler.running;
          if ((sampling || (j.profiler.alloc && j.profiler.alloc.running)) && ++polls % 5 === 0) loadFlame();
        }).catch(e => { $('live').textContent = 'error: ' + e; })
          .finally(() => setTimeout(poll, 2000));
      }
      // A link can carry the view: ?mode=wall|cpu|alloc, ?idle=1 shows the idle threads, ?search=RE marks frames.
      const params = new URLSearchParams(location.search);
      $('p-hide').checked = params.get('idle') !== '1';
      $('p-search').value = params.get('search') || '';
      if (['cpu', 'wall', 'alloc'].includes(params.get('mode'))) $('p-mode').value = params.get('mode');
      $('p-hide').addEventListener('change', loadFlame);
      $('p-mode').addEventListener('change', loadFlame);
      $('p-search').addEventListener('input', () => { if (flame) flame.search($('p-search').value); });
      ['start', 'stop', 'reset'].forEach(a => $('p-' + a).addEventListener('click', () => control(a)));
      $('h-dump').addEventListener('click', () => loadHeap(true));
      $('h-sort').addEventListener('change', () => { if (heapData) drawHeap(heapData); });
      poll();
      loadFlame();
      loadHeap(false);
      """;
}
