// The page side of the command bridge. Evaluated by the web-process extension in the main frame before any page
// script runs; `send` is the extension's native function. The builtins are taken now so that a page that later
// replaces Promise, JSON or Uint8Array cannot change what the bridge sends.
(function (send) {
  'use strict';
  var P = Promise, stringify = JSON.stringify, parse = JSON.parse, isView = ArrayBuffer.isView;
  var U8 = Uint8Array, AB = ArrayBuffer, keys = Object.keys, freeze = Object.freeze, Str = String;
  // Texts go to the program as UTF-8, where an unpaired surrogate has no form: it becomes U+FFFD here, so that
  // the text arrives whole instead of cut short.
  var wellFormed = Function.prototype.call.bind(String.prototype.toWellFormed);
  function text(v) { return wellFormed(Str(v)); }

  function invoke(name, args, options) {
    return new P(function (resolve, reject) {
      var json = null, bytes = null;
      if (args instanceof AB) {
        bytes = new U8(args);
      } else if (isView(args)) {
        bytes = new U8(args.buffer, args.byteOffset, args.byteLength);
      } else {
        try { json = stringify(args === undefined ? {} : args); } catch (e) { reject(Str(e)); return; }
        if (json === undefined) json = '{}';
      }
      var headers = [];
      var h = options && options.headers;
      if (h) {
        var names = keys(h);
        for (var i = 0; i < names.length; i++) headers.push([text(names[i]), text(h[names[i]])]);
      }
      send(text(name), json, bytes, stringify(headers), function (answer) {
        if (typeof answer !== 'string') { resolve(answer); return; }
        try { resolve(parse(answer)); } catch (e) { reject(Str(e)); }
      }, reject);
    });
  }

  return freeze({ invoke: invoke });
})
