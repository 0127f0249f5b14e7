// The Arrow IPC stream and Feather files that kz9 writes, read by the
// apache-arrow and parquet-wasm JavaScript libraries: the same schema and
// values as the archive's source rows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { tableFromIPC } from 'apache-arrow';
import { Table as WasmTable } from 'parquet-wasm';

const bin = process.env.KZ9_BIN_DIR;

function rowsOf(table) {
  const out = [];
  for (let i = 0; i < table.numRows; i++) {
    out.push(table.schema.fields.map((f) => String(table.getChild(f.name).get(i))));
  }
  return out;
}

test('IPC stream and Feather files read back as the archive rows', () => {
  const dir = mkdtempSync(join(tmpdir(), 'kz9-arrow-'));
  try {
    const lines = [];
    for (let i = 0; i < 2500; i++) lines.push(`${i},name ${i % 9} é,${(i % 40) + 0.5}`);
    writeFileSync(join(dir, 't.csv'), lines.join('\n') + '\n');
    execFileSync(join(bin, 'kz9'), ['compress', 'qcolumnar', join(dir, 't.csv'), join(dir, 't.kz9'), '--keep-queryable']);
    const ipc = execFileSync(join(bin, 'kz9'), ['arrow', join(dir, 't.kz9')]).toString();
    assert.match(ipc, /^wrote [\d,]+ bytes -> .*t\.kz9\.arrow {2}\(ipc\)\n$/);
    execFileSync(join(bin, 'kz9'), ['arrow', join(dir, 't.kz9'), '--format', 'feather']);
    execFileSync(join(bin, 'kz9_arrow'), [join(dir, 't.kz9'), '--to', 'ipc', '--out', join(dir, 'p.arrow'), '--columns', 'c2', 'c0']);

    const want = lines.map((l) => l.split(','));
    for (const name of ['t.kz9.arrow', 't.kz9.feather']) {
      const bytes = readFileSync(join(dir, name));
      const t = tableFromIPC(bytes);
      assert.deepEqual(t.schema.fields.map((f) => `${f.name}:${f.type}`), ['c0:Int64', 'c1:Utf8', 'c2:Float64']);
      assert.equal(t.batches.length, 1);
      assert.deepEqual(rowsOf(t), want.map(([a, b, c]) => [a, b, String(Number(c))]));
    }
    const stream = readFileSync(join(dir, 't.kz9.arrow'));
    assert.deepEqual(stream.subarray(stream.length - 8), Buffer.from([255, 255, 255, 255, 0, 0, 0, 0]));
    const feather = readFileSync(join(dir, 't.kz9.feather'));
    assert.equal(feather.subarray(0, 6).toString(), 'ARROW1');
    assert.equal(feather.subarray(feather.length - 6).toString(), 'ARROW1');

    // parquet-wasm reads the stream on its own and hands back the same table.
    const wasm = WasmTable.fromIPCStream(new Uint8Array(stream));
    assert.equal(wasm.numBatches, 1);
    assert.deepEqual(rowsOf(tableFromIPC(wasm.intoIPCStream())), rowsOf(tableFromIPC(stream)));

    const p = tableFromIPC(readFileSync(join(dir, 'p.arrow')));
    assert.deepEqual(p.schema.fields.map((f) => f.name), ['c2', 'c0']);
    assert.equal(p.getChild('c0').get(2499), 2499n);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('JSON lines that lack a field or hold null read back as nulls, every value as JSON.parse reads it', () => {
  const dir = mkdtempSync(join(tmpdir(), 'kz9-arrow-'));
  try {
    // Lines off the common shape (keys in another order, a key missing,
    // null, a nested key missing) are kept verbatim; one of them holds a
    // fraction in the integer column, which turns that column to text.
    const lines = [];
    for (let i = 0; i < 1500; i++) {
      const k = i % 17;
      if (k === 3) lines.push(JSON.stringify({ id: i, src: { bytes: i * 2 } }));
      else if (k === 6) lines.push(JSON.stringify({ port: null, id: i, src: { bytes: i * 2 } }));
      else if (k === 9) lines.push(JSON.stringify({ id: i, port: 443, src: {} }));
      else if (i === 1000) lines.push(JSON.stringify({ src: { bytes: 7 }, port: 1.5, id: i }));
      else lines.push(JSON.stringify({ id: i, port: i % 2 ? 80 : 443, src: { bytes: i * 2 } }));
    }
    writeFileSync(join(dir, 'j.ndjson'), lines.join('\n') + '\n');
    execFileSync(join(bin, 'kz9'), ['compress', 'qjson', join(dir, 'j.ndjson'), join(dir, 'j.kz9'), '--keep-queryable']);
    execFileSync(join(bin, 'kz9'), ['arrow', join(dir, 'j.kz9')]);
    const stream = readFileSync(join(dir, 'j.kz9.arrow'));
    const want = new Map(lines.map((l) => JSON.parse(l)).map((o) => [String(o.id), [
      o.port === undefined || o.port === null ? 'null' : String(o.port),
      o.src.bytes === undefined ? 'null' : String(o.src.bytes)]]));
    for (const t of [tableFromIPC(stream), tableFromIPC(WasmTable.fromIPCStream(new Uint8Array(stream)).intoIPCStream())]) {
      assert.deepEqual(t.schema.fields.map((f) => `${f.name}:${f.type}`), ['id:Int64', 'port:Utf8', 'bytes:Int64']);
      const got = new Map(rowsOf(t).map(([id, port, bytes]) => [id, [port, bytes]]));
      assert.equal(got.size, lines.length);
      assert.deepEqual(got, want);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
