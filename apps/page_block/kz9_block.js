// Loader of the block decoder kz9_block.wasm. Defines the factory
// KZ9Module: KZ9Module({wasmBinary}) instantiates the given module bytes
// (nothing is fetched) and resolves to an instance offering
//   FS.writeFile(path, bytes)   an in-memory file the decoder opens by path
//   ccall(name, returnType, argTypes, args)
//                               calls an export; "string" arguments are
//                               passed as NUL-terminated UTF-8 in module memory
//   _malloc(size), _free(ptr)   module memory
//   getValue(ptr, type)         "i8", "i16", "i32", "i64" (exact, a BigInt),
//                               "float", "double", "*"
//   setValue(ptr, value, type)  the same types
//   HEAPU8                      a byte view of the whole module memory, made
//                               afresh at each use (memory may grow)
// The module imports its file system from here ("kz9") and no system calls;
// any WASI function it might name is answered with "not supported".
var KZ9Module = (function () {
  'use strict';

  var ENOSYS = 52;
  var utf8 = new TextEncoder();
  var utf8Decoder = new TextDecoder('utf-8');

  function wasiStubs() {
    var stubs = {
      proc_exit: function (code) {
        throw new Error('kz9_block exited with status ' + code);
      },
    };
    var notSupported = function () {
      return ENOSYS;
    };
    if (typeof Proxy === 'function') {
      return new Proxy(stubs, {
        get: function (target, name) {
          return Object.prototype.hasOwnProperty.call(target, name) ? target[name] : notSupported;
        },
      });
    }
    ['args_get', 'args_sizes_get', 'environ_get', 'environ_sizes_get', 'clock_time_get', 'fd_close',
      'fd_fdstat_get', 'fd_prestat_get', 'fd_prestat_dir_name', 'fd_read', 'fd_seek', 'fd_write',
      'path_open', 'random_get'].forEach(function (name) {
      stubs[name] = notSupported;
    });
    return stubs;
  }

  return function KZ9Module(settings) {
    var bytes = settings && settings.wasmBinary;
    var files = new Map();   // path -> Uint8Array
    var open = new Map();    // file id -> Uint8Array (as it was when opened)
    var nextId = 1;
    var memory = null;
    var exports = null;

    function heap() {
      return new Uint8Array(memory.buffer);
    }
    function view() {
      return new DataView(memory.buffer);
    }
    function toBytes(data) {
      if (typeof data === 'string') return utf8.encode(data);
      if (data instanceof Uint8Array) return data;
      if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
      if (data instanceof ArrayBuffer) return new Uint8Array(data);
      throw new TypeError('FS.writeFile: data must be bytes or text');
    }

    var kz9Imports = {
      fs_open: function (pathPtr, pathLen) {
        var path = utf8Decoder.decode(heap().subarray(pathPtr, pathPtr + pathLen));
        if (!files.has(path)) return -1;
        var id = nextId++;
        open.set(id, files.get(path));
        return id;
      },
      fs_size: function (id) {
        var f = open.get(id);
        return f ? f.length : -1;
      },
      // Copies up to len bytes at offset into module memory at dst and
      // returns how many it copied.
      fs_read: function (id, offset, dst, len) {
        var f = open.get(id);
        if (!f || offset < 0 || len < 0 || offset > f.length) return -1;
        var part = f.subarray(offset, Math.min(f.length, offset + len));
        heap().set(part, dst);
        return part.length;
      },
      fs_close: function (id) {
        open.delete(id);
      },
    };

    var instance = {
      FS: {
        // The file system keeps the bytes given (no copy): they must not be
        // changed afterwards.
        writeFile: function (path, data) {
          files.set(String(path), toBytes(data));
        },
      },
      _malloc: function (size) {
        return exports.malloc(size);
      },
      _free: function (ptr) {
        exports.free(ptr);
      },
      getValue: function (ptr, type) {
        var v = view();
        switch (type) {
          case 'i8': return v.getInt8(ptr);
          case 'i16': return v.getInt16(ptr, true);
          case 'i32': case '*': return v.getInt32(ptr, true);
          case 'i64': return v.getBigInt64(ptr, true);
          case 'float': return v.getFloat32(ptr, true);
          case 'double': return v.getFloat64(ptr, true);
          default: throw new TypeError('getValue: unknown type ' + type);
        }
      },
      setValue: function (ptr, value, type) {
        var v = view();
        switch (type) {
          case 'i8': v.setInt8(ptr, value); break;
          case 'i16': v.setInt16(ptr, value, true); break;
          case 'i32': case '*': v.setInt32(ptr, value, true); break;
          case 'i64': v.setBigInt64(ptr, BigInt(value), true); break;
          case 'float': v.setFloat32(ptr, value, true); break;
          case 'double': v.setFloat64(ptr, value, true); break;
          default: throw new TypeError('setValue: unknown type ' + type);
        }
      },
      ccall: function (name, returnType, argTypes, args) {
        var fn = exports[name] || exports[String(name).replace(/^_/, '')];
        if (typeof fn !== 'function') throw new Error('kz9_block has no export ' + name);
        var temps = [];
        try {
          var actual = (args || []).map(function (arg, i) {
            if (argTypes && argTypes[i] === 'string') {
              var text = utf8.encode(String(arg));
              var ptr = exports.malloc(text.length + 1);
              if (!ptr) throw new Error('kz9_block: out of memory');
              temps.push(ptr);
              var h = heap();
              h.set(text, ptr);
              h[ptr + text.length] = 0;
              return ptr;
            }
            return arg;
          });
          var result = fn.apply(null, actual);
          if (returnType === 'boolean') return Boolean(result);
          return result;
        } finally {
          temps.forEach(function (ptr) {
            exports.free(ptr);
          });
        }
      },
    };
    Object.defineProperty(instance, 'HEAPU8', { get: heap, enumerable: true });

    return WebAssembly.instantiate(bytes, { kz9: kz9Imports, wasi_snapshot_preview1: wasiStubs() })
      .then(function (result) {
        exports = result.instance.exports;
        memory = exports.memory;
        return instance;
      });
  };
})();

if (typeof module === 'object' && module.exports) module.exports = KZ9Module;
