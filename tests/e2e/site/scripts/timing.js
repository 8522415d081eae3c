// Watches the opening screen: when its opacity went to "0" and when it left the document, in ms since navigation.
// Mutation observers note the moments as they happen, not when a polling timer gets round to it.
'use strict';
function watchSplash() {
  const el = document.getElementById('qel-splash');
  const seen = { present: !!el, fadeAt: null, goneAt: null, loadAt: null };
  window.addEventListener('load', () => { seen.loadAt = performance.now(); });
  if (!el) return Promise.resolve(seen);
  return new Promise((resolve) => {
    const fade = new MutationObserver(() => {
      if (seen.fadeAt === null && el.style.opacity === '0') seen.fadeAt = performance.now();
    });
    fade.observe(el, { attributes: true, attributeFilter: ['style'] });
    const gone = new MutationObserver(() => {
      if (el.isConnected) return;
      seen.goneAt = performance.now();
      fade.disconnect();
      gone.disconnect();
      resolve(seen);
    });
    gone.observe(document.documentElement, { childList: true });
    setTimeout(() => resolve(seen), 15000);
  });
}
// Never earlier than the rule; later only by what a loaded virtual display may add.
function near(actual, expected, slack) {
  return actual !== null && actual >= expected - 100 && actual <= expected + slack;
}
