// One probe: its health, its protocol and host tables as its reports arrive, and charts of its top keys over the range.
import { get } from './api.js';
import { RateChart } from './charts.js';
import * as fmt from './format.js';

const TOP_SERIES = 8;
const TYPE_ETH = 1;

// Only the EtherTypes add up to the link: a frame counts under one of them,
// and again under its IP protocol, both its ports and both its hosts.
const PROTO_STACKS = (s) => s.type === TYPE_ETH;
const PROTO_DRAWN = {
  axis: 'bit rate, EtherTypes stacked',
  how: 'EtherTypes are stacked: together they are the link. IP protocols and ports are lines of their own, ' +
    'since a frame counts under its protocol and both of its ports too.',
};
const HOST_STACKS = () => false;
const HOST_DRAWN = {
  axis: 'bit rate of each host',
  how: 'Each host is a line of its own: a frame counts under both of its hosts, so stacked they would draw the link twice.',
};

// Of the link, in whole per cent: the entries of a table overlap, so their
// shares add up to more than 100. A capture without link headers has no link.
function share(r) {
  return r.share === null || r.share === undefined ? null : Math.round(r.share * 100);
}

function liveTable(table, rows) {
  table.innerHTML = '<thead><tr><th>key</th><th class="num">bytes</th><th class="num">rate</th><th class="share">of the link</th></tr></thead><tbody>' +
    (rows.map((r) => `<tr data-key="${fmt.escape(`${r.type_name}:${r.key}`)}" data-bytes="${r.bytes}">` +
      `<td>${fmt.escape(r.label)}</td><td class="num">${fmt.count(r.bytes)}</td><td class="num">${fmt.rate(r.bps)}</td>` +
      (share(r) === null ? '<td class="share muted" title="no EtherTypes in this report: no link to share">–</td></tr>'
        : `<td class="share" title="${fmt.escape(r.label)}: ${share(r)} % of the link"><span class="sharebar" style="width:${Math.min(100, share(r))}%"></span>` +
          `<span>${share(r)} %</span></td></tr>`)).join('') ||
      '<tr><td colspan="4" class="muted">(none in this interval)</td></tr>') + '</tbody>';
}

export class ProbeView {
  constructor(root, app, probe) {
    this.app = app;
    this.probe = probe;
    root.innerHTML = `
      <section id="probe" data-probe="${fmt.escape(probe)}">
        <div class="bar"><h2><a href="#/">probes</a> / <span id="probe-title">${fmt.escape(probe)}</span> <span id="probe-name" class="muted"></span></h2></div>
        <dl id="health"></dl>
        <div class="pair">
          <div><h3>protocols <span class="muted">newest report</span></h3><div class="scroll"><table id="proto-table" class="live"></table></div></div>
          <div><h3>hosts <span class="muted">newest report</span></h3><div class="scroll"><table id="host-table" class="live"></table></div></div>
        </div>
      </section>
      <section id="probe-charts">
        <h2>Over time <span id="chart-range" class="muted"></span></h2>
        <p class="muted small">Drag across a chart to look at that stretch.</p>
        <div class="pair">
          <figure id="proto-chart" class="chart"><figcaption>top protocols <span class="muted">EtherTypes stacked; IP protocols and ports as lines</span></figcaption><div></div></figure>
          <figure id="host-chart" class="chart"><figcaption>top hosts <span class="muted">as lines</span></figcaption><div></div></figure>
        </div>
      </section>`;
    const pick = (from, to) => app.pickRange(from, to);
    this.charts = {
      proto: new RateChart(root.querySelector('#proto-chart > div'), pick),
      host: new RateChart(root.querySelector('#host-chart > div'), pick),
    };
  }

  async refresh() {
    const p = await get('/api/probe', { probe: this.probe });
    this.latest = p.ts;
    this.app.status({ storage: p.storage, latest: p.ts, history_reports: p.history_reports, history_full: p.history_full });
    // The view may be reached by name or by address; the title shows both.
    document.getElementById('probe-title').innerHTML = fmt.probe(p.name, p.probe);
    document.getElementById('probe-name').textContent = p.host_name || '';
    const health = [
      ['status', p.silent ? '<span class="badge">silent</span>' : 'reporting'],
      ['figures', p.source === 'store' ? 'from the engine (another collector hears it)' : 'heard here'],
      ['last heard', fmt.age(p.age)],
      ['report time', `${fmt.time(p.ts, true)} UTC`],
      ['local net', fmt.escape(p.localnet)],
      ['interval', fmt.interval(p.interval)],
      ['seq', fmt.count(p.seq)],
      ['reports lost', fmt.count(p.lost)],
      ['restarts', fmt.count(p.restarts)],
      ['late', fmt.count(p.late)],
      ['bad datagrams', fmt.count(p.bad)],
      ['packets', `${fmt.count(p.received)} <span class="muted">+${fmt.count(p.received_delta)}</span>`],
      ['dropped', `${fmt.count(p.dropped)} <span class="${p.dropped_delta ? 'warn' : 'muted'}">+${fmt.count(p.dropped_delta)}</span>`],
    ];
    const dl = document.getElementById('health');
    dl.className = p.silent ? 'silent' : '';
    dl.innerHTML = health.map(([k, v]) => `<div><dt>${k}</dt><dd data-field="${k}">${v}</dd></div>`).join('');
    liveTable(document.getElementById('proto-table'), p.proto_table);
    liveTable(document.getElementById('host-table'), p.host_table);
    if (!performance.getEntriesByName('probe-rendered').length) performance.mark('probe-rendered');
  }

  async refreshRange(range) {
    const ask = (table) => get('/api/series', { probe: this.probe, ...range, top: TOP_SERIES, table });
    const [proto, host] = await Promise.all([ask('proto'), ask('host')]);
    document.getElementById('chart-range').textContent = `${fmt.time(proto.from, true)} to ${fmt.time(proto.to, true)} UTC`;
    this.charts.proto.show(proto, PROTO_STACKS, PROTO_DRAWN);
    this.charts.host.show(host, HOST_STACKS, HOST_DRAWN);
    if (!performance.getEntriesByName('charts-rendered').length) performance.mark('charts-rendered');
  }

  destroy() {
    this.charts.proto.destroy();
    this.charts.host.destroy();
  }
}
