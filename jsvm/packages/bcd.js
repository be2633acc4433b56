// Binary-coded decimal for scripts: bcd.encode(num, length) and
// bcd.decode(buffer). Defines the global `bcd`. Buffer is looked up when a
// function runs, since this file loads before the buffer library.
var bcd = (function () {
  // Digit pair 0..99 to one byte: tens in the high nibble, units in the low.
  var pairs = [];
  for (var p = 0; p < 100; p++) pairs.push(((p / 10) | 0) << 4 | (p % 10));

  // Writes `num` (as an unsigned 32-bit integer) right-aligned into `length`:
  // a buffer to fill, a byte count, or undefined for as many bytes as
  // digit pairs. Leading bytes are zero; pairs that do not fit are dropped.
  function encode(num, length) {
    var n = num >>> 0;
    var digits = [];
    while (n > 0) {
      digits.push(pairs[n % 100]);
      n = Math.floor(n / 100);
    }
    var out;
    if (Buffer.isBuffer(length)) {
      out = length;
    } else {
      out = Buffer.alloc(length === undefined ? digits.length : length);
    }
    for (var i = out.length - 1, k = 0; i >= 0; i--, k++) {
      out[i] = k < digits.length ? digits[k] : 0;
    }
    return out;
  }

  function decode(buffer) {
    var n = 0;
    for (var i = 0; i < buffer.length; i++) {
      var hi = buffer[i] >> 4;
      var lo = buffer[i] & 0x0f;
      if (hi > 9 || lo > 9) throw new Error('wrong buffer');
      n = n * 10 + hi;
      n = n * 10 + lo;
    }
    return n;
  }

  return { encode: encode, decode: decode };
})();
