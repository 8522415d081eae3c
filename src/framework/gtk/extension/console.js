// Installed only when the host program asks for console messages (the e2e runner): copies every console line and
// every uncaught error of the main frame to the program, then lets the console do its usual work.
(function (forward) {
  'use strict';
  var c = console, S = String, map = Array.prototype.map, stringify = JSON.stringify;
  function text(v) {
    if (typeof v === 'string') return v;
    try {
      var j = stringify(v);
      return j === undefined ? S(v) : j;
    } catch (e) {
      return S(v);
    }
  }
  ['log', 'info', 'warn', 'error', 'debug'].forEach(function (level) {
    var original = c[level];
    c[level] = function () {
      try { forward(map.call(arguments, text).join(' ')); } catch (e) {}
      return original.apply(c, arguments);
    };
  });
  addEventListener('error', function (e) { forward('uncaught: ' + S(e.message)); });
  addEventListener('unhandledrejection', function (e) { forward('unhandled rejection: ' + text(e.reason)); });
})
