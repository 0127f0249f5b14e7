// CALLS kz9_info calls through the SDK client and CALLS direct kz9 runs on
// one archive (a generated metrics table, as a monitoring export looks);
// see run.sh.
import { spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, realpathSync } from 'node:fs';
import { tmpdir, cpus } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const BUILD = process.env.BUILD;
const CALLS = Number(process.env.CALLS ?? 100);
const KZ9 = join(BUILD, 'kz9');
const dir = realpathSync(mkdtempSync(join(tmpdir(), 'kz9-mcp-bench-')));
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

try {
  let csv = 'ts,host,cpu,mem\n';
  for (let i = 0; i < 200000; i++) csv += `${1700000000 + i * 10},h${i % 40},${(i * 7919) % 100},${(i * 104729) % 65536}\n`;
  writeFileSync(join(dir, 'metrics.csv'), csv);
  execFileSync(KZ9, ['compress', 'auto', 'metrics.csv', 'metrics.kz9'], { cwd: dir, stdio: 'ignore' });
  const archive = join(dir, 'metrics.kz9');

  const transport = new StdioClientTransport({ command: join(BUILD, 'mcp_server', 'kz9_mcp'), cwd: dir, stderr: 'inherit' });
  const client = new Client({ name: 'kz9-bench', version: '1' });
  await client.connect(transport);
  // Direct runs and server calls alternate, so that the load of the
  // (shared) machine weighs on both alike.
  const direct = [];
  const viaServer = [];
  let early = 0;
  for (let i = 0; i < CALLS; i++) {
    let t = performance.now();
    const d = spawnSync(KZ9, ['info', '--', archive], { cwd: BUILD });
    direct.push(performance.now() - t);
    if (d.status !== 0) throw new Error(`kz9 info failed: ${d.stderr}`);
    t = performance.now();
    const r = await client.callTool({ name: 'kz9_info', arguments: { kz9_path: archive } });
    viaServer.push(performance.now() - t);
    if (r.isError) throw new Error(r.content[0].text);
    if (i === Math.min(9, CALLS - 1)) early = rssKiB(transport.pid);
  }
  const late = rssKiB(transport.pid);
  // The protocol round trip alone: a call the server answers without a child.
  const bare = [];
  for (let i = 0; i < CALLS; i++) {
    const t = performance.now();
    await client.callTool({ name: 'kz9_info', arguments: { kz9_path: join(dir, 'missing.kz9') } });
    bare.push(performance.now() - t);
  }
  await client.close();

  const added = median(viaServer) - median(direct);
  console.log(`machine: ${cpus().length} CPUs, shared with other builds (figures are noisy)`);
  console.log(`kz9 info direct:       median ${median(direct).toFixed(2)} ms over ${CALLS} runs`);
  console.log(`kz9_info via kz9_mcp:  median ${median(viaServer).toFixed(2)} ms over ${CALLS} calls (SDK client, stdio)`);
  console.log(`added per call:        ${added.toFixed(2)} ms (aim: <= 5 ms), ratio ${(median(viaServer) / median(direct)).toFixed(3)}`);
  console.log(`call without a child:  median ${median(bare).toFixed(2)} ms (protocol and path checks alone)`);
  const grew = late - early;
  console.log(`server RSS:            ${early} KiB after 10 calls, ${late} KiB after ${CALLS} (${grew >= 0 ? '+' : ''}${grew} KiB)`);
  if (grew > 1024) {
    console.log('memory: GROWING');
    process.exitCode = 1;
  } else {
    console.log('memory: flat');
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
