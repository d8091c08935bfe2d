// The page: which view the address asks for, the time range, and the rhythm of refreshes.
import { AlertsPanel } from './alerts.js';
import { FleetView } from './fleet.js';
import { ProbeView } from './probe.js';
import * as fmt from './format.js';

const LIVE_MS = { fleet: 2000, probe: 1000 };  // the probe view follows every report
const CHART_MS = 10000;                        // charts of a moving range are redrawn this often

// An address typed or cut short may hold an escape that is no UTF-8: the
// view then asks for the text as it stands, and the collector words the fault.
function decoded(text) {
  try {
    return decodeURIComponent(text);
  } catch (e) {
    return text;
  }
}

class App {
  constructor() {
    this.view = null;
    this.kind = null;
    this.search = '';
    this.timers = [];
    this.latest = 0;
    this.alerts = new AlertsPanel(this);
    window.addEventListener('hashchange', () => this.route());
    for (const b of document.querySelectorAll('#ranges button')) {
      b.addEventListener('click', () => this.setHash(this.path, { span: b.dataset.range }));
    }
    this.route();
  }

  parseHash() {
    const h = location.hash.replace(/^#/, '') || '/';
    const [path, query] = h.split('?');
    const q = new URLSearchParams(query || '');
    let range = { span: 3600 };
    if (q.has('from') && q.has('to')) range = { from: Number(q.get('from')), to: Number(q.get('to')) };
    else if (q.has('span')) range = { span: Number(q.get('span')) || 3600 };
    return { path, range };
  }

  setHash(path, params) {
    location.hash = `#${path}?${new URLSearchParams(params)}`;
  }

  pickRange(from, to) {
    this.setHash(this.path, { from, to });
  }

  // The range for the API: a span ends at the newest report of what is
  // shown, which the collector knows best.
  apiRange() {
    if (this.range.from !== undefined) return { from: this.range.from, to: this.range.to };
    return { span: this.range.span };
  }

  route() {
    const { path, range } = this.parseHash();
    const samePath = path === this.path && this.view;
    this.path = path;
    this.range = range;
    for (const b of document.querySelectorAll('#ranges button')) {
      b.classList.toggle('on', range.span !== undefined && Number(b.dataset.range) === range.span);
    }
    if (!samePath) {
      for (const t of this.timers) clearInterval(t);
      this.timers = [];
      if (this.view && this.view.destroy) this.view.destroy();
      const root = document.getElementById('view');
      const m = path.match(/^\/probe\/(.+)$/);
      if (m) {
        this.kind = 'probe';
        this.view = new ProbeView(root, this, decoded(m[1]));
      } else {
        this.kind = 'fleet';
        this.view = new FleetView(root, this);
      }
      const view = this.view;
      this.timers.push(setInterval(() => this.live(view), LIVE_MS[this.kind]));
      this.timers.push(setInterval(() => { if (this.range.span !== undefined) this.charts(view); }, CHART_MS));
    }
    this.live(this.view);
    this.charts(this.view);
  }

  async live(view) {
    try {
      await view.refresh();
      if (view === this.view) await this.alerts.refresh(this.kind, view.probe);
      if (view === this.view) this.error(null);
    } catch (e) {
      if (view === this.view) this.error(e.message);
    }
  }

  async charts(view) {
    const r = this.apiRange();
    document.getElementById('range-text').textContent =
      this.range.span !== undefined ? `last ${fmt.span(this.range.span)} of reports` : 'picked range';
    try {
      await view.refreshRange(r);
    } catch (e) {
      if (view === this.view) this.error(e.message);
    }
  }

  // What the fleet answer says about the collector itself.
  status(fleet) {
    this.latest = fleet.latest;
    const storage = document.getElementById('storage');
    const notice = document.getElementById('notice');
    if (fleet.storage === 'clickhouse') {
      storage.textContent = 'stored in ClickHouse';
      // The fleet answer says whether the engine added the probes other collectors hear.
      notice.hidden = fleet.store !== 'away';
      if (!notice.hidden) {
        notice.textContent = `The engine does not answer (${fleet.store_error}): only the probes this collector hears are listed.`;
      }
    } else {
      storage.textContent = 'memory only';
      notice.hidden = false;
      notice.textContent = `No ClickHouse: charts come from memory, the last ${fmt.count(fleet.history_reports)} reports ` +
        'of each probe and only the keys each report carried (its top ten of each table)' +
        (fleet.history_full ? '; memory for history is full, so newer probes keep less' : '') + '.';
    }
  }

  error(msg) {
    const el = document.getElementById('error');
    el.hidden = !msg;
    el.textContent = msg || '';
  }
}

window.probeApp = new App();
