// The collector's JSON API: plain GETs; an error answer carries a message.

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export async function get(path, params = {}) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null) continue;
    for (const one of Array.isArray(v) ? v : [v]) q.append(k, one);
  }
  const url = q.toString() ? `${path}?${q}` : path;
  let res;
  try {
    res = await fetch(url, { cache: 'no-store' });
  } catch (e) {
    throw new ApiError(0, `the collector does not answer (${e.message})`);
  }
  let body;
  try {
    body = await res.json();
  } catch (e) {
    throw new ApiError(res.status, `the collector's answer to ${path} is not JSON`);
  }
  if (!res.ok) throw new ApiError(res.status, body.error || `${path}: status ${res.status}`);
  return body;
}
