// Charts of bit rates over time: stacked only where the entries count each frame once, lines elsewhere; the legend in the page and a range picked by dragging across the chart.
import * as fmt from './format.js';

// Distinct in light and dark alike.
// Tick spacings on the time axis: round seconds, minutes, hours and days of UTC.
const TICKS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 604800];

const COLOURS = ['#4e79a7', '#f28e2b', '#59a14f', '#e15759', '#76b7b2', '#edc948', '#b07aa1', '#ff9da7',
  '#9c755f', '#bab0ac', '#1f77b4', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2', '#7f7f7f', '#bcbd22',
  '#17becf', '#aec7e8'];

export function haveCharts() {
  return typeof window.Chart === 'function';
}

function css(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// A chart in box (a figure element): a canvas, a legend list and a note.
export class RateChart {
  constructor(box, onPick) {
    this.box = box;
    this.onPick = onPick;
    box.innerHTML = '<div class="canvas-wrap"><canvas></canvas><div class="pick" hidden></div></div>' +
      '<ul class="legend"></ul><p class="chart-note"></p>';
    this.canvas = box.querySelector('canvas');
    this.legend = box.querySelector('.legend');
    this.note = box.querySelector('.chart-note');
    this.pick = box.querySelector('.pick');
    this.chart = null;
    this.span = 3600;
    if (!haveCharts()) {
      this.note.textContent = 'No charts: the chart library (Debian package libjs-chart.js) is not installed where the collector looks.';
      return;
    }
    this.makeChart();
    this.dragging();
    // The axes follow the system's dark or light setting when it changes.
    this.scheme = window.matchMedia('(prefers-color-scheme: dark)');
    this.onScheme = () => this.colours();
    this.scheme.addEventListener('change', this.onScheme);
  }

  colours() {
    if (!this.chart) return;
    for (const axis of ['x', 'y']) {
      this.chart.options.scales[axis].grid.color = css('--grid');
      this.chart.options.scales[axis].ticks.color = css('--muted');
    }
    this.chart.options.scales.y.title.color = css('--muted');
    this.chart.update('none');
  }

  makeChart() {
    const grid = css('--grid');
    const text = css('--muted');
    this.chart = new window.Chart(this.canvas, {
      type: 'line',
      data: { datasets: [] },
      options: {
        animation: false,
        responsive: true,
        maintainAspectRatio: false,
        parsing: false,
        normalized: true,
        interaction: { mode: 'index', intersect: false },
        elements: { point: { radius: 0 }, line: { borderWidth: 1 } },
        plugins: {
          legend: { display: false },
          tooltip: {
            callbacks: {
              title: (items) => (items.length ? fmt.time(items[0].parsed.x, true) + ' UTC' : ''),
              label: (item) => `${item.dataset.label}: ${fmt.rate(item.parsed.y)}`,
            },
          },
        },
        scales: {
          x: {
            type: 'linear',
            grid: { color: grid },
            ticks: {
              color: text,
              maxRotation: 0,
              autoSkipPadding: 16,
              // Seconds only where the range is short enough to need them.
              callback: (v) => (this.span > 2 * 86400 ? fmt.time(v, true).slice(5, 16) : fmt.time(v, false).slice(0, this.span < 600 ? 8 : 5)),
            },
          },
          y: {
            // Each dataset names its stack: the entries that add up share one,
            // every line has one of its own.
            stacked: true,
            beginAtZero: true,
            title: { display: true, color: text, text: 'bit rate' },
            grid: { color: grid },
            ticks: { color: text, callback: (v) => fmt.rate(v) },
          },
        },
      },
    });
  }

  // Drag across the chart to pick a range; a click alone picks nothing.
  dragging() {
    let start = null;
    const xOf = (ev) => ev.clientX - this.canvas.getBoundingClientRect().left;
    this.canvas.addEventListener('pointerdown', (ev) => {
      start = xOf(ev);
      this.canvas.setPointerCapture(ev.pointerId);
    });
    this.canvas.addEventListener('pointermove', (ev) => {
      if (start === null) return;
      const x = xOf(ev);
      this.pick.hidden = false;
      this.pick.style.left = `${Math.min(start, x)}px`;
      this.pick.style.width = `${Math.abs(x - start)}px`;
    });
    this.canvas.addEventListener('pointerup', (ev) => {
      if (start === null) return;
      const x = xOf(ev);
      this.pick.hidden = true;
      const a = Math.min(start, x);
      const b = Math.max(start, x);
      start = null;
      if (b - a < 8 || !this.chart) return;
      const scale = this.chart.scales.x;
      const from = Math.floor(scale.getValueForPixel(a));
      const to = Math.ceil(scale.getValueForPixel(b));
      if (to > from) this.onPick(from, to);
    });
  }

  // answer: an /api/series answer; stacks(s): whether series s adds up with
  // the others so marked (each frame under one of them); drawn.axis: what
  // the vertical axis says the figures are, drawn.how: why they are drawn so.
  show(answer, stacks, drawn) {
    const axis = drawn.axis;
    const { from, step } = answer;
    // What adds up first, so that each stacked area fills down to the one before.
    const series = [...answer.series.filter((s) => stacks(s)), ...answer.series.filter((s) => !stacks(s))];
    const stacked = series.map((s) => stacks(s));
    this.span = answer.to - from;
    this.box.dataset.series = String(series.length);
    this.box.dataset.points = String(answer.points);
    this.box.dataset.source = answer.source;
    this.box.dataset.step = String(step);
    this.box.dataset.from = String(from);
    this.box.dataset.to = String(answer.to);
    this.legend.innerHTML = series.map((s, i) =>
      `<li data-key="${fmt.escape(`${s.type_name}:${s.key}`)}" data-bytes="${s.bytes}" data-drawn="${stacked[i] ? 'stacked' : 'line'}">` +
      `<span class="swatch${stacked[i] ? '' : ' line'}" style="background:${COLOURS[i % COLOURS.length]}" ` +
      `title="${stacked[i] ? 'stacked' : 'a line of its own'}"></span>` +
      `${fmt.escape(s.label)} <span class="muted">${fmt.bytes(s.bytes)}</span></li>`).join('');
    this.box.dataset.axis = axis;
    const stepText = `One point per ${fmt.span(step)}, from ${answer.source === 'memory' ? 'memory' : answer.source === 'rollup' ? 'the per-minute roll-up' : 'the raw rows'}`;
    this.note.textContent = series.length ? `${drawn.how} ${stepText}.` : 'nothing in this range';
    if (!this.chart) return;
    this.chart.data.datasets = series.map((s, i) => ({
      label: s.label,
      data: s.bps.map((y, k) => ({ x: from + k * step, y })),
      borderColor: COLOURS[i % COLOURS.length],
      backgroundColor: COLOURS[i % COLOURS.length] + 'aa',
      stack: stacked[i] ? 'sum' : `line${i}`,
      fill: stacked[i] ? (i === 0 ? 'origin' : '-1') : false,
      borderWidth: stacked[i] ? 1 : 2,
    }));
    this.chart.options.scales.y.title.text = axis;
    const spacing = TICKS.find((t) => this.span / t <= 8) || TICKS[TICKS.length - 1];
    this.chart.options.scales.x.ticks.stepSize = spacing;
    // A range of a step or two has too few points for a line to show.
    this.chart.options.elements.point.radius = answer.points <= 3 ? 3 : 0;
    this.chart.options.scales.x.min = from;
    this.chart.options.scales.x.max = answer.to;
    this.chart.update('none');
  }

  destroy() {
    if (this.scheme) this.scheme.removeEventListener('change', this.onScheme);
    if (this.chart) this.chart.destroy();
    this.chart = null;
  }
}
