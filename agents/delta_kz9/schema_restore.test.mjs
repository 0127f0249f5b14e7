// Delta tiering keeps every Parquet data file that rehydration could not
// write back with the same schema. Each file is written by hyparquet-writer
// with a schema DuckDB would not write itself (a required column, a
// timestamp without its older annotation, a field id, a 16-bit float, a
// decimal in fixed-length bytes, a nested column); its values read back
// equal, so only the schema tells the restore apart. The file that does
// tier comes back, read by hyparquet, with the same schema elements and
// rows as the original.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parquetMetadata, parquetReadObjects } from 'hyparquet';
import { compressors } from 'hyparquet-compressors';
import { parquetWriteFile } from 'hyparquet-writer';

const bin = join(process.env.KZ9_BIN_DIR, 'delta_kz9');
const n = 40;
const ints = Array.from({ length: n }, (_, i) => i);
const root = (count) => ({ name: 'root', num_children: count });

// One file per case: its columns, an explicit schema where the basic
// types do not say it, and the line tier prints for a kept file ('' for
// the file that tiers).
const cases = [
  {
    file: 'required-text.parquet',
    columnData: [{ name: 's', data: ints.map((i) => `v ${i}`), type: 'STRING', nullable: false }],
    says: "column 's' would come back nullable, not required (never null)",
  },
  {
    file: 'required-double.parquet',
    columnData: [{ name: 'd', data: ints.map((i) => i / 3), type: 'DOUBLE', nullable: false }],
    says: "column 'd' would come back nullable, not required (never null)",
  },
  {
    file: 'required-int.parquet',
    columnData: [{ name: 'a', data: ints }],
    schema: [root(1), { name: 'a', type: 'INT32', repetition_type: 'REQUIRED', converted_type: 'INT_32' }],
    says: "column 'a' would come back nullable, not required (never null)",
  },
  {
    // No annotation: a plain INT32 is a signed 32-bit integer, so only its
    // nullability is lost.
    file: 'required-bare-int.parquet',
    columnData: [{ name: 'a', data: ints }],
    schema: [root(1), { name: 'a', type: 'INT32', repetition_type: 'REQUIRED' }],
    says: "column 'a' would come back nullable, not required (never null)",
  },
  {
    file: 'timestamp-logical-only.parquet',
    columnData: [{ name: 't', data: ints.map((i) => BigInt(i) * 1000001n) }],
    schema: [root(1), { name: 't', type: 'INT64', repetition_type: 'OPTIONAL',
      logical_type: { type: 'TIMESTAMP', isAdjustedToUTC: false, unit: 'MICROS' } }],
    says: "column 't' would come back marked for older readers as timestamp in microseconds, not 64-bit integer",
  },
  {
    file: 'field-id.parquet',
    columnData: [{ name: 'a', data: ints }],
    schema: [root(1), { name: 'a', type: 'INT32', repetition_type: 'OPTIONAL', converted_type: 'INT_32', field_id: 7 }],
    says: "column 'a' would come back without its field id 7",
  },
  {
    file: 'float16.parquet',
    columnData: [{ name: 'h', data: ints.map((i) => i + 0.5), type: 'FLOAT16' }],
    says: "column 'h' would come back as 32-bit float, not 16-bit float",
  },
  {
    // The restore cannot give decimals their type back: the table read
    // back already differs, and the line still names the column.
    file: 'decimal-fixed.parquet',
    columnData: [{ name: 'p', data: ints.map((i) => i + 0.25) }],
    schema: [root(1), { name: 'p', type: 'FIXED_LEN_BYTE_ARRAY', type_length: 5, repetition_type: 'OPTIONAL',
      converted_type: 'DECIMAL', precision: 10, scale: 2 }],
    says: "column 'p' would come back as text, not decimal(10, 2)",
  },
  {
    file: 'nested.parquet',
    // hyparquet-writer stores an object column as JSON text.
    columnData: [{ name: 'st', data: ints.map((i) => ({ a: i, b: `x${i}` })) }],
    says: "column 'st' would come back as text, not JSON",
  },
  {
    // Every column the restore writes as it found it, nulls included.
    file: 'plain.parquet',
    columnData: [
      { name: 's', data: ints.map((i) => (i % 7 === 0 ? null : `name ${i}, "q"`)) },
      { name: 'd', data: ints.map((i) => (i % 5 === 0 ? null : i / 7)) },
      { name: 'f', data: ints.map((i) => i + 0.5) },
      { name: 'b', data: ints.map((i) => (i % 3 === 0 ? null : i % 2 === 0)) },
      { name: 'a', data: ints.map((i) => (i % 4 === 0 ? null : i - 20)) },
      { name: 'day', data: ints.map((i) => new Date(Date.UTC(2024, 0, 1 + i))) },
    ],
    schema: [root(6),
      { name: 's', type: 'BYTE_ARRAY', repetition_type: 'OPTIONAL', converted_type: 'UTF8' },
      { name: 'd', type: 'DOUBLE', repetition_type: 'OPTIONAL' },
      { name: 'f', type: 'FLOAT', repetition_type: 'OPTIONAL' },
      { name: 'b', type: 'BOOLEAN', repetition_type: 'OPTIONAL' },
      { name: 'a', type: 'INT32', repetition_type: 'OPTIONAL', converted_type: 'INT_8' },
      { name: 'day', type: 'INT32', repetition_type: 'OPTIONAL', converted_type: 'DATE' }],
    says: '',
  },
];

function arrayBuffer(path) {
  return new Uint8Array(readFileSync(path)).buffer;
}

// Every schema element below the root, with all it says.
function schemaOf(path) {
  return parquetMetadata(arrayBuffer(path)).schema.slice(1).map((e) => JSON.stringify({
    name: e.name, type: e.type, type_length: e.type_length, repetition_type: e.repetition_type,
    num_children: e.num_children, converted_type: e.converted_type, scale: e.scale, precision: e.precision,
    field_id: e.field_id, logical_type: e.logical_type,
  }));
}

test('a file the restore would give another schema keeps its Parquet file; the one it restores comes back the same', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'kz9-delta-schema-'));
  try {
    const table = join(dir, 't');
    mkdirSync(join(table, '_delta_log'), { recursive: true });
    let log = '';
    for (const c of cases) {
      parquetWriteFile({ filename: join(table, c.file), columnData: c.columnData, schema: c.schema });
      copyFileSync(join(table, c.file), join(dir, c.file));
      log += JSON.stringify({ add: { path: c.file, dataChange: true } }) + '\n';
    }
    writeFileSync(join(table, '_delta_log', '00000000000000000000.json'), log);

    const tier = spawnSync(bin, ['tier', table, '--delete-original'], { encoding: 'utf8' });
    assert.equal(tier.status, 3, tier.stdout + tier.stderr);
    assert.match(tier.stdout, /== tiered 1 data file\(s\); reclaimed /);
    for (const c of cases) {
      const path = join(table, c.file);
      if (c.says === '') {
        assert.match(tier.stdout, new RegExp(`\\n  tiered ${c.file.replace('.', '\\.')}: `));
        assert.ok(!existsSync(path), c.file);
        continue;
      }
      assert.ok(tier.stdout.includes(`  !! VERIFY FAILED, not tiering: ${c.file}\n`), `${c.file}\n${tier.stdout}`);
      if (c.says) {
        assert.ok(tier.stdout.includes(`  !! ${c.file}: ${c.says}; the Parquet file is kept\n`),
          `${c.file}\n${tier.stdout}`);
      }
      assert.deepEqual(readFileSync(path), readFileSync(join(dir, c.file)), c.file);
      assert.ok(!existsSync(`${path}.kz9`), c.file);
      assert.ok(!existsSync(`${path}.kz9.schema.json`), c.file);
    }

    const back = spawnSync(bin, ['rehydrate', table], { encoding: 'utf8' });
    assert.equal(back.status, 0, back.stdout + back.stderr);
    assert.match(back.stdout, /== rehydrated 1 data file\(s\) ==/);
    const original = join(dir, 'plain.parquet');
    const restored = join(table, 'plain.parquet');
    assert.deepEqual(schemaOf(restored), schemaOf(original));
    const want = await parquetReadObjects({ file: arrayBuffer(original), compressors });
    const got = await parquetReadObjects({ file: arrayBuffer(restored), compressors });
    assert.equal(got.length, n);
    assert.deepEqual(got, want);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
