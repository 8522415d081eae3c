// The opening screen: a full-window cover with the platform's mark while the first page of the maker's site
// loads, once per origin and session. It lives beside the body, never in it, so the page's own code does not
// meet it. What it makes: div#qel-splash (aria-hidden="true") holding svg.qel-splash-mark (a style element, the
// background rect, path.qel-splash-line.qel-splash-outer, path.qel-splash-line.qel-splash-inner and
// rect.qel-splash-sq.qel-splash-sq1..4) and a span with "QEL"; the session key "qel-splash".
(function () {
  var host = "__SITE_HOST__";
  try {
    var here = location.hostname;
    if (here !== host && !here.endsWith("." + host)) return;
    if (sessionStorage.getItem("qel-splash")) return;
    sessionStorage.setItem("qel-splash", "1");

    var el = document.createElement("div");
    el.id = "qel-splash";
    el.setAttribute("aria-hidden", "true");
    el.style.cssText =
      "position:fixed;inset:0;z-index:2147483647;display:flex;flex-direction:column;align-items:center;" +
      "justify-content:center;gap:18px;background:#0B302D;transition:opacity .45s ease;" +
      "font:600 15px/1.2 system-ui,'Segoe UI',sans-serif;letter-spacing:.2em;color:#F4EFE6";
    el.innerHTML =
      '<svg class="qel-splash-mark" width="132" height="132" viewBox="0 0 512 512" xmlns="http://www.w3.org/2000/svg">' +
      "<style>" +
      "#qel-splash .qel-splash-line{stroke-dasharray:1;stroke-dashoffset:1;" +
      "animation:qel-splash-draw 1.6s cubic-bezier(.6,0,.3,1) both}" +
      "#qel-splash .qel-splash-inner{animation-delay:.25s}" +
      "#qel-splash .qel-splash-sq{transform-box:fill-box;transform-origin:center;opacity:0;transform:scale(.4);" +
      "animation:qel-splash-pop .35s ease-out both}" +
      "#qel-splash .qel-splash-sq1{animation-delay:.75s}" +
      "#qel-splash .qel-splash-sq2{animation-delay:.85s}" +
      "#qel-splash .qel-splash-sq3{animation-delay:.95s}" +
      "#qel-splash .qel-splash-sq4{animation-delay:1.05s}" +
      "@keyframes qel-splash-draw{from{stroke-dashoffset:1}to{stroke-dashoffset:0}}" +
      "@keyframes qel-splash-pop{from{opacity:0;transform:scale(.4)}to{opacity:1;transform:scale(1)}}" +
      "@media (prefers-reduced-motion: reduce){" +
      "#qel-splash .qel-splash-line,#qel-splash .qel-splash-sq{animation:none;stroke-dashoffset:0;opacity:1;transform:none}}" +
      "</style>" +
      '<rect width="512" height="512" rx="112" fill="#0B302D"/>' +
      '<g transform="translate(256 262) scale(1.45) translate(-256 -231)" fill="none" stroke-width="24" ' +
      'stroke-linecap="round" stroke-linejoin="round">' +
      '<path class="qel-splash-line qel-splash-outer" pathLength="1" stroke="#C8653A" d="M156 306V214L256 140L356 214V306"/>' +
      '<path class="qel-splash-line qel-splash-inner" pathLength="1" stroke="#F4EFE6" d="M200 306V232L256 192L312 232V306"/>' +
      '<g stroke="none" fill="#D9A441">' +
      '<rect class="qel-splash-sq qel-splash-sq1" x="224" y="236" width="29" height="29" rx="4"/>' +
      '<rect class="qel-splash-sq qel-splash-sq2" x="259" y="236" width="29" height="29" rx="4"/>' +
      '<rect class="qel-splash-sq qel-splash-sq3" x="224" y="271" width="29" height="29" rx="4"/>' +
      '<rect class="qel-splash-sq qel-splash-sq4" x="259" y="271" width="29" height="29" rx="4"/>' +
      "</g></g></svg>" +
      '<span style="opacity:.85">QEL</span>';

    var gone = false;
    var observer = null;
    function attach() {
      var root = document.documentElement;
      if (!root) return false;
      root.appendChild(el);
      return true;
    }
    // At document start the root element may not exist yet.
    if (!attach()) {
      observer = new MutationObserver(function () {
        if (gone || attach()) {
          observer.disconnect();
          observer = null;
        }
      });
      observer.observe(document, { childList: true });
    }

    var t0 = Date.now();
    var hiding = false;
    function hide() {
      if (hiding) return;
      hiding = true;
      setTimeout(function () {
        el.style.opacity = "0";
        setTimeout(function () {
          gone = true;
          if (observer) {
            observer.disconnect();
            observer = null;
          }
          el.remove();
        }, 500);
      }, Math.max(0, 1800 - (Date.now() - t0)));
    }
    if (document.readyState === "complete") hide();
    else window.addEventListener("load", hide);
    setTimeout(hide, 6000);
  } catch (e) {
    // Storage not allowed, or anything else unexpected: no opening screen.
  }
})();
