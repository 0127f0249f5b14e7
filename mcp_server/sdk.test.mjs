// The MCP tool server driven by the reference MCP client (the SDK's Client
// over StdioClientTransport), first against the real kz9 of the build tree,
// then as a copy in a temporary root whose kz9 is a stub script.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync,
         rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';
import { scaled } from '../core/testing/time_limits.mjs';

const BUILD = dirname(process.env.KZ9_BIN_DIR);
const SERVER = join(BUILD, 'mcp_server', 'kz9_mcp');
const KZ9 = join(BUILD, 'bin', 'kz9');

const DESCRIPTIONS = {
  kz9_compress:
    'Compress a file to KZ-9 (verified lossless). `domain`: auto | columnar | json | log | ssh |\n' +
    '    vcf | osm | jsondoc | dicom. Set queryable=True to use the qcolumnar codec (queryable in place,\n' +
    '    still byte-exact). Returns the codec chosen, output path, sizes, ratio, and the lossless check.',
  kz9_info:
    "Inspect a KZ-9 archive: format, codec, whether it's queryable, schema (rows/columns/types/\n" +
    '    row-groups), and integrity-trailer status. Use this before querying.',
  kz9_query:
    'Run a SQL-ish query over a queryable (qcolumnar) KZ-9 archive, reading only the blocks the\n' +
    '    query touches (zone-map pushdown). Example sql:\n' +
    '      SELECT c0,c1 WHERE c0 BETWEEN 100 AND 200 AND c1 >= 42000\n' +
    '    Columns are c0,c1,... (or names if the file has a header). Returns the matching rows.',
  kz9_verify_integrity:
    "Verify a KZ-9 archive's embedded SHA-256 integrity trailer: decompress, recompute the digest,\n" +
    '    and confirm the data is byte-for-byte unchanged. Use this to prove an archive is untampered.',
};

const SCHEMAS = {
  kz9_compress: '{"type":"object","properties":{"input_path":{"type":"string"},' +
    '"output_path":{"type":"string","default":""},"domain":{"type":"string","default":"auto"},' +
    '"queryable":{"type":"boolean","default":false}},"required":["input_path"]}',
  kz9_info: '{"type":"object","properties":{"kz9_path":{"type":"string"}},"required":["kz9_path"]}',
  kz9_query: '{"type":"object","properties":{"kz9_path":{"type":"string"},"sql":{"type":"string"}},' +
    '"required":["kz9_path","sql"]}',
  kz9_verify_integrity: '{"type":"object","properties":{"kz9_path":{"type":"string"}},"required":["kz9_path"]}',
};

async function connect(command, { cwd, args = [], env = {} }) {
  const transport = new StdioClientTransport({ command, args, cwd, env, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'kz9-test', version: '1.0.0' });
  // Every request waits on its answer; the client's own limit only guards
  // against a hang, so it is long and scaled for a busy machine.
  const request = client.request.bind(client);
  client.request = (req, schema, options = {}) => request(req, schema, { timeout: scaled(300000), ...options });
  await client.connect(transport, { timeout: scaled(300000) });
  return { client, stderr: () => stderr };
}

const text = (r) => { assert.equal(r.content.length, 1); assert.equal(r.content[0].type, 'text'); return r.content[0].text; };

// A delimited table shaped like a metrics export.
function table(rows) {
  let s = 'ts,sensor,value\n';
  for (let i = 0; i < rows; i++) s += `${1700000000 + i * 15},s${i % 7},${(i * 37) % 1000}\n`;
  return s;
}

// What a tool result would be for this kz9 run, combined as the server does.
function combined(args) {
  const r = spawnSync(KZ9, args, { cwd: BUILD, encoding: 'utf8' });
  let s = r.stdout;
  if (r.stderr.trim() !== '') s += '\n' + r.stderr;
  s = s.trim();
  return s === '' ? `(exit ${r.status}, no output)` : s;
}

// A process is alive while it runs: a zombie (ended, not yet reaped by
// whoever adopted it) is gone.
const pidAlive = (pid) => {
  assert.ok(Number.isInteger(pid) && pid > 0, `not a process id: ${pid}`);
  try { process.kill(pid, 0); } catch { return false; }
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch { return false; }
};
async function gone(pid) {
  const until = Date.now() + scaled(30000);
  while (pidAlive(pid) && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
  return !pidAlive(pid);
}

// The pid the stub's background child wrote, once the stub has published
// it whole (it writes a temporary file and renames it): waits for that
// event, with a scaled limit only as a guard against a hang.
async function grandchild(root) {
  const path = join(root, 'grandchild');
  const until = Date.now() + scaled(60000);
  while (!existsSync(path)) {
    assert.ok(Date.now() < until, 'the stub never started its background child');
    await new Promise((r) => setTimeout(r, 50));
  }
  return Number(readFileSync(path, 'utf8'));
}

describe('against the real kz9', () => {
  let dir, outside, session, client;
  before(async () => {
    dir = realpathSync(mkdtempSync(join(tmpdir(), 'kz9-mcp-')));
    outside = realpathSync(mkdtempSync(join(tmpdir(), 'kz9-mcp-outside-')));
    writeFileSync(join(dir, 'metrics.csv'), table(5000));
    execFileSync(KZ9, ['compress', 'auto', 'metrics.csv', 'metrics.kz9'], { cwd: dir, stdio: 'ignore' });
    writeFileSync(join(outside, 'secret.txt'), 'not for the client\n');
    symlinkSync(join(outside, 'secret.txt'), join(dir, 'escape.txt'));
    session = await connect(SERVER, { cwd: dir });
    client = session.client;
  });
  after(async () => {
    await client.close();
    rmSync(dir, { recursive: true, force: true });
    rmSync(outside, { recursive: true, force: true });
  });

  test('the handshake names the server kz9 and offers tools', () => {
    assert.equal(client.getServerVersion().name, 'kz9');
    assert.ok(client.getServerCapabilities().tools);
  });

  test('listTools gives the four tools in order with their exact descriptions and schemas', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['kz9_compress', 'kz9_info', 'kz9_query', 'kz9_verify_integrity']);
    for (const t of tools) {
      assert.equal(t.description, DESCRIPTIONS[t.name], t.name);
      assert.equal(JSON.stringify(t.inputSchema), SCHEMAS[t.name], t.name);
    }
  });

  test('info and integrity of a real archive are what kz9 prints', async () => {
    const path = join(dir, 'metrics.kz9');
    const info = await client.callTool({ name: 'kz9_info', arguments: { kz9_path: 'metrics.kz9' } });
    assert.equal(info.isError, false);
    assert.equal(text(info), combined(['info', '--', path]));
    const ok = await client.callTool({ name: 'kz9_verify_integrity', arguments: { kz9_path: path } });
    assert.match(text(ok), /: integrity OK {2}\(sha256 [0-9a-f]+…, byte-for-byte\)$/);
  });

  test('a copy with one flipped bit fails its integrity check as a failed call with kz9\'s words', async () => {
    const bytes = readFileSync(join(dir, 'metrics.kz9'));
    bytes[Math.floor(bytes.length / 2)] ^= 0x10;
    writeFileSync(join(dir, 'flipped.kz9'), bytes);
    const r = await client.callTool({ name: 'kz9_verify_integrity', arguments: { kz9_path: 'flipped.kz9' } });
    assert.equal(r.isError, true);
    assert.match(text(r), /flipped\.kz9: INTEGRITY (MISMATCH|FAIL)/);
  });

  test('compress with the defaults writes beside the input and adds the size line', async () => {
    writeFileSync(join(dir, 'day.2.csv'), table(3000));
    const r = await client.callTool({ name: 'kz9_compress', arguments: { input_path: 'day.2.csv' } });
    const out = join(dir, 'day.2.kz9');
    const size = statSync(out).size;
    assert.ok(size > 0);
    assert.ok(text(r).endsWith(`\noutput: ${out} (${size.toLocaleString('en-US')} bytes)`), text(r));
    execFileSync(KZ9, ['decompress', out, join(dir, 'day.2.back')], { stdio: 'ignore' });
    assert.deepEqual(readFileSync(join(dir, 'day.2.back')), readFileSync(join(dir, 'day.2.csv')));
  });

  test('compress with queryable uses the queryable table codec whatever the domain', async () => {
    const r = await client.callTool({
      name: 'kz9_compress',
      arguments: { input_path: 'metrics.csv', output_path: 'q.kz9', domain: 'json', queryable: true },
    });
    assert.match(text(r), /\noutput: .*\/q\.kz9 \([\d,]+ bytes\)$/);
    const info = text(await client.callTool({ name: 'kz9_info', arguments: { kz9_path: 'q.kz9' } }));
    assert.match(info, /qcolumnar/);
    const sql = 'SELECT c0,c2 WHERE c2 BETWEEN 100 AND 110';
    const q = await client.callTool({ name: 'kz9_query', arguments: { kz9_path: 'q.kz9', sql } });
    assert.equal(q.isError, false);
    assert.equal(text(q), combined(['sql', '--', join(dir, 'q.kz9'), sql]));
  });

  test('compress with queryable keeps a table queryable where the raw fallback would be smaller', async () => {
    // Forty rows of noise: their column encoding costs more than it saves.
    let x = 7;
    const rnd = () => (x = (x * 1103515245 + 12345) % 2147483648);
    const rows = [];
    for (let i = 0; i < 40; i++) rows.push([rnd().toString(16) + rnd().toString(36), rnd() % 1000]);
    writeFileSync(join(dir, 'noise.csv'), rows.map((r) => r.join(',')).join('\n') + '\n');
    const r = await client.callTool({
      name: 'kz9_compress', arguments: { input_path: 'noise.csv', output_path: 'noise.kz9', queryable: true },
    });
    assert.equal(r.isError, false);
    assert.match(text(r), /\noutput: .*\/noise\.kz9 \([\d,]+ bytes\)$/);
    const info = text(await client.callTool({ name: 'kz9_info', arguments: { kz9_path: 'noise.kz9' } }));
    assert.match(info, /qcolumnar/);
    const sql = 'SELECT c0,c1 WHERE c1 BETWEEN 100 AND 500';
    const q = await client.callTool({ name: 'kz9_query', arguments: { kz9_path: 'noise.kz9', sql } });
    const got = text(q).split('\n').filter((l) => l !== '' && !l.startsWith('#'));
    const want = rows.filter(([, v]) => v >= 100 && v <= 500).map((row) => row.join(','));
    assert.ok(want.length > 0);
    assert.deepEqual(got, want);
  });

  test('a domain kz9 does not know comes back as its usage error, with no output written', async () => {
    const r = await client.callTool({ name: 'kz9_compress', arguments: { input_path: 'metrics.csv', output_path: 'bad.kz9', domain: 'nosuch' } });
    assert.equal(r.isError, true);
    assert.match(text(r), /invalid choice: 'nosuch'/);
    assert.doesNotMatch(text(r), /\noutput: /);
    assert.equal(existsSync(join(dir, 'bad.kz9')), false);
  });

  test('a domain that looks like an option is still only a domain', async () => {
    const r = await client.callTool({ name: 'kz9_compress', arguments: { input_path: 'metrics.csv', output_path: 'h.kz9', domain: '--help' } });
    assert.match(text(r), /invalid choice: '--help'/);
  });

  test('missing files, directories and what is no archive are failed calls', async () => {
    const cases = [
      ['kz9_info', { kz9_path: 'missing.kz9' }, 'error: file not found: missing.kz9'],
      ['kz9_verify_integrity', { kz9_path: '.' }, 'error: file not found: .'],
      ['kz9_query', { kz9_path: 'none.kz9', sql: 'SELECT c0' }, 'error: file not found: none.kz9'],
      ['kz9_compress', { input_path: 'none.csv' }, 'error: input not found: none.csv'],
      ['kz9_info', { kz9_path: 'metrics.kz9\0/x' }, 'error: file not found: metrics.kz9\0/x'],
      ['kz9_compress', { input_path: 'metrics.csv\0' }, 'error: input not found: metrics.csv\0'],
    ];
    for (const [name, args, want] of cases) {
      const r = await client.callTool({ name, arguments: args });
      assert.equal(text(r), want, name);
      assert.equal(r.isError, true, name);
    }
    // A file that is no archive: kz9's own answer, as a failed call.
    for (const name of ['kz9_info', 'kz9_verify_integrity']) {
      const r = await client.callTool({ name, arguments: { kz9_path: 'metrics.csv' } });
      assert.equal(r.isError, true, name);
      assert.equal(text(r), combined([name === 'kz9_info' ? 'info' : 'integrity', '--', join(dir, 'metrics.csv')]), name);
    }
    const q = await client.callTool({ name: 'kz9_query', arguments: { kz9_path: 'metrics.csv', sql: 'SELECT c0' } });
    assert.equal(q.isError, true);
  });

  test('paths outside the allowed roots are refused, also through a link', async () => {
    const secret = join(outside, 'secret.txt');
    const cases = [
      ['kz9_info', { kz9_path: secret }, secret],
      ['kz9_info', { kz9_path: '../' + outside.split('/').pop() + '/secret.txt' }, null],
      ['kz9_verify_integrity', { kz9_path: 'escape.txt' }, 'escape.txt'],
      ['kz9_compress', { input_path: 'escape.txt', output_path: 'e.kz9' }, 'escape.txt'],
      ['kz9_compress', { input_path: 'metrics.csv', output_path: join(outside, 'm.kz9') }, join(outside, 'm.kz9')],
      ['kz9_info', { kz9_path: join(outside, 'missing.kz9') }, join(outside, 'missing.kz9')],
    ];
    for (const [name, args, shown] of cases) {
      const r = await client.callTool({ name, arguments: args });
      const given = shown ?? args.kz9_path;
      assert.equal(text(r), `error: path outside the allowed roots: ${given}`, name);
      assert.equal(r.isError, true, name);  // a refusal, never an answer
    }
    assert.equal(existsSync(join(outside, 'm.kz9')), false);
  });

  test('compress never replaces its input or a file that is not a KZ-9 archive', async () => {
    writeFileSync(join(dir, 'notes.txt'), 'keep me\n');
    const cases = [
      [{ input_path: 'metrics.csv', output_path: 'notes.txt' }, 'error: refusing to replace a file that is not a KZ-9 archive: notes.txt'],
      [{ input_path: 'metrics.kz9' }, 'error: the default output path is the input itself: metrics.kz9 (give output_path)'],
      [{ input_path: 'metrics.csv', output_path: './metrics.csv' }, 'error: the output would replace the input: ./metrics.csv'],
    ];
    for (const [args, want] of cases) {
      const r = await client.callTool({ name: 'kz9_compress', arguments: args });
      assert.equal(text(r), want);
      assert.equal(r.isError, true, want);
    }
    assert.equal(readFileSync(join(dir, 'notes.txt'), 'utf8'), 'keep me\n');
    assert.equal(readFileSync(join(dir, 'metrics.csv'), 'utf8'), table(5000));
  });

  test('the default output never replaces an archive already there; a named one does', async () => {
    // x.csv and x.log share the default name x.kz9.
    writeFileSync(join(dir, 'x.csv'), table(400));
    let log = '';
    for (let i = 0; i < 300; i++) log += `2024-01-01T00:00:${String(i % 60).padStart(2, '0')} host app[${i}]: request ${i} done\n`;
    writeFileSync(join(dir, 'x.log'), log);
    const first = await client.callTool({ name: 'kz9_compress', arguments: { input_path: 'x.csv' } });
    assert.equal(first.isError, false, text(first));
    const archive = readFileSync(join(dir, 'x.kz9'));
    const second = await client.callTool({ name: 'kz9_compress', arguments: { input_path: 'x.log' } });
    assert.equal(second.isError, true);
    assert.equal(text(second), 'error: x.kz9 already exists (the default output of x.log); give output_path: ' +
      "that file's name to replace it, or another name");
    assert.deepEqual(readFileSync(join(dir, 'x.kz9')), archive);
    execFileSync(KZ9, ['decompress', join(dir, 'x.kz9'), join(dir, 'x.back')], { stdio: 'ignore' });
    assert.deepEqual(readFileSync(join(dir, 'x.back')), readFileSync(join(dir, 'x.csv')));
    // Named, the same path is replaced: the caller asked for it.
    const named = await client.callTool({ name: 'kz9_compress', arguments: { input_path: 'x.log', output_path: 'x.kz9' } });
    assert.equal(named.isError, false, text(named));
    execFileSync(KZ9, ['decompress', join(dir, 'x.kz9'), join(dir, 'x.back')], { stdio: 'ignore' });
    assert.deepEqual(readFileSync(join(dir, 'x.back')), readFileSync(join(dir, 'x.log')));
  });

  test('an unknown tool and arguments of the wrong type are protocol errors', async () => {
    for (const [name, args] of [['kz9_nothing', {}], ['kz9_info', { kz9_path: 3 }], ['kz9_compress', { input_path: 'a', queryable: 'yes' }], ['kz9_query', { kz9_path: 'a' }]]) {
      await assert.rejects(client.callTool({ name, arguments: args }),
        (e) => e instanceof McpError && e.code === ErrorCode.InvalidParams, name);
    }
  });

  test('nothing but the protocol reached standard output, nothing reached standard error', () => {
    assert.equal(session.stderr(), '');
  });
});

// The stub kz9 acts by the name of the file it is given ($4: after the
// subcommand, "--" and, for compress, the codec, the input is $4; for the
// archive tools the archive is $3).
const STUB = `#!/bin/sh
printf '%s\\n' "$PWD" "$@" > "$PWD/last_args"
if [ "$1" = compress ]; then f=$4; out=$5; else f=$3; fi
case "$(basename "$f")" in
  exit3*) exit 3 ;;
  quiet*) exit 0 ;;
  stderr*) printf 'out line\\n'; printf '  \\n  err text  \\n\\n' >&2; exit 1 ;;
  stdin*) printf 'stdin bytes: %s\\n' "$(wc -c | tr -d ' ')" ;;
  big*) head -c 17000000 /dev/zero | tr '\\0' a ;;
  bytes*) printf 'ok \\377\\n' ;;
  write*) head -c 1000 /dev/zero > "$out"; echo wrote ;;
  sleep300*) sleep 300 & echo $! > "$PWD/grandchild.tmp"; mv "$PWD/grandchild.tmp" "$PWD/grandchild"; sleep 300 ;;
  sleep*) sleep "$(basename "$f" .kz9 | tr -cd 0-9)"; echo slept ;;
esac
`;

describe('a copy of the server in a root with a stub kz9', () => {
  let root, work;
  before(() => {
    root = realpathSync(mkdtempSync(join(tmpdir(), 'kz9-mcp-root-')));
    mkdirSync(join(root, 'mcp_server'));
    copyFileSync(SERVER, join(root, 'mcp_server', 'kz9_mcp'));
    chmodSync(join(root, 'mcp_server', 'kz9_mcp'), 0o755);
    writeFileSync(join(root, 'kz9'), STUB);
    chmodSync(join(root, 'kz9'), 0o755);
    work = join(root, 'work');
    mkdirSync(work);
    for (const f of ['exit3.kz9', 'quiet.kz9', 'stderr.kz9', 'stdin.kz9', 'write.csv', 'sleep300.kz9', 'in.csv', 'big.kz9', 'bytes.kz9']) {
      writeFileSync(join(work, f), 'x\n');
    }
  });
  after(() => rmSync(root, { recursive: true, force: true }));

  const server = () => join(root, 'mcp_server', 'kz9_mcp');
  const lastArgs = () => readFileSync(join(root, 'last_args'), 'utf8').split('\n').slice(0, -1);

  test('the child runs in the root with "--" and absolute paths, and its output is combined', async () => {
    const { client } = await connect(server(), { cwd: work });
    try {
      const call = (name, args) => client.callTool({ name, arguments: args }).then(text);
      const failed = (name, args) => client.callTool({ name, arguments: args }).then((r) => r.isError);
      assert.equal(await call('kz9_info', { kz9_path: 'exit3.kz9' }), '(exit 3, no output)');
      assert.deepEqual(lastArgs(), [root, 'info', '--', join(work, 'exit3.kz9')]);
      assert.equal(await call('kz9_info', { kz9_path: 'quiet.kz9' }), '(exit 0, no output)');
      assert.equal(await call('kz9_verify_integrity', { kz9_path: 'stderr.kz9' }), 'out line\n\n  \n  err text');
      assert.deepEqual(lastArgs(), [root, 'integrity', '--', join(work, 'stderr.kz9')]);
      await call('kz9_query', { kz9_path: 'quiet.kz9', sql: '-v; SELECT 1' });
      assert.deepEqual(lastArgs(), [root, 'sql', '--', join(work, 'quiet.kz9'), '-v; SELECT 1']);

      assert.equal(await call('kz9_compress', { input_path: 'in.csv' }), '(exit 0, no output)');
      assert.deepEqual(lastArgs(), [root, 'compress', '--', 'auto', join(work, 'in.csv'), join(work, 'in.kz9')]);
      await call('kz9_compress', { input_path: 'in.csv', domain: 'json', queryable: true });
      assert.deepEqual(lastArgs(), [root, 'compress', '--keep-queryable', '--', 'qcolumnar', join(work, 'in.csv'), join(work, 'in.kz9')]);
      await call('kz9_compress', { input_path: 'in.csv', domain: '-v' });
      assert.equal(lastArgs()[3], '-v');
      // Only the status tells a failed run: it ended with a status other than 0.
      assert.equal(await failed('kz9_info', { kz9_path: 'exit3.kz9' }), true);
      assert.equal(await failed('kz9_verify_integrity', { kz9_path: 'stderr.kz9' }), true);
      assert.equal(await failed('kz9_compress', { input_path: 'exit3.kz9', output_path: 'o3.kz9' }), true);
      assert.equal(await failed('kz9_info', { kz9_path: 'quiet.kz9' }), false);
    } finally {
      await client.close();
    }
  });

  test('output is read as UTF-8 with replacement and cut with a note to fit the client', async () => {
    const { client } = await connect(server(), { cwd: work });
    try {
      const call = (f) => client.callTool({ name: 'kz9_info', arguments: { kz9_path: f } }).then(text);
      assert.equal(await call('bytes.kz9'), 'ok \ufffd');
      const big = await call('big.kz9');
      const note = '\n[output truncated: a tool result is limited to 8 MiB]';
      assert.ok(big.endsWith(note), big.slice(-80));
      assert.equal(big.length, 8 * 1024 * 1024 + note.length);
      assert.match(big.slice(0, 100), /^a+$/);
    } finally {
      await client.close();
    }
  });

  test('the size line follows only an output this call wrote with status 0', async () => {
    const { client } = await connect(server(), { cwd: work });
    try {
      const call = (args) => client.callTool({ name: 'kz9_compress', arguments: args }).then(text);
      assert.equal(await call({ input_path: 'write.csv' }), `wrote\noutput: ${join(work, 'write.kz9')} (1,000 bytes)`);
      // An archive already there, which the child leaves alone, gets no size line.
      writeFileSync(join(work, 'old.kz9'), Buffer.concat([Buffer.from('KZ9\x02'), Buffer.alloc(995)]));
      assert.equal(await call({ input_path: 'exit3.kz9', output_path: 'old.kz9' }), '(exit 3, no output)');
      assert.equal(await call({ input_path: 'quiet.kz9', output_path: 'old.kz9' }), '(exit 0, no output)');
    } finally {
      await client.close();
    }
  });

  test('the child reads an empty standard input and the session goes on', async () => {
    const { client } = await connect(server(), { cwd: work });
    try {
      const r = await client.callTool({ name: 'kz9_info', arguments: { kz9_path: 'stdin.kz9' } });
      assert.equal(text(r), 'stdin bytes: 0');
      await client.ping();
      assert.equal(text(await client.callTool({ name: 'kz9_info', arguments: { kz9_path: 'quiet.kz9' } })), '(exit 0, no output)');
    } finally {
      await client.close();
    }
  });

  test('the time-out fails the call and leaves nothing of the child group', async () => {
    // Long enough for the stub to start its background child on a busy machine.
    const limit = String(Math.ceil(scaled(1000) / 1000));
    const { client } = await connect(server(), { cwd: work, env: { KZ9_MCP_TIMEOUT: limit } });
    try {
      const r = await client.callTool({ name: 'kz9_info', arguments: { kz9_path: 'sleep300.kz9' } });
      assert.equal(r.isError, true);
      assert.equal(text(r), `error: kz9 did not finish within ${limit} seconds and was stopped`);
      const pid = await grandchild(root);
      assert.ok(await gone(pid), 'the background child of kz9 was stopped too');
    } finally {
      await client.close();
    }
  });

  test('a cancelled call stops the child group; ping is answered meanwhile; the session goes on', async () => {
    const { client } = await connect(server(), { cwd: work });
    try {
      rmSync(join(root, 'grandchild'), { force: true });
      const ac = new AbortController();
      const call = client.callTool({ name: 'kz9_info', arguments: { kz9_path: 'sleep300.kz9' } }, undefined, { signal: ac.signal });
      const pid = await grandchild(root);
      await client.ping();  // answered while the tool runs
      ac.abort('enough');
      await assert.rejects(call);
      assert.ok(await gone(pid), 'the cancel stopped the whole group');
      assert.equal(text(await client.callTool({ name: 'kz9_info', arguments: { kz9_path: 'quiet.kz9' } })), '(exit 0, no output)');
    } finally {
      await client.close();
    }
  });

  test('progress notifications keep a long call alive past the client time-out', async () => {
    const { client } = await connect(server(), { cwd: work });
    try {
      // The server reports progress every 2 s; the client gives up after a
      // quiet spell well above that (scaled for a busy machine), on a call
      // that lasts twice as long as the spell.
      const spell = scaled(4000);
      const sleeper = `sleep${Math.ceil((2 * spell) / 1000)}.kz9`;
      writeFileSync(join(work, sleeper), 'x\n');
      let ticks = 0;
      const r = await client.callTool({ name: 'kz9_info', arguments: { kz9_path: sleeper } }, undefined, {
        timeout: spell, resetTimeoutOnProgress: true, onprogress: () => { ticks++; },
      });
      assert.equal(text(r), 'slept');
      assert.ok(ticks >= 2, `progress came ${ticks} times`);
    } finally {
      await client.close();
    }
  });

  test('a kz9 that cannot be started fails the call', async () => {
    const bare = realpathSync(mkdtempSync(join(tmpdir(), 'kz9-mcp-bare-')));
    mkdirSync(join(bare, 'mcp_server'));
    copyFileSync(SERVER, join(bare, 'mcp_server', 'kz9_mcp'));
    chmodSync(join(bare, 'mcp_server', 'kz9_mcp'), 0o755);
    writeFileSync(join(bare, 'a.kz9'), 'x');
    const { client } = await connect(join(bare, 'mcp_server', 'kz9_mcp'), { cwd: bare });
    try {
      const r = await client.callTool({ name: 'kz9_info', arguments: { kz9_path: 'a.kz9' } });
      assert.equal(r.isError, true);
      assert.match(text(r), /^error: .*kz9/);
    } finally {
      await client.close();
      rmSync(bare, { recursive: true, force: true });
    }
  });
});
