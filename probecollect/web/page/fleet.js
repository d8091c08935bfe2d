// The fleet: every probe with its health, sortable and searchable, and the top keys of all probes over the range.
import { get } from './api.js';
import * as fmt from './format.js';

const COLUMNS = [
  { key: 'probe', title: 'probe', sort: (p) => p.probe.split(/[.:]/).map((n) => n.padStart(5, '0')).join('') },
  { key: 'host_name', title: 'host name', sort: (p) => p.host_name ?? '', narrow: true },
  { key: 'localnet', title: 'local net', sort: (p) => p.localnet, narrow: true },
  { key: 'age', title: 'last heard', sort: (p) => p.age, num: true },
  { key: 'interval', title: 'interval', sort: (p) => p.interval ?? 0, num: true, narrow: true },
  { key: 'lost', title: 'reports lost', sort: (p) => p.lost, num: true },
  { key: 'restarts', title: 'restarts', sort: (p) => p.restarts, num: true },
  { key: 'dropped', title: 'packets dropped', sort: (p) => p.dropped, num: true },
  { key: 'top_proto', title: 'top protocol', sort: (p) => p.top_proto ?? '', narrow: true },
  { key: 'top_host', title: 'top host', sort: (p) => p.top_host ?? '', narrow: true },
];

// A fleet larger than this draws only the rows about the view, with spacers
// for the others, so that drawing costs the same whatever its size.
const WINDOW = 300;

function cell(p, key) {
  switch (key) {
    case 'probe': return `<a href="#/probe/${encodeURIComponent(p.probe)}">${fmt.probe(p.name, p.probe)}</a>` +
      (p.silent ? ' <span class="badge">silent</span>' : '') +
      (p.source === 'store' ? ' <span class="stored" title="heard by another collector, or before this one started: figures from the engine">stored</span>' : '');
    case 'age': return fmt.age(p.age);
    case 'interval': return fmt.interval(p.interval);
    case 'lost': case 'restarts': return fmt.count(p[key]);
    case 'dropped': return fmt.count(p.dropped) + (p.dropped_delta ? ` <span class="warn">+${fmt.count(p.dropped_delta)}</span>` : '');
    default: return fmt.escape(p[key] ?? '');
  }
}

export class FleetView {
  constructor(root, app) {
    this.app = app;
    this.sortKey = 'probe';
    this.sortDir = 1;
    this.data = null;
    root.innerHTML = `
      <section id="fleet">
        <div class="bar"><h2>Probes <span id="fleet-count" class="muted"></span></h2>
          <input id="search" type="search" placeholder="filter by address or name" aria-label="filter probes"></div>
        <div class="scroll"><table id="fleet-table"><thead><tr>${COLUMNS.map((c) =>
          `<th data-col="${c.key}" class="${c.num ? 'num' : ''}${c.narrow ? ' narrow' : ''}" tabindex="0">${c.title}</th>`).join('')}</tr></thead>
          <tbody></tbody></table></div>
      </section>
      <section id="fleet-top">
        <h2>Top keys of all probes <span id="top-range" class="muted"></span></h2>
        <div class="pair">
          <div><h3>protocols</h3><div class="scroll"><table id="fleet-top-proto" class="top"></table></div></div>
          <div><h3>hosts</h3><div class="scroll"><table id="fleet-top-host" class="top"></table></div></div>
        </div>
      </section>`;
    this.tbody = root.querySelector('#fleet-table tbody');
    this.search = root.querySelector('#search');
    this.search.value = app.search || '';
    this.search.addEventListener('input', () => {
      app.search = this.search.value;
      this.render();
      // More probes than one answer holds: the collector looks among all of them.
      if (this.data && this.data.total > this.data.probes.length) {
        clearTimeout(this.searchTimer);
        this.searchTimer = setTimeout(() => this.refresh().catch((e) => app.error(e.message)), 250);
      }
    });
    this.rows = [];
    this.drawn = [0, 0];
    this.rowHeight = 0;
    this.onScroll = () => {
      if (this.scrollPending) return;
      this.scrollPending = true;
      requestAnimationFrame(() => { this.scrollPending = false; this.follow(); });
    };
    window.addEventListener('scroll', this.onScroll, { passive: true });
    for (const th of root.querySelectorAll('#fleet-table th')) {
      const pick = () => {
        const k = th.dataset.col;
        this.sortDir = this.sortKey === k ? -this.sortDir : 1;
        this.sortKey = k;
        this.render();
      };
      th.addEventListener('click', pick);
      th.addEventListener('keydown', (e) => { if (e.key === 'Enter') pick(); });
    }
  }

  async refresh() {
    const q = this.search.value.trim();
    const truncated = this.data && this.data.total > this.data.probes.length;
    this.data = await get('/api/probes', { q: truncated && q ? q : undefined });
    this.app.status(this.data);
    this.render();
    // For timing the page: when the fleet was first on screen, and when the
    // browser had laid it out and painted it (the frame after).
    if (!performance.getEntriesByName('fleet-rendered').length) {
      performance.mark('fleet-rendered');
      requestAnimationFrame(() => setTimeout(() => performance.mark('fleet-painted')));
    }
  }

  destroy() {
    window.removeEventListener('scroll', this.onScroll);
  }

  // The first row in view, from the scroll position and the rows' height.
  firstInView() {
    if (!this.rowHeight) return 0;
    const top = this.tbody.getBoundingClientRect().top;
    return Math.max(0, Math.floor(-top / this.rowHeight));
  }

  // Redraws the window of rows when the view has moved near its edge.
  follow() {
    const [from, to] = this.drawn;
    if (this.rows.length <= WINDOW) return;
    const first = this.firstInView();
    const screen = Math.ceil(window.innerHeight / (this.rowHeight || 20));
    if ((first < from + screen && from > 0) || (first + 2 * screen > to && to < this.rows.length)) this.drawRows();
  }

  drawRows() {
    const rows = this.rows;
    let from = 0;
    let to = rows.length;
    if (rows.length > WINDOW) {
      from = Math.max(0, Math.min(rows.length - WINDOW, this.firstInView() - Math.floor(WINDOW / 3)));
      to = from + WINDOW;
    }
    this.drawn = [from, to];
    const h = this.rowHeight || 20;
    const spacer = (n) => (n > 0 ? `<tr class="spacer" aria-hidden="true"><td colspan="${COLUMNS.length}" style="height:${n * h}px"></td></tr>` : '');
    this.tbody.innerHTML = spacer(from) + rows.slice(from, to).map((p) =>
      `<tr data-probe="${fmt.escape(p.probe)}" class="${p.silent ? 'silent' : ''}">${COLUMNS.map((c) =>
        `<td data-col="${c.key}" class="${c.num ? 'num' : ''}${c.narrow ? ' narrow' : ''}">${cell(p, c.key)}</td>`).join('')}</tr>`).join('') +
      spacer(rows.length - to) ||
      `<tr><td colspan="${COLUMNS.length}" class="muted">${this.data.total ? 'no probe matches' : 'no probe has sent a report yet'}</td></tr>`;
    if (!this.rowHeight && rows.length > WINDOW) {
      const r = this.tbody.querySelector('tr[data-probe]');
      this.rowHeight = r ? r.getBoundingClientRect().height : 0;
      if (this.rowHeight) this.drawRows();  // the spacers at their true height
    }
  }

  render() {
    if (!this.data) return;
    const q = this.search.value.trim().toLowerCase();
    let rows = this.data.probes;
    if (q) rows = rows.filter((p) => [p.probe, p.name, p.host_name, p.localnet].some((v) => v && v.toLowerCase().includes(q)));
    const col = COLUMNS.find((c) => c.key === this.sortKey);
    // Silent probes first, whatever the order asked for: they are what needs looking at.
    rows = [...rows].sort((a, b) => {
      if (a.silent !== b.silent) return a.silent ? -1 : 1;
      const x = col.sort(a);
      const y = col.sort(b);
      return (x < y ? -1 : x > y ? 1 : 0) * this.sortDir;
    });
    for (const th of document.querySelectorAll('#fleet-table th')) {
      th.setAttribute('aria-sort', th.dataset.col === this.sortKey ? (this.sortDir > 0 ? 'ascending' : 'descending') : 'none');
    }
    const more = this.data.matched > this.data.probes.length ? ` (showing ${this.data.probes.length})` : '';
    const stored = this.data.stored ? `, ${this.data.stored} from the engine` : '';
    document.getElementById('fleet-count').textContent =
      `${rows.length} of ${this.data.total}${more}, ${this.data.silent} silent${stored}`;
    this.rows = rows;
    this.drawRows();
  }

  async refreshRange(range) {
    const top = await get('/api/top', { ...range, limit: 10 });
    document.getElementById('top-range').textContent = `${fmt.time(top.from, true)} to ${fmt.time(top.to, true)} UTC`;
    topTable(document.getElementById('fleet-top-proto'), top.proto_table, top.link_bytes, true);
    topTable(document.getElementById('fleet-top-host'), top.host_table, top.link_bytes, true);
    if (!performance.getEntriesByName('top-rendered').length) performance.mark('top-rendered');
  }
}

// A table of top keys, each with its share of the link (link bytes: the
// EtherTypes' total, each frame once; the rows themselves overlap, so their
// sum is no total); withProbes adds where they were seen.
export function topTable(table, rows, link, withProbes) {
  const pct = (r) => (link ? `${Math.round((100 * r.bytes) / link)} %` : '–');
  table.innerHTML = `<thead><tr><th>key</th><th class="num">bytes</th><th class="num">rate</th><th class="num">of the link</th>${withProbes ? '<th>seen on</th>' : ''}</tr></thead><tbody>` +
    (rows.map((r) => `<tr data-key="${fmt.escape(`${r.type_name}:${r.key}`)}" data-bytes="${r.bytes}">` +
      `<td>${fmt.escape(r.label)}</td><td class="num">${fmt.bytes(r.bytes)}</td><td class="num">${fmt.rate(r.bps)}</td>` +
      `<td class="num" title="${fmt.escape(r.label)}: ${pct(r)} of the link">${pct(r)}</td>` +
      (withProbes ? `<td class="probes" data-probes="${r.probes}">${r.seen_on.map((p, i) =>
        `<a href="#/probe/${encodeURIComponent(p)}">${fmt.probe((r.seen_on_names || [])[i], p)}</a>`).join(' ')}${r.probes > r.seen_on.length ? ` and ${r.probes - r.seen_on.length} more` : ''}</td>` : '') +
      '</tr>').join('') || `<tr><td colspan="${withProbes ? 5 : 4}" class="muted">nothing in this range</td></tr>`) + '</tbody>';
}
