// The searchable page in a real browser: headless chromium opens a page
// built by kz9_page from file://, with every network request aborted and
// counted, and searches, filters, sorts, pages and downloads as a person
// would.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const BIN = process.env.KZ9_BIN_DIR;
const INJECT = '</script><img src=x onerror=window.__pwned=1>';
const ROWS = 40000;  // three row groups
let dir, browser, csvLines, pageFile;
let outside = 0;  // requests that left the page

function cityOf(i) { return ['FOOD hall', 'Apple', 'banana', 'Bakery'][i % 4]; }

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kz9page-browser-'));
  csvLines = ['id,city,price,' + INJECT];
  for (let i = 1; i <= ROWS; i++) csvLines.push(`${i},${cityOf(i)},${((i * 37) % 1000) / 10},note ${i}`);
  fs.writeFileSync(path.join(dir, 'sales.csv'), csvLines.join('\n') + '\n');
  pageFile = path.join(dir, 'sales.html');
  execFileSync(path.join(BIN, 'kz9_page'), [path.join(dir, 'sales.csv'), pageFile]);
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
                                    args: ['--lang=en-US', '--no-sandbox'] });
});

after(async () => {
  if (browser) await browser.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function open(file) {
  const context = await browser.newContext({ locale: 'en-US', acceptDownloads: true });
  await context.route('**/*', route => {
    const url = route.request().url();
    if (url.startsWith('file:') || url.startsWith('data:') || url.startsWith('blob:')) return route.continue();
    outside++;
    return route.abort();
  });
  const page = await context.newPage();
  page.on('request', r => { if (!/^(file|data|blob):/.test(r.url())) outside++; });
  await page.goto(pathToFileURL(file).href);
  return page;
}

const text = (page, id) => page.locator('#' + id).innerText();

async function filter(page, col, op, a, b = '', nocase = false) {
  await page.click('#clear');
  if (!(await page.locator('#filters').getAttribute('class')).includes('open')) await page.click('#ftoggle');
  const row = page.locator('#conds .cond').first();
  await row.locator('select').nth(0).selectOption(String(col));
  if (b !== '') {  // typed while "between" shows it; it stays when the operator changes
    await row.locator('select').nth(1).selectOption('between');
    await row.locator('input[type=text]').nth(1).fill(b);
  }
  await row.locator('select').nth(1).selectOption(op);
  await row.locator('input[type=text]').nth(0).fill(a);
  if (nocase) await row.locator('input[type=checkbox]').check();
  await page.click('#go');
}

// The leading count of the page's summary line ("1,234 rows matched ...").
async function matchedCount(page) {
  const m = /^([\d,]+) rows? matched/.exec(await text(page, 'count'));
  assert.ok(m, await text(page, 'count'));
  return Number(m[1].replace(/,/g, ''));
}

test('the page opens offline, lists, searches, filters, sorts, pages and downloads', async () => {
  const page = await open(pageFile);
  await page.locator('#ui').waitFor({ state: 'visible', timeout: 30000 });
  const chips = await text(page, 'chips');
  assert.match(chips, /40,000 rows/);
  assert.match(chips, /4 columns/);
  assert.match(chips, /✓ verified lossless/);

  // The first listing: every row matched, the first 5000 collected.
  assert.equal(await text(page, 'count'), '40,000 rows matched (showing first 5,000) · scanned 3/3 blocks, 0 skipped');
  assert.equal(await text(page, 'pageinfo'), '1–50 of 5,000');
  assert.equal(await page.locator('#tbody tr.rrow').count(), 50);

  // A column name that holds mark-up is shown as text.
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('#thead img').count(), 0);
  assert.match(await page.locator('#thead th').nth(3).innerText(), /<\/script><img src=x onerror=window.__pwned=1>/);

  // Full-text search: trimmed, case-insensitive, text columns only.
  await page.fill('#q', '  Foo ');
  await page.press('#q', 'Enter');
  assert.equal(await text(page, 'count'), '10,000 rows matched (showing first 5,000) · scanned 3/3 blocks, 0 skipped');
  await page.fill('#q', '37');  // only in integer and decimal columns, and in notes
  await page.click('#go');
  const notes = csvLines.slice(1).filter(l => l.split(',')[3].includes('37')).length;
  assert.match(await text(page, 'count'), new RegExp('^' + notes.toLocaleString('en-US') + ' rows matched'));

  // Integer filters use the zone maps; a non-numeric operand stops the search.
  await filter(page, 0, 'between', '', '100');
  assert.equal(await text(page, 'count'), '100 rows matched · scanned 1/3 blocks, 2 skipped');
  const csvDownload = page.waitForEvent('download');
  await page.click('#csv');
  const csvPath = await (await csvDownload).path();
  const expected = ['id,city,price,' + INJECT].concat(csvLines.slice(1, 101));
  assert.equal(fs.readFileSync(csvPath, 'utf8'), expected.map(l => {
    const f = l.split(',');
    return f.map(x => (/[",\n]/.test(x) ? '"' + x.replace(/"/g, '""') + '"' : x)).join(',');
  }).join('\n'));
  await filter(page, 0, 'ge', '0x10');
  assert.equal(await text(page, 'count'), (ROWS - 15).toLocaleString('en-US') + ' rows matched (showing first 5,000) · scanned 3/3 blocks, 0 skipped');
  await filter(page, 0, 'ge', '5', 'abc');
  assert.equal(await text(page, 'count'), 'A number filter has a non-numeric value.');

  // Decimal and text conditions.
  await filter(page, 2, 'eq', '3.70');
  const price37 = csvLines.slice(1).filter(l => l.split(',')[2] === '3.7').length;
  assert.match(await text(page, 'count'), new RegExp('^' + price37 + ' rows matched'));
  await filter(page, 1, 'starts', 'B');
  assert.match(await text(page, 'count'), /^10,000 rows matched/);

  // Sorting (text by code units: "Bakery" before "banana") and paging.
  await page.click('#clear');
  await page.locator('#thead th').nth(1).click();
  assert.equal(await page.locator('#tbody tr.rrow').first().locator('td').nth(1).innerText(), 'Apple');
  await page.locator('#thead th').nth(1).click();
  assert.equal(await page.locator('#tbody tr.rrow').first().locator('td').nth(1).innerText(), 'banana');
  await page.click('#next');
  assert.equal(await text(page, 'pageinfo'), '51–100 of 5,000');
  await page.click('#prev');
  assert.equal(await page.locator('#prev').isDisabled(), true);

  // A row's details open under it.
  await page.locator('#tbody tr.rrow').first().click();
  assert.equal(await page.locator('#tbody tr.rdetail').first().isVisible(), true);

  // Nothing found.
  await page.fill('#q', 'no such text anywhere');
  await page.click('#go');
  assert.equal(await text(page, 'pageinfo'), '0');
  assert.equal(await page.locator('#empty').isVisible(), true);
  assert.equal(await page.locator('#next').isDisabled(), true);

  // The archive download is the embedded archive, byte for byte, and it
  // decodes to the whole file, its header line included.
  const kz9Download = page.waitForEvent('download');
  await page.click('#dl');
  const dl = await kz9Download;
  assert.equal(dl.suggestedFilename(), 'sales.csv.kz9');
  const restored = path.join(dir, 'restored.csv');
  execFileSync(path.join(BIN, 'kz9'), ['decompress', await dl.path(), restored]);
  assert.ok(fs.readFileSync(restored).equals(fs.readFileSync(path.join(dir, 'sales.csv'))));
  const html = fs.readFileSync(pageFile, 'utf8');
  const digest = createHash('sha256').update(fs.readFileSync(await dl.path())).digest('hex');
  assert.ok(html.includes(`const DATA_SHA256 = "${digest}";`));

  await page.click('#clear');
  await page.screenshot({ path: path.join(BIN, '..', 'page_screenshot.png'), fullPage: true });
  assert.equal(outside, 0);
  await page.context().close();
});

test('a page whose archive was altered shows the error chip and no search', async () => {
  const html = fs.readFileSync(pageFile, 'utf8');
  const at = html.indexOf('const DATA = b64("') + 'const DATA = b64("'.length + 400;
  const flipped = html[at] === 'A' ? 'B' : 'A';
  const bad = path.join(dir, 'tampered.html');
  fs.writeFileSync(bad, html.slice(0, at) + flipped + html.slice(at + 1));
  const page = await open(bad);
  await page.locator('#chips .chip.err').waitFor({ timeout: 30000 });
  assert.match(await text(page, 'chips'), /does not match its checksum/);
  assert.equal(await page.locator('#ui').isVisible(), false);
  assert.equal(outside, 0);
  await page.context().close();
});

// Downloads a page's archive and decodes it with kz9; the decoded bytes.
async function downloadDecoded(page, name) {
  const download = page.waitForEvent('download');
  await page.click('#dl');
  const dl = await download;
  assert.equal(dl.suggestedFilename(), name);
  const out = path.join(dir, 'decoded-' + name);
  execFileSync(path.join(BIN, 'kz9'), ['decompress', await dl.path(), out], { stdio: 'ignore' });
  return fs.readFileSync(out);
}

test('JSON lines keep their first record, and a document page downloads the document itself', async () => {
  // JSON lines whose first line would split into "labels" at its commas.
  const records = [];
  for (let i = 0; i < 300; i++) records.push(JSON.stringify({ event: i === 0 ? 'first-of-all' : 'tick', n: i, ok: i % 2 === 0 }));
  const ndjson = path.join(dir, 'events.ndjson');
  fs.writeFileSync(ndjson, records.join('\n') + '\n');
  execFileSync(path.join(BIN, 'kz9_page'), [ndjson, path.join(dir, 'events.html')]);
  let page = await open(path.join(dir, 'events.html'));
  await page.locator('#ui').waitFor({ state: 'visible', timeout: 30000 });
  assert.match(await text(page, 'chips'), /\b300 rows/);
  await page.fill('#q', 'first-of-all');
  await page.click('#go');
  assert.match(await text(page, 'count'), /^1 rows? matched/);
  assert.ok((await downloadDecoded(page, 'events.ndjson.kz9')).equals(fs.readFileSync(ndjson)));
  await page.context().close();

  // A PDF: its pages are searched as text, and the download is the PDF.
  const pdf = path.join(dir, 'Report.pdf');
  execFileSync('/usr/bin/python3', ['-c', `
import sys
from reportlab.pdfgen import canvas
c = canvas.Canvas(sys.argv[1])
c.drawString(72, 700, "Quarterly figures"); c.showPage()
c.drawString(72, 700, "Second page"); c.showPage()
c.save()`, pdf]);
  execFileSync(path.join(BIN, 'kz9_page'), [pdf, path.join(dir, 'report.html')]);
  page = await open(path.join(dir, 'report.html'));
  await page.locator('#ui').waitFor({ state: 'visible', timeout: 30000 });
  assert.match(await text(page, 'chips'), /\b2 rows/);
  assert.match(await text(page, 'chips'), /✓ verified lossless/);
  assert.ok((await downloadDecoded(page, 'Report.pdf.kz9')).equals(fs.readFileSync(pdf)));
  assert.equal(outside, 0);
  await page.context().close();
});

test('an archive the page cannot open is refused with commands that make one it can', async () => {
  const csv = path.join(dir, 'sales.csv');
  const xz = path.join(dir, 'sales-xz.kz9');
  execFileSync(path.join(BIN, 'kz9'), ['compress', 'qcolumnar', csv, xz], { stdio: 'ignore' });
  const html = path.join(dir, 'from-xz.html');
  let message = '';
  try {
    execFileSync(path.join(BIN, 'kz9_page'), [xz, html], { stdio: 'pipe' });
  } catch (e) {
    message = e.stderr.toString();
  }
  const m = /make a zstd-profile copy and a page of it: (.*)$/m.exec(message);
  assert.ok(m, message);
  // The commands run as printed, with kz9 on the search path.
  execFileSync('sh', ['-c', m[1]], { cwd: dir, stdio: 'ignore', env: { ...process.env, PATH: BIN + ':' + process.env.PATH } });
  const page = await open(html);
  await page.locator('#ui').waitFor({ state: 'visible', timeout: 30000 });
  assert.match(await text(page, 'chips'), /40,000 rows/);
  assert.ok((await downloadDecoded(page, 'sales-xz.zstd.kz9')).equals(fs.readFileSync(csv)));
  await page.context().close();
});

// Writes `lines` as NAME.csv, builds its page and opens it once searchable.
async function pageOfLines(name, lines) {
  const csv = path.join(dir, name + '.csv');
  fs.writeFileSync(csv, lines.join('\n') + '\n');
  const html = path.join(dir, name + '.html');
  execFileSync(path.join(BIN, 'kz9_page'), [csv, html]);
  const page = await open(html);
  await page.locator('#ui').waitFor({ state: 'visible', timeout: 30000 });
  return { csv, page };
}

// Counts by python3's csv module over the original file: every case is
// [column, op, value, ignore case] of a filter, or ['search', term].
function bruteForce(file, cases) {
  const script = `
import csv, json, sys
rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))[1:]
text_cols = [i for i in range(len(rows[0])) if any(not c.lstrip('-').replace('.', '', 1).isdigit() for c in (r[i] for r in rows))]
out = []
for case in json.loads(sys.argv[2]):
    if case[0] == 'search':
        t = case[1].lower()
        out.append(sum(1 for r in rows if any(t in r[c].lower() for c in text_cols)))
        continue
    col, op, v, nocase = case
    def hit(cell):
        a, b = (cell.lower(), v.lower()) if nocase else (cell, v)
        return a == b if op == 'eq' else a.startswith(b) if op == 'starts' else b in a
    out.append(sum(1 for r in rows if hit(r[col])))
print(json.dumps(out))`;
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, file, JSON.stringify(cases)]).toString());
}

test('filters and search compare cells as the table reads them, quotes removed', async () => {
  // Quoted text cells, some with the delimiter or doubled quotes inside;
  // the color column quotes only some of its cells.
  const cuts = ['"Premium"', '"Very Good"', '"Ideal"', '"Good ""plus"", fine"', 'Fair'];
  const lines = ['carat,cut,color,price'];
  for (let i = 0; i < 3000; i++) {
    const color = 'DEFGH'[i % 5];
    lines.push(`${(0.2 + (i % 300) / 100).toFixed(2)},${cuts[(i * 7) % 5 === 0 ? 0 : i % 5]},${i % 3 ? color : '"' + color + '"'},${300 + i}`);
  }
  const { csv, page } = await pageOfLines('diamonds', lines);
  assert.match(await text(page, 'chips'), /3,000 rows/);
  assert.match(await text(page, 'chips'), /✓ verified lossless/);
  // Cells are shown without their quotes.
  assert.equal(await page.locator('#tbody tr.rrow').first().locator('td').nth(1).innerText(), 'Premium');

  const cases = [
    [1, 'eq', 'Premium', false],
    [1, 'eq', 'premium', true],
    [1, 'eq', 'Good "plus", fine', false],
    [1, 'contains', '"plus"', false],
    [1, 'starts', 'Very', false],
    [1, 'eq', '"Premium"', false],
    [2, 'eq', 'E', false],
    ['search', 'good "PLUS"'],
    ['search', 'ideal'],
  ];
  const want = bruteForce(csv, cases);
  assert.ok(want[0] > 0 && want[2] > 0 && want[6] > 0 && want[5] === 0, String(want));
  for (let k = 0; k < cases.length; k++) {
    const c = cases[k];
    if (c[0] === 'search') {
      await page.click('#clear');
      await page.fill('#q', c[1]);
      await page.click('#go');
    } else {
      await filter(page, c[0], c[1], c[2], '', c[3]);
    }
    assert.equal(await matchedCount(page), want[k], JSON.stringify(c));
  }
  assert.equal(outside, 0);
  await page.context().close();
});

test('a table with lines kept verbatim says how many lines the page leaves out', async () => {
  // Lines with an extra field are no rows of the table: the archive keeps
  // them verbatim, and the page cannot show them.
  const lines = ['id,name,score'];
  let ragged = 0;
  for (let i = 0; i < 2000; i++) {
    if (i % 700 === 5) { lines.push(`${i},extra,field,${i}`); ragged++; } else lines.push(`${i},n${i % 9},${i % 100}`);
  }
  const { csv, page } = await pageOfLines('ragged', lines);
  const chips = await text(page, 'chips');
  assert.doesNotMatch(chips, /✓ verified lossless/);
  assert.match(chips, new RegExp(`${(2000 - ragged).toLocaleString("en-US")} rows`));
  assert.match(chips, new RegExp(`archive verified lossless · ${ragged} lines of the file not shown or searched here`));
  // Beside every answer, also one that finds nothing: the word is only in
  // the lines left out, and the summary says they were not searched.
  const kept = ` · ${ragged} lines kept verbatim not searched`;
  assert.ok((await text(page, 'count')).endsWith(kept), await text(page, 'count'));
  await page.fill('#q', 'extra');
  await page.click('#go');
  assert.equal(await matchedCount(page), 0);
  assert.ok((await text(page, 'count')).endsWith(kept), await text(page, 'count'));
  await filter(page, 1, 'starts', 'n3');
  const brute = lines.slice(1).map(l => l.split(',')).filter(f => f.length === 3 && f[1].startsWith('n3')).length;
  assert.equal(await matchedCount(page), brute);
  assert.ok((await text(page, 'count')).endsWith(kept), await text(page, 'count'));
  assert.ok((await downloadDecoded(page, 'ragged.csv.kz9')).equals(fs.readFileSync(csv)));
  assert.equal(outside, 0);
  await page.context().close();
});
