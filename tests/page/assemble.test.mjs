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

/* The document a tree assembles to; the assembler must succeed. The tree goes when the test ends. */
function assembled(t, dir) {
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const out = path.join(dir, 'out.html');
  const r = assemble(dir, out);
  assert.equal(r.status, 0, r.stderr);
  return fs.readFileSync(out, 'utf8');
}

/* The assembler must refuse the tree with MESSAGE, leave OUT as it was and no temporary file behind. */
function expectRefused(t, name, dir, message) {
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const out = path.join(dir, 'out.html');
  fs.writeFileSync(out, 'before');
  const r = assemble(dir, out);
  assert.equal(r.status, 1, name + ': exit status');
  assert.match(r.stderr, message, name);
  assert.equal(fs.readFileSync(out, 'utf8'), 'before', name + ': OUT untouched');
  assert.deepEqual(fs.readdirSync(dir).filter((f) => f.startsWith('.assemble-page')), [], name + ': no temporary file left');
}

test('parts replace their include lines in order; every other line stays as written', (t) => {
  const html = assembled(t, tree({
    'template.html': '<style>\n@include style/a.css\n</style>\n<script>\n@include script/one.js\n\n@include script/two.js\n</script>\n',
    'style/a.css': 'a { color: red; }\n',
    'script/one.js': 'const one = 1;\n',
    'script/two.js': '// two\nconst two = one + 1;\n',
  }));
  assert.equal(html,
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
    expectRefused(t, name, dir, message);
  }
  const r = assemble(REPO_ROOT);
  assert.equal(r.status, 2);
  assert.match(r.stderr, /usage: .* OUT/);
});

/* A tree that can bundle: the project's own esbuild, reached through a node_modules link. */
function bundlingTree(files) {
  const dir = tree(files);
  fs.symlinkSync(path.join(REPO_ROOT, 'node_modules'), path.join(dir, 'node_modules'));
  return dir;
}

test('the bundle line becomes one strict script holding the entry module and what it imports, once each', (t) => {
  const html = assembled(t, bundlingTree({
    'template.html': '<script>\n@bundle script/main.js\n</script>\n',
    'script/main.js': "import { twice } from './twice.js';\nimport { base } from './base.js';\ndocument.title = String(twice(base));\n",
    'script/twice.js': "import { base } from './base.js';\nexport const twice = (n) => 2 * n + base - base;\n",
    'script/base.js': "export const base = 21;\nexport const closing = '</script>';\n",
  }));
  const scripts = [...html.matchAll(/<script>\n([\s\S]*?)<\/script>/g)];
  assert.equal(scripts.length, 1, 'one script element, and nothing in it closes it early');
  const code = scripts[0][1];
  assert.match(code, /^'use strict';\n\(\(\) => \{/);
  assert.doesNotMatch(code, /\bimport\b|\bexport\b/, 'no module syntax is left');
  assert.equal(code.match(/var base = 21/g).length, 1, 'a module imported twice is there once');
  const page = { title: '' };
  new Function('document', code)(page);
  assert.equal(page.title, '42');
});

test('a bundle that cannot be made is refused, and OUT is left as it was', (t) => {
  const cases = [
    ['a syntax error', bundlingTree, { 'script/main.js': 'export const = 1;\n' }, /page\/script\/main\.js could not be bundled/],
    ['an import of a missing module', bundlingTree, { 'script/main.js': "import { x } from './gone.js';\nx();\n" },
      /could not be bundled/],
    ['no esbuild installed', tree, { 'script/main.js': 'export const a = 1;\n' }, /esbuild is missing: run npm ci/],
    ['a path out of the page folder', bundlingTree, {}, /bad bundle path '\.\.\/main\.js'/, '@bundle ../main.js\n'],
  ];
  for (const [name, make, files, message, template = '<script>\n@bundle script/main.js\n</script>\n'] of cases) {
    const dir = make({ 'template.html': template, ...files });
    expectRefused(t, name, dir, message);
  }
});
