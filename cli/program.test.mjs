// The kz9 program seen from JavaScript, as the browser and service tests
// will start it: the binary under KZ9_BIN_DIR, its output and exit status.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { join } from 'node:path';

const kz9 = join(process.env.KZ9_BIN_DIR, 'kz9');

test('kz9 --version prints the version line', () => {
  assert.match(execFileSync(kz9, ['--version'], { encoding: 'utf8' }), /^KZ-9 \d+\.\d+\.\d+\n$/);
});

test('an unknown subcommand is a usage error with status 2', () => {
  const r = spawnSync(kz9, ['nosuch'], { encoding: 'utf8' });
  assert.equal(r.status, 2);
  assert.equal(r.stdout, '');
  assert.match(r.stderr, /^usage: kz9 \[-h\] \[--version\] \{compress,/);
  assert.match(r.stderr, /\nkz9: error: argument cmd: invalid choice: 'nosuch' \(choose from 'compress', /);
});
