// node wasm_bench.mjs WASM_DIR ARCHIVE [ROUNDS]: the same walk as
// page_block_bench through kz9_block.js and kz9_block.wasm, as the page
// makes it (decode_text twice per block: size, then bytes).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';

const [wasmDir, archive, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText || 5);
const KZ9Module = createRequire(import.meta.url)(resolve(wasmDir, 'kz9_block.js'));
const m = await KZ9Module({ wasmBinary: readFileSync(join(wasmDir, 'kz9_block.wasm')) });
m.FS.writeFile('/in.kz9', readFileSync(archive));
const h = m.ccall('kz9q_open', 'number', ['string'], ['/in.kz9']);
if (!h) throw new Error('the decoder does not open ' + archive);
const call = (name, ...args) => m.ccall(name, 'number', args.map(() => 'number'), args);
let best = Infinity;
let bytes = 0;
for (let r = 0; r < rounds; r++) {
  bytes = 0;
  const t0 = process.hrtime.bigint();
  for (let g = 0; g < call('kz9q_nrowgroups', h); g++) {
    const n = call('kz9q_rows_in_group', h, g);
    const offs = m._malloc(4 * (n + 1));
    const need = m._malloc(4);
    for (let c = 0; c < call('kz9q_ncols', h); c++) {
      let got = call('kz9q_decode_text', h, g, c, offs, n + 1, 0, 0, need);
      if (got === -2) {
        const size = m.getValue(need, 'i32');
        const text = m._malloc(size + 1);
        got = call('kz9q_decode_text', h, g, c, offs, n + 1, text, size, need);
        bytes += size;
        m._free(text);
      }
      if (got < 0) throw new Error(`block (${g}, ${c}) fails`);
    }
    m._free(offs);
    m._free(need);
  }
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  best = Math.min(best, s);
}
console.log(JSON.stringify({ bytes, seconds: best, mb_per_s: Math.round(bytes / best / 1e5) / 10 }));
