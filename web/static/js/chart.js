// A small line chart of one number over time, drawn in SVG. Samples are kept
// in sessionStorage so the curve survives a reload of the page.
const SVG = 'http://www.w3.org/2000/svg';

function svg(tag, attrs = {}) {
  const node = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attrs)) node.setAttribute(key, String(value));
  return node;
}

export class TimeChart {
  // container: the element to draw into; windowMs: how far back to show.
  constructor(container, { windowMs = 10 * 60 * 1000, storageKey = 'parvox.chart', label = 'value' } = {}) {
    this.container = container;
    this.windowMs = windowMs;
    this.storageKey = storageKey;
    this.label = label;
    this.samples = this.load();
    this.pad = { left: 48, right: 16, top: 12, bottom: 24 };
    // The drawing uses the container's own pixel size, so text and dots keep
    // their shape at any width; a change of width redraws it.
    this.lastNow = undefined;
    this.drawnWidth = 0;
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(() => {
        if (this.container.clientWidth !== this.drawnWidth) this.draw(this.lastNow);
      }).observe(container);
    }
    this.draw();
  }

  size() {
    const width = Math.max(320, Math.round(this.container.clientWidth || 600));
    const narrow = window.matchMedia('(max-width: 640px)').matches;
    return { width, height: narrow ? 180 : 220 };
  }

  load() {
    try {
      const stored = JSON.parse(sessionStorage.getItem(this.storageKey) || '[]');
      if (!Array.isArray(stored)) return [];
      return stored.filter((s) => s && Number.isFinite(s.t) && Number.isFinite(s.v));
    } catch {
      return [];
    }
  }

  save() {
    try {
      sessionStorage.setItem(this.storageKey, JSON.stringify(this.samples));
    } catch {
      // Storage full or disabled: the chart just starts afresh on reload.
    }
  }

  add(value, time = Date.now()) {
    if (!Number.isFinite(value)) return;
    this.samples.push({ t: time, v: value });
    const oldest = time - this.windowMs;
    this.samples = this.samples.filter((s) => s.t >= oldest && s.t <= time);
    this.save();
    this.draw(time);
  }

  draw(now = Date.now()) {
    this.lastNow = now;
    const { pad } = this;
    const { width, height } = this.size();
    this.drawnWidth = this.container.clientWidth;
    const root = svg('svg', {
      viewBox: `0 0 ${width} ${height}`,
      width,
      height,
      class: 'chart-svg',
      role: 'img',
    });
    const title = svg('title');
    const last = this.samples[this.samples.length - 1];
    title.textContent = last
      ? `${this.label}: ${last.v} now; ${this.samples.length} samples over the last ${Math.round(this.windowMs / 60000)} minutes`
      : `${this.label}: no samples yet`;
    root.append(title);

    const plotW = width - pad.left - pad.right;
    const plotH = height - pad.top - pad.bottom;
    const values = this.samples.map((s) => s.v);
    // Counts are never negative: the axis starts at 0 and ends at a round
    // number above the highest sample.
    const min = 0;
    const max = niceCeil(values.reduce((a, b) => Math.max(a, b), 1));
    const x = (t) => pad.left + plotW * (1 - (now - t) / this.windowMs);
    const y = (v) => pad.top + plotH * (1 - (v - min) / (max - min || 1));

    // Grid and axis labels, at whole numbers: four or five steps.
    const steps = max % 4 === 0 ? 4 : 5;
    for (let i = 0; i <= steps; i++) {
      const value = min + ((max - min) * i) / steps;
      const gy = y(value);
      root.append(svg('line', { x1: pad.left, x2: width - pad.right, y1: gy, y2: gy, class: 'grid' }));
      const text = svg('text', { x: pad.left - 6, y: gy + 4, class: 'axis', 'text-anchor': 'end' });
      text.textContent = formatTick(value);
      root.append(text);
    }
    const minutes = Math.round(this.windowMs / 60000);
    // Fewer time labels on a narrow chart, so they do not run into each other.
    const labels = plotW < 420 ? 2 : 5;
    for (let m = minutes; m >= 0; m -= Math.max(1, Math.round(minutes / labels))) {
      const gx = x(now - m * 60000);
      const text = svg('text', { x: gx, y: height - 6, class: 'axis', 'text-anchor': m === minutes ? 'start' : (m === 0 ? 'end' : 'middle') });
      text.textContent = m === 0 ? 'now' : `-${m} min`;
      root.append(text);
    }

    if (this.samples.length > 0) {
      const points = this.samples.map((s) => `${x(s.t).toFixed(1)},${y(s.v).toFixed(1)}`);
      const first = this.samples[0];
      const area = `M${x(first.t).toFixed(1)},${y(min).toFixed(1)} L${points.join(' L')} L${x(last.t).toFixed(1)},${y(min).toFixed(1)} Z`;
      root.append(svg('path', { d: area, class: 'area' }));
      root.append(svg('polyline', { points: points.join(' '), class: 'line' }));
      root.append(svg('circle', { cx: x(last.t).toFixed(1), cy: y(last.v).toFixed(1), r: 3, class: 'dot' }));
    } else {
      const text = svg('text', { x: width / 2, y: height / 2, class: 'axis', 'text-anchor': 'middle' });
      text.textContent = 'Waiting for the first sample…';
      root.append(text);
    }
    this.container.replaceChildren(root);
  }
}

// A round axis end at or above `value` that four or five steps divide evenly.
function niceCeil(value) {
  if (value <= 4) return 4;
  if (value <= 5) return 5;
  const magnitude = 10 ** Math.floor(Math.log10(value));
  for (const step of [1, 2, 2.5, 5, 10]) {
    if (step * magnitude >= value) return step * magnitude;
  }
  return 10 * magnitude;
}

function formatTick(value) {
  if (Math.abs(value) >= 1e6) return `${(value / 1e6).toFixed(1)}M`;
  if (Math.abs(value) >= 1e4) return `${(value / 1e3).toFixed(0)}k`;
  return Number.isInteger(value) ? String(value) : value.toFixed(1);
}
