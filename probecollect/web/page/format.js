// Text forms of figures, the same units as the terminal viewer: rates, bytes, ages, times.

function scaled(v, unit) {
  if (v < 1000) return `${Math.round(v)} ${unit}`;
  const prefixes = ['k', 'M', 'G', 'T', 'P'];
  let i = -1;
  while (v >= 1000 && i < prefixes.length - 1) { v /= 1000; i++; }
  const digits = v >= 100 ? 0 : v >= 10 ? 1 : 2;
  return `${v.toFixed(digits)} ${prefixes[i]}${unit}`;
}

export function rate(bps) {
  return bps === null || bps === undefined ? '?' : scaled(bps, 'b/s');
}

export function bytes(n) {
  return scaled(n, 'B');
}

// One formatter for all counts: making one per call is what a large fleet table would spend its time on.
const COUNT = new Intl.NumberFormat('en-US');

// Counts a collector keeps in memory are null for probes read from the engine.
export function count(n) {
  return n === null || n === undefined ? '–' : COUNT.format(n);
}

// Seconds per report; a replay sends its reports close together.
export function interval(s) {
  if (s === null || s === undefined) return '?';
  if (s >= 1) return `${s.toFixed(2)} s`;
  return `${(s * 1000).toFixed(s < 0.01 ? 2 : 0)} ms`;
}

export function age(seconds) {
  if (seconds < 1) return 'now';
  if (seconds < 90) return `${Math.round(seconds)} s ago`;
  if (seconds < 5400) return `${Math.round(seconds / 60)} min ago`;
  if (seconds < 129600) return `${Math.round(seconds / 3600)} h ago`;
  return `${Math.round(seconds / 86400)} d ago`;
}

// Report time stamps are shown in UTC, as the API takes them.
export function time(t, withDate) {
  const iso = new Date(t * 1000).toISOString();
  return withDate ? `${iso.slice(0, 10)} ${iso.slice(11, 19)}` : iso.slice(11, 19);
}

export function span(seconds) {
  if (seconds % 86400 === 0) return `${seconds / 86400} d`;
  if (seconds % 3600 === 0) return `${seconds / 3600} h`;
  if (seconds % 60 === 0) return `${seconds / 60} min`;
  return `${seconds} s`;
}

export function escape(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

// A probe as people know it: its name from -names with the address beside
// it, or the address alone.
export function probe(name, addr) {
  return name ? `<span class="pname">${escape(name)}</span> <span class="addr muted">${escape(addr)}</span>` : escape(addr);
}
