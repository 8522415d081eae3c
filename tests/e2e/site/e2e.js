// Shared by the e2e pages: report lines, the verdict, and small waiting helpers.
'use strict';
const e2e = (() => {
  const fails = [];
  const sent = [];
  function post(path, body) {
    const p = fetch(path, { method: 'POST', body: typeof body === 'string' ? body : JSON.stringify(body) });
    sent.push(p.catch(() => {}));
    return p;
  }
  function log(...parts) {
    return post('/__e2e/log', parts.map((p) => (typeof p === 'string' ? p : JSON.stringify(p))).join(' '));
  }
  function check(ok, what, detail) {
    if (!ok) fails.push(detail === undefined ? what : what + ': ' + JSON.stringify(detail));
    log((ok ? 'ok   ' : 'FAIL ') + what + (ok || detail === undefined ? '' : ' ' + JSON.stringify(detail)));
    return ok;
  }
  function equal(actual, expected, what) {
    return check(JSON.stringify(actual) === JSON.stringify(expected), what, { actual, expected });
  }
  async function done(extraFails) {
    const all = fails.concat(extraFails || []);
    // Every line reaches the runner before the verdict ends the run.
    await Promise.all(sent);
    await post('/__e2e/done', { pass: all.length === 0, fails: all });
  }
  // n bytes of a repeatable pattern; whether two buffers hold the same bytes.
  function pattern(n, seed) {
    const b = new Uint8Array(n);
    let x = seed >>> 0;
    for (let i = 0; i < n; i++) {
      x = (x * 1103515245 + 12345) >>> 0;
      b[i] = x >>> 24;
    }
    return b;
  }
  function same(a, b) {
    if (a.byteLength !== b.byteLength) return false;
    const x = new Uint8Array(a), y = new Uint8Array(b);
    for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
    return true;
  }
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // The settled outcome of a bridge call: {ok, value} or {ok:false, error}.
  async function outcome(promise) {
    try {
      return { ok: true, value: await promise };
    } catch (e) {
      return { ok: false, error: e };
    }
  }
  async function openerCalls() {
    return (await fetch('/__e2e/opener', { cache: 'no-store' })).json();
  }
  // The opener's calls once there are at least n of them, or as they stand when the time is up.
  async function openerCallsAtLeast(n, timeoutMs = 15000) {
    const end = performance.now() + timeoutMs;
    // A navigation that the window lets go to learn its frame stops the page's loads in flight, a poll among them.
    const poll = () => openerCalls().catch(() => []);
    let calls = await poll();
    while (calls.length < n && performance.now() < end) {
      await sleep(100);
      calls = await poll();
    }
    return calls;
  }
  // Carries results across navigations in the address: ?fails=<json>.
  function carried() {
    const v = new URLSearchParams(location.search).get('fails');
    return v ? JSON.parse(v) : [];
  }
  async function settle() {
    await Promise.all(sent);
  }
  function carry(url) {
    const u = new URL(url, location.href);
    u.searchParams.set('fails', JSON.stringify(carried().concat(fails)));
    return u.href;
  }
  // Any error ends the run as a failure instead of a timeout.
  function run(body) {
    body().catch((e) => done(['exception: ' + (e && e.stack ? e.stack : String(e))]));
  }
  return { pattern, same, settle, log, check, equal, done, sleep, outcome, openerCalls, openerCallsAtLeast, carried, carry, run,
           fails };
})();
