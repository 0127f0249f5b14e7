// A Parquet engine reading over HTTP: hyparquet fetches an object that
// lakehouse_gate materializes from a tiered archive (HEAD for the length,
// then the footer and the column chunks by byte range), and its rows equal
// those of the original file (the gateway writes zstd pages:
// hyparquet-compressors decodes them), written by hyparquet-writer with nulls,
// empty strings, long doubles, NaN, timestamps and Unicode.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { asyncBufferFromUrl, parquetReadObjects } from 'hyparquet';
import { compressors } from 'hyparquet-compressors';
import { parquetWriteFile } from 'hyparquet-writer';

const gate = join(process.env.KZ9_BIN_DIR, 'lakehouse_gate');

function startGate(root, cache) {
  const child = spawn(gate, ['serve', root, '--port', '0', '--cache', cache], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const ready = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/ at (http:\/\/127\.0\.0\.1:\d+)\n/);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error(`lakehouse_gate ended (${code}): ${err}`)));
  });
  const stopped = new Promise((resolve) => child.on('exit', (code) => resolve({ code, out: () => out })));
  return { child, ready, stopped };
}

test('hyparquet reads a tiered file over HTTP with the rows of the original', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'kz9-lakegate-'));
  try {
    const root = join(dir, 'root');
    mkdirSync(root);
    const n = 3000;
    const ids = [], xs = [], ss = [], ts = [], flags = [];
    for (let i = 0; i < n; i++) {
      ids.push(BigInt(i) * 1000003n - 5n);
      xs.push(i % 13 === 0 ? null : i % 17 === 0 ? NaN : (i * 1.0000000000000002) / 3);
      ss.push(i % 5 === 0 ? '' : i % 7 === 0 ? null : `Grüße ${i}, "quoted" 日本 ${'x'.repeat(i % 40)}`);
      ts.push(new Date(Date.UTC(2024, 0, 1) + i * 1234567));
      flags.push(i % 3 === 0);
    }
    const original = join(dir, 'events.parquet');
    parquetWriteFile({
      filename: original,
      columnData: [
        { name: 'id', data: ids, type: 'INT64' },
        { name: 'x', data: xs, type: 'DOUBLE' },
        { name: 's', data: ss, type: 'STRING' },
        { name: 'ts', data: ts, type: 'TIMESTAMP' },
        { name: 'flag', data: flags, type: 'BOOLEAN' },
      ],
      rowGroupSize: 1000,
    });
    copyFileSync(original, join(root, 'events.parquet'));
    const tierOut = execFileSync(gate, ['tier', root], { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
    assert.match(tierOut, /tiered 1 file\(s\): /);
    assert.ok(!existsSync(join(root, 'events.parquet')));
    assert.ok(existsSync(join(root, 'events.parquet.kz9')));

    const want = await parquetReadObjects({ file: new Uint8Array(readFileSync(original)).buffer, compressors });
    const gw = startGate(root, join(dir, 'cache'));
    try {
      const base = await gw.ready;
      const seen = [];
      const fetchLog = (url, init = {}) => {
        seen.push(`${init.method ?? 'GET'} ${new Headers(init.headers).get('Range') ?? ''}`);
        return fetch(url, init);
      };
      const file = await asyncBufferFromUrl({ url: `${base}/events.parquet`, fetch: fetchLog });
      const got = await parquetReadObjects({ file, compressors });
      assert.equal(got.length, n);
      assert.deepEqual(got, want);
      assert.equal(seen[0], 'HEAD ');
      assert.ok(seen.slice(1).every((s) => /^GET bytes=\d+-\d*$/.test(s)), seen.join('\n'));
      assert.ok(seen.length >= 3, seen.join('\n'));

      // A ranged GET is served from the cache with the same bytes as the whole.
      const whole = new Uint8Array(await (await fetch(`${base}/events.parquet`)).arrayBuffer());
      assert.equal(file.byteLength, whole.length);
      const tail = new Uint8Array(await (await fetch(`${base}/events.parquet`, { headers: { Range: 'bytes=-8' } })).arrayBuffer());
      assert.deepEqual(tail, whole.subarray(whole.length - 8));
      assert.equal(Buffer.from(tail.subarray(4)).toString(), 'PAR1');
    } finally {
      gw.child.kill('SIGINT');
      const end = await gw.stopped;
      assert.equal(end.code, 0);
      assert.match(end.out(), /\nstopped\n$/);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
