// Alerts on the page: the firing ones above the view, a mark on each probe that has one, and the history of changes.
import { get } from './api.js';
import * as fmt from './format.js';

const HISTORY_SPAN = 86400;  // the history covers the day before the newest report
const HISTORY_MS = 10000;    // and is asked for this often
const HISTORY_ROWS = 200;

// A value in the unit of its watch.
function value(unit, v) {
  if (v === null || v === undefined) return '?';
  switch (unit) {
    case 'b/s': return fmt.rate(v);
    case 'packets/s': return `${fmt.count(Math.round(v))} packets/s`;
    case '%': return `${v.toFixed(v < 10 ? 2 : 1)} %`;
    case 's': return `${Math.round(v)} s`;
    default: return String(v);
  }
}

// The probe's view over the alert's time, with a minute either side.
function link(a, latest) {
  const to = (a.ended ?? Math.max(latest || 0, a.started)) + 60;
  return `#/probe/${encodeURIComponent(a.probe)}?from=${a.started - 60}&to=${to}`;
}

function row(a, latest, withEnd) {
  return `<tr data-rule="${fmt.escape(a.rule)}" data-probe="${fmt.escape(a.probe)}" data-state="${a.state}">` +
    `<td>${fmt.escape(a.rule)}${a.severity ? ` <span class="badge sev">${fmt.escape(a.severity)}</span>` : ''}</td>` +
    `<td><a href="${link(a, latest)}">${fmt.probe(a.name, a.probe)}</a></td>` +
    `<td>${fmt.escape(a.label)}</td>` +
    `<td class="num">${value(a.unit, a.value)}</td><td class="num">${value(a.unit, a.peak)}</td>` +
    `<td class="num">${value(a.unit, a.threshold)}</td>` +
    `<td>${fmt.time(a.started, true)}</td>` +
    (withEnd ? `<td>${a.ended ? fmt.time(a.ended, true) : 'firing'}</td>` : '') + '</tr>';
}

function head(withEnd) {
  return '<thead><tr><th>rule</th><th>probe</th><th>what</th><th class="num">value</th><th class="num">peak</th>' +
    `<th class="num">threshold</th><th>started (UTC)</th>${withEnd ? '<th>ended (UTC)</th>' : ''}</tr></thead>`;
}

export class AlertsPanel {
  constructor(app) {
    this.app = app;
    this.firing = [];
    this.history = null;
    this.historyAt = 0;
    this.historyFor = null;
    this.observer = null;
  }

  // After each refresh of the view: the firing alerts, of one probe in its view.
  async refresh(kind, probe) {
    const one = kind === 'probe' ? probe : undefined;
    const a = await get('/api/alerts', { state: 'firing', probe: one, limit: 1000 });
    const root = document.getElementById('view');
    let sec = document.getElementById('alerts');
    // Without rules the page is as it would be without alerting.
    if (!a.rules) {
      if (sec) sec.remove();
      return;
    }
    if (!sec) {
      sec = document.createElement('section');
      sec.id = 'alerts';
      sec.innerHTML = '<div class="bar"><h2>Alerts <span id="alerts-count" class="muted"></span></h2></div>' +
        '<div class="scroll"><table id="alerts-firing"></table></div>' +
        '<details id="alerts-history"><summary>history <span id="alerts-history-count" class="muted"></span></summary>' +
        '<div class="scroll"><table id="alerts-history-table"></table></div></details>';
      root.prepend(sec);
      this.historyAt = 0;
    }
    this.firing = a.alerts;
    const latest = this.app.latest;
    sec.classList.toggle('firing', a.alerts.length > 0);
    document.getElementById('alerts-count').textContent = one
      ? `${a.alerts.length} firing on this probe`
      : `${a.firing} firing${a.alerts.length < a.firing ? ` (showing ${a.alerts.length})` : ''}`;
    document.getElementById('alerts-firing').innerHTML = head(false) + '<tbody>' +
      (a.alerts.map((x) => row(x, latest, false)).join('') || '<tr><td colspan="7" class="muted">none firing</td></tr>') +
      '</tbody>';
    if (kind === 'fleet') this.watchFleet();
    const key = one || '';
    if (this.historyFor !== key || Date.now() - this.historyAt > HISTORY_MS) {
      this.historyAt = Date.now();
      this.historyFor = key;
      const to = (latest || Math.floor(Date.now() / 1000)) + 1;
      const h = await get('/api/alerts', { state: 'all', probe: one, span: HISTORY_SPAN, to, limit: HISTORY_ROWS });
      const done = h.alerts.filter((x) => x.state === 'resolved');
      document.getElementById('alerts-history-count').textContent = `${done.length} ended over the last day`;
      document.getElementById('alerts-history-table').innerHTML = head(true) + '<tbody>' +
        (done.map((x) => row(x, latest, true)).join('') || '<tr><td colspan="8" class="muted">none</td></tr>') + '</tbody>';
    }
  }

  // A mark on every probe row with a firing alert, put back whenever the
  // fleet table is drawn again.
  watchFleet() {
    const tbody = document.querySelector('#fleet-table tbody');
    if (!tbody) return;
    if (!this.observer || this.observed !== tbody) {
      if (this.observer) this.observer.disconnect();
      this.observer = new MutationObserver(() => this.mark(tbody));
      this.observer.observe(tbody, { childList: true });
      this.observed = tbody;
    }
    this.mark(tbody);
  }

  mark(tbody) {
    const per = new Map();
    for (const a of this.firing) per.set(a.probe, (per.get(a.probe) || 0) + 1);
    for (const tr of tbody.querySelectorAll('tr[data-probe]')) {
      const td = tr.querySelector('td');
      const old = td && td.querySelector('.badge.alert');
      if (old) old.remove();
      const n = per.get(tr.dataset.probe);
      tr.classList.toggle('alerting', Boolean(n));
      if (n && td) td.insertAdjacentHTML('beforeend', ` <span class="badge alert">${n} alert${n > 1 ? 's' : ''}</span>`);
    }
  }
}
