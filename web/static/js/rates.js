// A chart of messages per second, one line per series. Its points come
// either from running totals read in turn (add: each new reading is
// compared with the one before, and the difference over the time between
// them is a rate, as GET /api/v1/stats/totals gives them) or as rates
// already worked out (setPoints/addPoints: the server's history, GET
// /api/v1/stats/history). Drawn in SVG by this module; nothing is loaded
// from elsewhere.
const SVG = 'http://www.w3.org/2000/svg';

// The series of the totals route.
export const SERIES = [
  { key: 'produced', label: 'Produced' },
  { key: 'delivered', label: 'Delivered' },
  { key: 'acknowledged', label: 'Acknowledged' },
];

// The series of the server's history.
export const HISTORY_SERIES = [
  { key: 'produced', label: 'Produced' },
  { key: 'delivered', label: 'Delivered' },
  { key: 'redelivered', label: 'Redelivered' },
  { key: 'acknowledged', label: 'Acknowledged' },
  { key: 'exhausted', label: 'Exhausted' },
];

function svg(tag, attrs = {}) {
  const node = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attrs)) node.setAttribute(key, String(value));
  return node;
}

export class RateChart {
  // container: the element to draw into; windowMs: how far back to show.
  // series: the lines drawn ({key, label}), SERIES by default.
  constructor(container, { windowMs = 5 * 60 * 1000, series = SERIES } = {}) {
    this.container = container;
    this.windowMs = windowMs;
    this.series = series;
    this.previous = null; // the last reading: {t, produced, delivered, acknowledged}
    this.samples = []; // rates: {t, produced, delivered, acknowledged}
    this.pad = { left: 48, right: 16, top: 12, bottom: 24 };
    this.lastNow = undefined;
    this.drawnWidth = 0;
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(() => {
        if (this.container.clientWidth !== this.drawnWidth) this.draw(this.lastNow);
      }).observe(container);
    }
    this.draw();
  }

  // Takes one reading of the totals; returns the rates it gives (per
  // second), or null for the first reading. Totals that went down (the
  // server restarted) give 0 and start afresh from the new values.
  add(totals, time = Date.now()) {
    const reading = { t: time };
    for (const { key } of this.series) reading[key] = Number(totals?.[key]);
    if (this.series.some(({ key }) => !Number.isFinite(reading[key]))) return null;
    let rates = null;
    const before = this.previous;
    if (before && time > before.t) {
      const seconds = (time - before.t) / 1000;
      rates = { t: time };
      for (const { key } of this.series) {
        const delta = reading[key] - before[key];
        rates[key] = delta > 0 ? delta / seconds : 0;
      }
      this.samples.push(rates);
      this.samples = this.samples.filter((s) => s.t >= time - this.windowMs);
    }
    this.previous = reading;
    this.draw(time);
    return rates;
  }

  // Replaces every point with `points` ({t, <key>: rate per second}),
  // oldest first; returns the newest, or null for none.
  setPoints(points, now = Date.now()) {
    this.samples = [];
    return this.addPoints(points, now);
  }

  // Adds points newer than the newest drawn; returns the newest, or null.
  addPoints(points, now = Date.now()) {
    const newest = this.samples[this.samples.length - 1];
    for (const p of points) {
      if (!Number.isFinite(p?.t) || (newest && p.t <= newest.t)) continue;
      const point = { t: p.t };
      for (const { key } of this.series) {
        const value = Number(p[key]);
        point[key] = Number.isFinite(value) && value > 0 ? value : 0;
      }
      this.samples.push(point);
    }
    this.samples = this.samples.filter((s) => s.t >= now - this.windowMs);
    this.draw(now);
    return this.samples[this.samples.length - 1] ?? null;
  }

  size() {
    const width = Math.max(320, Math.round(this.container.clientWidth || 600));
    const narrow = window.matchMedia('(max-width: 640px)').matches;
    return { width, height: narrow ? 180 : 220 };
  }

  draw(now = Date.now()) {
    this.lastNow = now;
    const { pad } = this;
    const { width, height } = this.size();
    this.drawnWidth = this.container.clientWidth;
    const root = svg('svg', { viewBox: `0 0 ${width} ${height}`, width, height, class: 'chart-svg rate-svg', role: 'img' });
    const title = svg('title');
    const last = this.samples[this.samples.length - 1];
    title.textContent = last
      ? `Messages per second now: ${this.series.map(({ key, label }) => `${label.toLowerCase()} ${formatRate(last[key])}`).join(', ')}`
      : 'Messages per second: no readings yet';
    root.append(title);

    const plotW = width - pad.left - pad.right;
    const plotH = height - pad.top - pad.bottom;
    let highest = 1;
    for (const s of this.samples) for (const { key } of this.series) highest = Math.max(highest, s[key]);
    const max = niceCeil(highest);
    const x = (t) => pad.left + plotW * (1 - (now - t) / this.windowMs);
    const y = (v) => pad.top + plotH * (1 - v / max);

    const steps = 4;
    for (let i = 0; i <= steps; i++) {
      const value = (max * i) / steps;
      const gy = y(value);
      root.append(svg('line', { x1: pad.left, x2: width - pad.right, y1: gy, y2: gy, class: 'grid' }));
      const text = svg('text', { x: pad.left - 6, y: gy + 4, class: 'axis', 'text-anchor': 'end' });
      text.textContent = formatRate(value);
      root.append(text);
    }
    const minutes = Math.round(this.windowMs / 60000);
    // At most about six time labels, so that they never run into each other.
    const step = Math.max(1, Math.ceil(minutes / 6));
    for (let m = minutes; m >= 0; m -= 1) {
      if (plotW < 420 && m !== 0 && m !== minutes) continue;
      if (m !== 0 && m !== minutes && m % step !== 0) continue;
      const text = svg('text', { x: x(now - m * 60000), y: height - 6, class: 'axis', 'text-anchor': m === minutes ? 'start' : (m === 0 ? 'end' : 'middle') });
      text.textContent = m === 0 ? 'now' : `-${m} min`;
      root.append(text);
    }

    if (this.samples.length > 0) {
      for (const { key } of this.series) {
        const points = this.samples.map((s) => `${x(s.t).toFixed(1)},${y(s[key]).toFixed(1)}`);
        root.append(svg('polyline', {
          points: points.join(' '),
          class: `rate-line rate-${key}`,
          'data-testid': `rate-line-${key}`,
          'data-last': last[key].toFixed(3),
        }));
      }
    } else {
      const text = svg('text', { x: width / 2, y: height / 2, class: 'axis', 'text-anchor': 'middle' });
      text.textContent = 'Waiting for two readings…';
      root.append(text);
    }
    this.container.dataset.samples = String(this.samples.length);
    this.container.replaceChildren(root);
  }
}

// A round axis end at or above `value` that four steps divide evenly.
function niceCeil(value) {
  if (value <= 4) return 4;
  const magnitude = 10 ** Math.floor(Math.log10(value));
  for (const step of [1, 2, 4, 8, 10]) {
    if (step * magnitude >= value) return step * magnitude;
  }
  return 10 * magnitude;
}

export function formatRate(value) {
  if (!Number.isFinite(value)) return '–';
  if (value >= 1e4) return `${(value / 1e3).toFixed(0)}k`;
  if (value >= 100) return value.toFixed(0);
  return value.toFixed(1);
}
