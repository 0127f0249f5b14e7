// The desktop page in a real browser: headless chromium against a running
// kz9_desktop (key mode), a file picked through the hidden picker with the
// page export ticked, the written page opened, the local and remote query
// tabs (the remote archive served with byte ranges by a small server
// here), the key surviving a reload, an error text holding markup shown as
// text, and a screenshot.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const BIN = process.env.KZ9_BIN_DIR;
const KEY = 'Br0wser-Key';
const INJECT = '<img src=x onerror=window.__pwned=1>';
let dir, out, server, base, browser, ranges, rangeUrl;

// Starts kz9_desktop on a port of its choosing; resolves with its URL.
function startDesktop() {
  return new Promise((resolve, reject) => {
    server = spawn(path.join(BIN, 'kz9_desktop'), ['--port', '0', '--no-browser', '--outdir', out, '--key', KEY],
                   { env: { ...process.env, TMPDIR: path.join(dir, 'tmp') }, stdio: ['ignore', 'pipe', 'inherit'] });
    let seen = '';
    server.stdout.on('data', d => {
      seen += d;
      const m = /KZ-9 Desktop at (http:\/\/127\.0\.0\.1:\d+)/.exec(seen);
      if (m) resolve(m[1]);
    });
    server.on('exit', code => reject(new Error('kz9_desktop ended with ' + code)));
  });
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kz9desk-browser-'));
  out = path.join(dir, 'out');
  fs.mkdirSync(path.join(dir, 'tmp'));
  const lines = ['id,city,price'];
  for (let i = 1; i <= 5000; i++) lines.push(`${i},${['Oslo', 'Rome', 'Lima'][i % 3]},${i % 100}`);
  fs.writeFileSync(path.join(dir, 'sales.csv'), lines.join('\n') + '\n');
  base = await startDesktop();
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
                                    args: ['--lang=en-US', '--no-sandbox'] });
});

after(async () => {
  if (browser) await browser.close();
  if (ranges) ranges.close();
  if (server) { server.removeAllListeners('exit'); server.kill('SIGINT'); }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function open() {
  const context = await browser.newContext({ locale: 'en-US' });
  const page = await context.newPage();
  await page.goto(base + '/');
  await page.locator('#mode').filter({ hasText: 'key' }).waitFor();
  return page;
}

async function typeKey(page) {
  await page.fill('#key', KEY);
  await page.press('#key', 'Enter');
}

test('a picked file is compressed and exported as a page that opens', async () => {
  const page = await open();
  await typeKey(page);
  await page.check('#exp');
  await page.setInputFiles('#pick', path.join(dir, 'sales.csv'));
  const area = page.locator('#cres');
  await area.locator('.ok').nth(1).waitFor({ timeout: 120000 });
  const [first, second] = [await area.locator('.ok').nth(0).innerText(), await area.locator('.ok').nth(1).innerText()];
  assert.match(first, /^✓ verified lossless — [\d,]+ → [\d,]+ B \([\d.]+x, codec qcolumnar, queryable\)\n/);
  assert.ok(first.endsWith(path.join(out, 'sales.csv.kz9')));
  assert.match(second, /^✓ brightfold database — [\d,]+ B self-contained \(archive [\d,]+ B \+ in-browser engine\)\n/);
  assert.match(second, /open it in any browser; nothing is uploaded$/);
  const written = path.join(out, 'sales.csv.brightfold.html');
  assert.ok(second.includes(written));
  assert.deepEqual(fs.readdirSync(path.join(dir, 'tmp')), []);

  // The page that was written opens offline and proves its archive.
  const offline = await browser.newPage();
  await offline.goto(pathToFileURL(written).href);
  await offline.locator('#ui').waitFor({ state: 'visible', timeout: 30000 });
  assert.match(await offline.locator('#chips').innerText(), /5,000 rows/);
  await offline.close();
});

test('a name outside ASCII is written decoded, and the page option takes the desktop\'s own archive', async () => {
  const name = 'données été.csv';
  const source = path.join(dir, name);
  fs.copyFileSync(path.join(dir, 'sales.csv'), source);
  const page = await open();
  await typeKey(page);
  await page.setInputFiles('#pick', source);
  const area = page.locator('#cres');
  await area.locator('.ok').first().waitFor({ timeout: 120000 });
  const archive = path.join(out, name + '.kz9');
  assert.ok((await area.locator('.ok').first().innerText()).endsWith(archive));
  assert.ok(fs.existsSync(archive), fs.readdirSync(out).join(', '));

  // That archive (the desktop's own profile) made into a page: it opens,
  // and its download decodes to the file first picked.
  await page.check('#exp');
  await page.setInputFiles('#pick', archive);
  await area.locator('.ok').nth(1).waitFor({ timeout: 120000 });
  const written = path.join(out, name + '.brightfold.html');
  assert.ok((await area.locator('.ok').nth(1).innerText()).includes(written));
  assert.deepEqual(fs.readdirSync(path.join(dir, 'tmp')), []);
  const context = await browser.newContext({ locale: 'en-US', acceptDownloads: true });
  const offline = await context.newPage();
  await offline.goto(pathToFileURL(written).href);
  await offline.locator('#ui').waitFor({ state: 'visible', timeout: 30000 });
  assert.match(await offline.locator('#chips').innerText(), /5,000 rows/);
  const download = offline.waitForEvent('download');
  await offline.click('#dl');
  const restored = path.join(dir, 'restored.csv');
  spawnSync(path.join(BIN, 'kz9'), ['decompress', await (await download).path(), restored]);
  assert.ok(fs.readFileSync(restored).equals(fs.readFileSync(source)));
  await context.close();
});

test('the local and remote query tabs', async () => {
  const archive = path.join(out, 'sales.csv.kz9');
  if (!fs.existsSync(archive)) {
    const r = await fetch(base + '/api/compress', { method: 'POST', headers: { 'X-KZ9-Key': KEY, 'X-Filename': 'sales.csv' },
                                                    body: fs.readFileSync(path.join(dir, 'sales.csv')) });
    assert.equal(r.status, 200);
  }
  const page = await open();
  await typeKey(page);
  await page.click('text=Query local');
  await page.fill('#lpath', archive);
  await page.click('#lopen');
  await page.locator('#lschema .ok').waitFor();
  assert.match(await page.locator('#lschema').innerText(), /"kind":"qcolumnar"/);
  await page.fill('#lcol', 'id');
  await page.fill('#lmin', '10');
  await page.fill('#lmax', '100');
  await page.click('#lrun');
  await page.locator('#lres .ok').waitFor();
  assert.match(await page.locator('#lres .ok').innerText(), /^✓ matched 91; skipped \d+\/\d+ row-groups; read [\d,]+ of [\d,]+ block bytes$/);
  assert.equal(await page.locator('#lres table tr').count(), 50);
  assert.equal(await page.locator('#lres table tr').first().locator('td').first().innerText(), '10');

  // The same archive behind a server that answers byte ranges.
  const bytes = fs.readFileSync(archive);
  ranges = http.createServer((req, res) => {
    const m = /bytes=(\d+)-(\d+)/.exec(req.headers.range || '');
    if (!m) { res.writeHead(200, { 'Content-Length': bytes.length }); return res.end(bytes); }
    const a = Number(m[1]), b = Math.min(Number(m[2]), bytes.length - 1);
    res.writeHead(206, { 'Content-Range': `bytes ${a}-${b}/${bytes.length}`, 'Content-Length': b - a + 1 });
    res.end(bytes.subarray(a, b + 1));
  });
  await new Promise(r => ranges.listen(0, '127.0.0.1', r));
  rangeUrl = `http://127.0.0.1:${ranges.address().port}/sales.kz9`;
  await page.click('text=Query remote');
  await page.fill('#rurl', rangeUrl);
  await page.click('#ropen');
  await page.locator('#rschema .ok').waitFor();
  assert.match(await page.locator('#rschema').innerText(), / — header fetched: \d+ B$/);
  await page.fill('#rcol', '0');
  await page.fill('#rmin', '4990');
  await page.fill('#rmax', '');
  await page.click('#rrun');
  await page.locator('#rres .ok').waitFor();
  assert.match(await page.locator('#rres .ok').innerText(),
               new RegExp(`^✓ matched 11; skipped \\d+/\\d+ row-groups; fetched [\\d,]+ B of ${bytes.length.toLocaleString('en-US')} B over \\d+ range-GETs$`));
  assert.equal(await page.locator('#rres table tr').count(), 11);
  // The local tab kept what it showed.
  assert.equal(await page.locator('#lres table tr').count(), 50);
});

test('the key survives a reload, and error texts are shown as text', async () => {
  const page = await open();
  await page.fill('#key', 'wrong');
  await page.press('#key', 'Enter');
  await page.click('text=Query local');
  await page.fill('#lpath', '/nowhere.kz9');
  await page.click('#lopen');
  await page.locator('#lschema .err').waitFor();
  assert.equal(await page.locator('#lschema .err').innerText(), 'missing or invalid KZ-9 key');

  await typeKey(page);
  await page.reload();
  await page.locator('#mode').filter({ hasText: 'key' }).waitFor();
  assert.equal(await page.inputValue('#key'), KEY);
  await page.click('text=Query local');
  await page.fill('#lpath', '/nowhere/' + INJECT + '.kz9');
  await page.click('#lopen');
  await page.locator('#lschema .err').waitFor();
  assert.equal(await page.locator('#lschema .err').innerText(), '/nowhere/' + INJECT + '.kz9');
  assert.equal(await page.locator('#lschema img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // The key lives for the tab only.
  assert.equal(await page.evaluate(() => localStorage.getItem('k')), null);

  const shot = path.join(dir, 'desktop.png');
  await page.screenshot({ path: shot, fullPage: true });
  assert.ok(fs.statSync(shot).size > 1000);
});
