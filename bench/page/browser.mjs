// Opens a built page in headless chromium and times the start (Base64,
// digest check, decoder start, first listing) and one full-text search
// that decodes every block; argv[2] is `zstd -d`'s time on the same CSV.
import { chromium } from 'playwright-core';
import { pathToFileURL } from 'node:url';

const zstdD = parseFloat(process.argv[2]);
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
const page = await (await browser.newContext({ locale: 'en-US' })).newPage();
await page.route('**/*', r => (/^(file|data|blob):/.test(r.request().url()) ? r.continue() : r.abort()));
const t0 = Date.now();
await page.goto(pathToFileURL(process.env.KZ9_PAGE).href);
await page.locator('#ui').waitFor({ state: 'visible', timeout: 600000 });
const open = (Date.now() - t0) / 1000;
await page.fill('#q', 'no-such-term-anywhere');
const t1 = Date.now();
await page.click('#go');
await page.waitForFunction(() => /^0 rows matched/.test(document.getElementById('count').textContent), null, { timeout: 600000 });
const search = (Date.now() - t1) / 1000;
console.log(`  chromium: open ${open.toFixed(2)} s; full-text search ${search.toFixed(2)} s; ` +
            `zstd -d ${zstdD.toFixed(2)} s; search / zstd -d = ${(search / zstdD).toFixed(2)}`);
await browser.close();
