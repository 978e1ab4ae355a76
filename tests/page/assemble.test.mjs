// The page assembler: what it writes from a template and its parts, and how it refuses a broken tree. Each case
// runs a copy of scripts/assemble-page.sh in a small tree of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { REPO_ROOT } from './harness.mjs';

function tree(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mireo-assemble-'));
  fs.mkdirSync(path.join(dir, 'scripts'));
  fs.copyFileSync(path.join(REPO_ROOT, 'scripts/assemble-page.sh'), path.join(dir, 'scripts/assemble-page.sh'));
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, 'page', name)), { recursive: true });
    fs.writeFileSync(path.join(dir, 'page', name), text);
  }
  return dir;
}

function assemble(dir, out) {
  return spawnSync('bash', [path.join(dir, 'scripts/assemble-page.sh'), ...(out === undefined ? [] : [out])],
    { encoding: 'utf8' });
}

test('parts replace their include lines in order; every other line stays as written', (t) => {
  const dir = tree({
    'template.html': '<style>\n@include style/a.css\n</style>\n<script>\n@include script/one.js\n\n@include script/two.js\n</script>\n',
    'style/a.css': 'a { color: red; }\n',
    'script/one.js': 'const one = 1;\n',
    'script/two.js': '// two\nconst two = one + 1;\n',
  });
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const out = path.join(dir, 'out.html');
  const r = assemble(dir, out);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(fs.readFileSync(out, 'utf8'),
    '<style>\na { color: red; }\n</style>\n<script>\nconst one = 1;\n\n// two\nconst two = one + 1;\n</script>\n');
});

test('a broken tree is refused with a message naming the problem, and OUT is left as it was', (t) => {
  const cases = [
    ['a missing part', { 'template.html': '@include script/gone.js\n' }, /template\.html:1: cannot read page\/script\/gone\.js/],
    ['a path out of the page folder', { 'template.html': 'x\n@include ../secret\n' }, /template\.html:2: bad include path '\.\.\/secret'/],
    ['an absolute path', { 'template.html': '@include /etc/passwd\n' }, /bad include path '\/etc\/passwd'/],
    ['a part whose last line has no end', { 'template.html': '@include a.js\n', 'a.js': 'const a = 1;' },
      /page\/a\.js: the last line has no line end/],
    ['no template', { 'other.html': '' }, /cannot read .*template\.html/],
  ];
  for (const [name, files, message] of cases) {
    const dir = tree(files);
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const out = path.join(dir, 'out.html');
    fs.writeFileSync(out, 'before');
    const r = assemble(dir, out);
    assert.equal(r.status, 1, name + ': exit status');
    assert.match(r.stderr, message, name);
    assert.equal(fs.readFileSync(out, 'utf8'), 'before', name + ': OUT untouched');
    assert.deepEqual(fs.readdirSync(dir).filter((f) => f.startsWith('.assemble-page')), [], name + ': no temporary file left');
  }
  const r = assemble(REPO_ROOT);
  assert.equal(r.status, 2);
  assert.match(r.stderr, /usage: .* OUT/);
});
