// Watches the opening screen: when its opacity went to "0" and when it left the document, in ms since navigation.
'use strict';
function watchSplash() {
  const el = document.getElementById('qel-splash');
  const seen = { present: !!el, fadeAt: null, goneAt: null, loadAt: null };
  window.addEventListener('load', () => { seen.loadAt = performance.now(); });
  if (!el) return Promise.resolve(seen);
  return new Promise((resolve) => {
    const tick = () => {
      const now = performance.now();
      if (seen.fadeAt === null && el.style.opacity === '0') seen.fadeAt = now;
      if (!el.isConnected) {
        seen.goneAt = now;
        resolve(seen);
        return;
      }
      if (now > 15000) { resolve(seen); return; }
      setTimeout(tick, 20);
    };
    tick();
  });
}
// Within tolerance: the window runs under a virtual display beside other tests.
function near(actual, expected, slack) {
  return actual !== null && actual >= expected - 150 && actual <= expected + slack;
}
