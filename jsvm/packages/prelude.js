// Runtime prelude: builds `console`, the built-in `util` module and the
// CommonJS `require` from the native functions it is handed. It runs once,
// into the start-up snapshot; every runtime gets its own copy of this state,
// including its own module instance cache. It defines no global itself.
//
// User scripts share the runtime's built-ins and may replace any of them
// (String.prototype.replace, Function.prototype.call, JSON.parse, a setter on
// Array.prototype[0], ...). What the prelude relies on once they have run is
// therefore taken here, before any of them runs, and called only in ways a
// script cannot redirect: methods through functions bound now (`uncurry`),
// arrays only written at indices they already own, and no regular
// expressions, whose methods read `exec` from RegExp.prototype.
(function (natives) {
  'use strict';

  // uncurry(f)(self, a, b) is f.call(self, a, b), with the `call` of now.
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var callFunction = uncurry(Function.prototype.call);
  var hasOwn = uncurry(Object.prototype.hasOwnProperty);
  var charCodeAt = uncurry(String.prototype.charCodeAt);
  var indexOf = uncurry(String.prototype.indexOf);
  var slice = uncurry(String.prototype.slice);
  var numberToString = uncurry(Number.prototype.toString);
  var dateGetTime = uncurry(Date.prototype.getTime);
  var dateToISOString = uncurry(Date.prototype.toISOString);
  var typedArrayLength = uncurry(
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(Uint8Array.prototype), 'length').get);
  var objectKeys = Object.keys;
  var isArray = Array.isArray;
  var getPrototypeOf = Object.getPrototypeOf;
  var create = Object.create;
  var jsonParse = JSON.parse;
  var jsonStringify = JSON.stringify;
  var toString = String;  // of a primitive: no script code runs
  var toNumber = Number;
  var parseIntOf = parseInt;
  var parseFloatOf = parseFloat;
  var isNaNOf = isNaN;
  var min = Math.min;
  var NewTypeError = TypeError;
  var NewSyntaxError = SyntaxError;
  // Buffer.prototype, once the buffer library has run (see seal).
  var bufferPrototype = null;

  function inChain(value, proto) {
    for (var p = getPrototypeOf(value); p !== null; p = getPrototypeOf(p)) {
      if (p === proto) return true;
    }
    return false;
  }

  // `s` with every ' escaped as \'.
  function escapeQuotes(s) {
    var out = '';
    var from = 0;
    for (var at = indexOf(s, "'"); at >= 0; at = indexOf(s, "'", from)) {
      out += slice(s, from, at) + "\\'";
      from = at + 1;
    }
    return from === 0 ? s : out + slice(s, from);
  }

  // A key as written without quotes: [A-Za-z_$][A-Za-z0-9_$]*.
  function isIdentifier(key) {
    if (key.length === 0) return false;
    for (var i = 0; i < key.length; i++) {
      var c = charCodeAt(key, i);
      var letter = (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95 || c === 36;
      if (!letter && !(i > 0 && c >= 48 && c <= 57)) return false;
    }
    return true;
  }

  // `seen` holds the objects on the way down, at most four (deeper ones are
  // not shown); `depth` is their number.
  function inspect(value, depth, seen) {
    switch (typeof value) {
      case 'string': return depth > 0 ? "'" + escapeQuotes(value) + "'" : value;
      case 'number': return (value === 0 && 1 / value < 0) ? '-0' : toString(value);
      case 'bigint': return toString(value) + 'n';
      case 'undefined': return 'undefined';
      case 'boolean': return toString(value);
      case 'symbol': return toString(value);
      case 'function': return '[Function: ' + (value.name || '(anonymous)') + ']';
    }
    if (value === null) return 'null';
    switch (natives.kind(value)) {
      case 'date': return isNaNOf(dateGetTime(value)) ? 'Invalid Date' : dateToISOString(value);
      case 'error': return value.stack || toString(value);
      case 'regexp': return natives.regexpText(value);
      case 'typedarray': return showBytes(value);
    }
    for (var s = 0; s < depth; s++) {
      if (seen[s] === value) return '[Circular]';
    }
    if (depth > 2) return isArray(value) ? '[Array]' : '[Object]';
    seen[depth] = value;
    var out = '';
    var i;
    if (isArray(value)) {
      for (i = 0; i < value.length; i++) out += (i > 0 ? ', ' : '') + inspect(value[i], depth + 1, seen);
      seen[depth] = undefined;
      return out.length ? '[ ' + out + ' ]' : '[]';
    }
    var keys = objectKeys(value);
    for (i = 0; i < keys.length; i++) {
      var key = isIdentifier(keys[i]) ? keys[i] : "'" + keys[i] + "'";
      out += (i > 0 ? ', ' : '') + key + ': ' + inspect(value[keys[i]], depth + 1, seen);
    }
    seen[depth] = undefined;
    return out.length ? '{ ' + out + ' }' : '{}';
  }

  // A typed array: its first 50 elements, as hex bytes for a Buffer.
  function showBytes(value) {
    var length = typedArrayLength(value);
    var shown = min(length, 50);
    var buffer = bufferPrototype !== null && inChain(value, bufferPrototype);
    var out = '';
    for (var b = 0; b < shown; b++) {
      var x = value[b];
      if (buffer) {
        out += (b > 0 ? ' ' : '') + (x < 16 ? '0' : '') + numberToString(x, 16);
      } else {
        out += (b > 0 ? ', ' : '') + toString(x);
      }
    }
    if (buffer) return '<Buffer' + (shown ? ' ' + out : '') + (length > shown ? ' ...' : '') + '>';
    return '[ ' + out + (length > shown ? ', ...' : '') + ' ]';
  }

  function show(value) { return inspect(value, 0, [undefined, undefined, undefined, undefined]); }

  // One %-directive of format with its argument.
  function directive(c, x) {
    switch (c) {
      case 's':
        if (typeof x === 'bigint') return toString(x) + 'n';
        if (typeof x === 'object' && x !== null) return show(x);
        return typeof x === 'symbol' ? toString(x) : (x === 0 && 1 / x < 0 ? '-0' : toString(x));
      case 'd':
        if (typeof x === 'bigint') return toString(x) + 'n';
        return typeof x === 'symbol' ? 'NaN' : toString(toNumber(x));
      case 'i':
        if (typeof x === 'bigint') return toString(x) + 'n';
        return typeof x === 'symbol' ? 'NaN' : toString(parseIntOf(x, 10));
      case 'f': return typeof x === 'symbol' ? 'NaN' : toString(parseFloatOf(x));
      case 'j':
        try { return jsonStringify(x); } catch (e) { return '[Circular]'; }
      default: return show(x);
    }
  }

  // Node's util.format over `args` (an arguments object): %s, %d, %i, %f,
  // %j, %o, %O and %%; the arguments left over are appended after one blank
  // each.
  function formatArgs(args) {
    var f = args[0];
    var i;
    if (typeof f !== 'string') {
      var all = '';
      for (i = 0; i < args.length; i++) all += (i > 0 ? ' ' : '') + show(args[i]);
      return all;
    }
    if (args.length === 1) return f;
    var out = '';
    var from = 0;
    i = 1;
    for (var at = indexOf(f, '%'); at >= 0 && at + 1 < f.length; at = indexOf(f, '%', from)) {
      var c = f[at + 1];
      out += slice(f, from, at);
      from = at + 2;
      if (c === '%') {
        out += '%';
      } else if (indexOf('sdifjoO', c) < 0) {
        out += '%';
        from = at + 1;
      } else if (i >= args.length) {
        out += '%' + c;
      } else {
        out += directive(c, args[i++]);
      }
    }
    out += slice(f, from);
    for (; i < args.length; i++) {
      var rest = args[i];
      out += ' ' + (typeof rest === 'string' ? rest : show(rest));
    }
    return out;
  }

  var util = { format: function format() { return formatArgs(arguments); } };

  // Each console function writes one record of the process log at its
  // level (0 debug, 1 info, 2 warn, 3 error); the text is formatted only
  // when that level is written.
  function toLog(level) {
    return function () {
      if (natives.consoleEnabled(level)) natives.console(level, formatArgs(arguments));
    };
  }
  var console = { log: toLog(1), info: toLog(1), debug: toLog(0), warn: toLog(2), error: toLog(3) };

  var builtins = { console: console, util: util };
  var cache = create(null);

  // Loads the module `filename` (resolved and checked natively) into
  // `module`. Neither a JSON text nor a syntax error is echoed in the error:
  // those would show a file's contents.
  function load(module, filename) {
    if (slice(filename, -5) === '.json') {
      var text = natives.source(filename);
      try {
        module.exports = jsonParse(text);
      } catch (e) {
        throw new NewSyntaxError("module '" + filename + "' is not valid JSON");
      }
      return;
    }
    var dirname = natives.dirname(filename);
    callFunction(natives.compile(filename), module.exports, module.exports, makeRequire(dirname), module,
                 filename, dirname);
  }

  function makeRequire(dir) {
    return function require(id) {
      if (typeof id !== 'string' || id === '') {
        throw new NewTypeError('The "id" argument must be a non-empty string');
      }
      if (hasOwn(builtins, id)) return builtins[id];
      var filename = natives.resolve(id, dir === null ? natives.cwd() : dir);
      var cached = cache[filename];
      if (cached) return cached.exports;
      var module = { id: filename, filename: filename, exports: {}, loaded: false };
      cache[filename] = module;
      try {
        load(module, filename);
      } catch (e) {
        delete cache[filename];
        throw e;
      }
      module.loaded = true;
      return module.exports;
    };
  }

  // Called once the libraries have run, still before any user script.
  function seal(Buffer) {
    if (typeof Buffer === 'function' && typeof Buffer.prototype === 'object') bufferPrototype = Buffer.prototype;
  }

  return { require: makeRequire(null), console: console, util: util, seal: seal };
})
