// Runtime prelude: builds `console`, the built-in `util` module and the
// CommonJS `require` from the native functions it is handed. It runs once,
// into the start-up snapshot; every runtime gets its own copy of this state,
// including its own module instance cache. It defines no global itself.
(function (natives) {
  'use strict';

  var hasOwn = Object.prototype.hasOwnProperty;

  function inspect(value, depth, seen) {
    switch (typeof value) {
      case 'string': return depth > 0 ? "'" + value.replace(/'/g, "\\'") + "'" : value;
      case 'number': return (value === 0 && 1 / value < 0) ? '-0' : String(value);
      case 'bigint': return String(value) + 'n';
      case 'undefined': return 'undefined';
      case 'boolean': return String(value);
      case 'symbol': return value.toString();
      case 'function': return '[Function: ' + (value.name || '(anonymous)') + ']';
    }
    if (value === null) return 'null';
    if (value instanceof Date) return isNaN(value.getTime()) ? 'Invalid Date' : value.toISOString();
    if (value instanceof Error) return value.stack || String(value);
    if (value instanceof RegExp) return String(value);
    if (seen.indexOf(value) >= 0) return '[Circular]';
    if (ArrayBuffer.isView(value) && !(value instanceof DataView)) {
      var bytes = [];
      var shown = Math.min(value.length, 50);
      for (var b = 0; b < shown; b++) bytes.push(value[b]);
      if (typeof Buffer === 'function' && Buffer.isBuffer && Buffer.isBuffer(value)) {
        var hex = bytes.map(function (x) { return (x < 16 ? '0' : '') + x.toString(16); });
        return '<Buffer' + (hex.length ? ' ' + hex.join(' ') : '') + (value.length > shown ? ' ...' : '') + '>';
      }
      return '[ ' + bytes.join(', ') + (value.length > shown ? ', ...' : '') + ' ]';
    }
    if (depth > 2) return Array.isArray(value) ? '[Array]' : '[Object]';
    seen.push(value);
    var parts = [];
    if (Array.isArray(value)) {
      for (var i = 0; i < value.length; i++) parts.push(inspect(value[i], depth + 1, seen));
      seen.pop();
      return parts.length ? '[ ' + parts.join(', ') + ' ]' : '[]';
    }
    var keys = Object.keys(value);
    for (var k = 0; k < keys.length; k++) {
      var key = /^[A-Za-z_$][\w$]*$/.test(keys[k]) ? keys[k] : "'" + keys[k] + "'";
      parts.push(key + ': ' + inspect(value[keys[k]], depth + 1, seen));
    }
    seen.pop();
    return parts.length ? '{ ' + parts.join(', ') + ' }' : '{}';
  }

  function show(value) { return inspect(value, 0, []); }

  // Node's util.format: %s, %d, %i, %f, %j, %o, %O and %%; the arguments left
  // over are appended after one blank each.
  function format(f) {
    var args = arguments;
    if (typeof f !== 'string') {
      var all = [];
      for (var a = 0; a < args.length; a++) all.push(show(args[a]));
      return all.join(' ');
    }
    if (args.length === 1) return f;
    var i = 1;
    var out = f.replace(/%[sdifjoO%]/g, function (m) {
      if (m === '%%') return '%';
      if (i >= args.length) return m;
      var x = args[i++];
      switch (m) {
        case '%s':
          if (typeof x === 'bigint') return String(x) + 'n';
          if (typeof x === 'object' && x !== null) return show(x);
          return typeof x === 'symbol' ? x.toString() : (x === 0 && 1 / x < 0 ? '-0' : String(x));
        case '%d':
          if (typeof x === 'bigint') return String(x) + 'n';
          return typeof x === 'symbol' ? 'NaN' : String(Number(x));
        case '%i':
          if (typeof x === 'bigint') return String(x) + 'n';
          return typeof x === 'symbol' ? 'NaN' : String(parseInt(x, 10));
        case '%f': return typeof x === 'symbol' ? 'NaN' : String(parseFloat(x));
        case '%j':
          try { return JSON.stringify(x); } catch (e) { return '[Circular]'; }
        default: return show(x);
      }
    });
    for (; i < args.length; i++) {
      var rest = args[i];
      out += ' ' + (typeof rest === 'string' ? rest : show(rest));
    }
    return out;
  }

  var util = { format: format };

  // Each console function writes one record of the process log at its
  // level (0 debug, 1 info, 2 warn, 3 error); the text is formatted only
  // when that level is written.
  function toLog(level) {
    return function () {
      if (natives.consoleEnabled(level)) natives.console(level, format.apply(null, arguments));
    };
  }
  var console = { log: toLog(1), info: toLog(1), debug: toLog(0), warn: toLog(2), error: toLog(3) };

  var builtins = { console: console, util: util };
  var cache = Object.create(null);

  function makeRequire(dir) {
    return function require(id) {
      if (typeof id !== 'string' || id === '') {
        throw new TypeError('The "id" argument must be a non-empty string');
      }
      if (hasOwn.call(builtins, id)) return builtins[id];
      var filename = natives.resolve(id, dir === null ? natives.cwd() : dir);
      var cached = cache[filename];
      if (cached) return cached.exports;
      var module = { id: filename, filename: filename, exports: {}, loaded: false };
      cache[filename] = module;
      try {
        if (/\.json$/.test(filename)) {
          module.exports = JSON.parse(natives.source(filename));
        } else {
          var dirname = natives.dirname(filename);
          natives.compile(filename).call(module.exports, module.exports, makeRequire(dirname), module,
                                         filename, dirname);
        }
      } catch (e) {
        delete cache[filename];
        throw e;
      }
      module.loaded = true;
      return module.exports;
    };
  }

  return { require: makeRequire(null), console: console, util: util };
})
