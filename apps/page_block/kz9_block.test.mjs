// The WebAssembly decoder through its loader, driven as the searchable page
// drives it, gives exactly what the native decoder gives for the same
// archives (kz9_block_dump), and the loader keeps its contract.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const bin = process.env.KZ9_BIN_DIR;
const dump = join(process.env.KZ9_TEST_BIN_DIR, 'kz9_block_dump');
const wasmDir = join(bin, 'demo', 'wasm');
const require = createRequire(import.meta.url);

let dir;
let mod;

// Compresses `text` with the page's profile: zstd streams and blocks.
function archive(name, domain, text, rowGroup) {
  const input = join(dir, name + '.txt');
  const output = join(dir, name + '.kz9');
  writeFileSync(input, text);
  execFileSync(join(bin, 'kz9'), ['compress', domain, input, output, '--backend', 'zstd', '--block-backend', 'zstd',
    '--keep-queryable', '--row-group', String(rowGroup)], { stdio: 'ignore' });
  return output;
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');

// What the page reads of one archive, in kz9_block_dump's form.
function dumpInModule(m, path, bytes) {
  m.FS.writeFile(path, bytes);
  const h = m.ccall('kz9q_open', 'number', ['string'], [path]);
  if (h === 0) return { open: false };
  const call = (name, ...args) => m.ccall(name, 'number', args.map(() => 'number'), args);
  const ncols = call('kz9q_ncols', h);
  const nrg = call('kz9q_nrowgroups', h);
  const out = { open: true, ncols, nrg, total: call('kz9q_total_rows', h), types: [], groups: [] };
  for (let c = 0; c < ncols; c++) out.types.push(call('kz9q_coltype', h, c));
  for (let g = 0; g < nrg; g++) {
    const n = call('kz9q_rows_in_group', h, g);
    const group = { rows: n, columns: [] };
    for (let c = 0; c < ncols; c++) {
      const offs = m._malloc(4 * (n + 1));
      const need = m._malloc(4);
      let text = 0;
      let r = call('kz9q_decode_text', h, g, c, offs, n + 1, 0, 0, need);
      if (r === -2) {
        const size = m.getValue(need, 'i32');
        text = m._malloc(Math.max(size, 1));
        r = call('kz9q_decode_text', h, g, c, offs, n + 1, text, size, need);
      }
      const col = { text: [] };
      for (let i = 0; i < r; i++) {
        const a = m.getValue(offs + 4 * i, 'i32');
        const b = m.getValue(offs + 4 * (i + 1), 'i32');
        col.text.push(text ? hex(m.HEAPU8.subarray(text + a, text + b)) : '');
      }
      m._free(offs);
      m._free(need);
      if (text) m._free(text);
      if (out.types[c] === 1) {
        const vals = m._malloc(8 * Math.max(n, 1));
        const k = call('kz9q_decode_int', h, g, c, vals, n);
        col.ints = [];
        for (let i = 0; i < k; i++) col.ints.push(m.getValue(vals + 8 * i, 'i64').toString());
        m._free(vals);
        const lo = m._malloc(8);
        const hi = m._malloc(8);
        call('kz9q_zonemap_int', h, g, c, lo, hi);
        col.zone = [m.getValue(lo, 'i64').toString(), m.getValue(hi, 'i64').toString()];
        m._free(lo);
        m._free(hi);
      }
      group.columns.push(col);
    }
    out.groups.push(group);
  }
  return out;
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'kz9_block_js_'));
  const KZ9Module = require(join(wasmDir, 'kz9_block.js'));
  const realFetch = globalThis.fetch;
  let fetches = 0;
  globalThis.fetch = () => {
    fetches++;
    throw new Error('the loader must not fetch');
  };
  try {
    mod = await KZ9Module({ wasmBinary: readFileSync(join(wasmDir, 'kz9_block.wasm')) });
  } finally {
    globalThis.fetch = realFetch;
  }
  assert.equal(fetches, 0);
});

after(() => rmSync(dir, { recursive: true, force: true }));

test('the module decodes every archive kind exactly as the native decoder does', () => {
  let table = 'id,city,price\r\n';
  for (let i = 0; i < 500; i++) table += `${i * 97 - 20000},"City, ${i % 11}",${(i % 50) / 4}\r\n`;
  table += 'a ragged line\r\n';
  let ndjson = '';
  for (let i = 0; i < 200; i++) ndjson += `{"ts": ${1700000000000 + i}, "msg": "caf\u00e9 ${i % 5}", "ok": true}\n`;
  const extremes = 'k,v\n9223372036854775807,a\n-9223372036854775808,b\n4611686018427387905,c\n-4611686018427387905,d\n';
  const archives = [
    archive('table', 'qcolumnar', table, 64),
    archive('events', 'qjson', ndjson, 50),
    archive('extremes', 'qcolumnar', extremes, 2),
    archive('tiny', 'qcolumnar', 'x,y\n1,2\n', 16384),
  ];
  const plain = join(dir, 'plain.kz9');
  writeFileSync(plain, 'not an archive\n');
  archives.push(plain);
  archives.forEach((path, i) => {
    const native = JSON.parse(execFileSync(dump, [path], { encoding: 'utf8' }));
    const wasm = dumpInModule(mod, '/in' + i + '.kz9', readFileSync(path));
    assert.deepEqual(wasm, native, path);
  });
  const ext = JSON.parse(execFileSync(dump, [archives[2]], { encoding: 'utf8' }));
  assert.deepEqual(ext.groups.flatMap((g) => g.columns[0].ints),
    ['9223372036854775807', '-9223372036854775808', '4611686018427387905', '-4611686018427387905']);
});

test('getValue reads exact 64-bit integers and HEAPU8 follows memory growth', () => {
  const p = mod._malloc(16);
  const v = new DataView(mod.HEAPU8.buffer);
  v.setBigInt64(p, 2n ** 62n + 1n, true);
  v.setBigInt64(p + 8, -(2n ** 63n), true);
  assert.equal(mod.getValue(p, 'i64'), 4611686018427387905n);
  assert.equal(mod.getValue(p + 8, 'i64'), -9223372036854775808n);
  assert.equal(mod.getValue(p + 8, 'i32'), 0);
  mod._free(p);
  const before = mod.HEAPU8.length;
  const big = mod._malloc(before * 2);
  assert.notEqual(big, 0);
  assert.ok(mod.HEAPU8.length >= big + before * 2, 'a fresh view covers the grown memory');
  mod.HEAPU8[big + before * 2 - 1] = 7;
  assert.equal(mod.getValue(big + before * 2 - 1, 'i8'), 7);
  mod._free(big);
});

test('a path the file system does not hold opens nothing', () => {
  assert.equal(mod.ccall('kz9q_open', 'number', ['string'], ['/missing.kz9']), 0);
});

test('the decoder module stays under 100 KB', () => {
  assert.ok(statSync(join(wasmDir, 'kz9_block.wasm')).size <= 100 * 1024);
  assert.ok(!readFileSync(join(wasmDir, 'kz9_block.js'), 'utf8').toLowerCase().includes('</script'));
});
