// The page's lint rule for import cycles, on small trees of modules: a cycle is reported at each import that
// starts one, with the way round; imports that only meet again lower down are no cycle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Linter } from 'eslint';
import importCycles from '../../scripts/lint/import-cycles.mjs';

function lintTree(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mireo-cycles-'));
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  const linter = new Linter({ cwd: dir });
  const config = [{
    files: ['**/*.js'],
    plugins: { imports: importCycles },
    languageOptions: { ecmaVersion: 2022, sourceType: 'module' },
    rules: { 'imports/no-cycle': 'error' },
  }];
  const problems = {};
  for (const name of Object.keys(files)) {
    const filename = path.join(dir, name);
    problems[name] = linter.verify(files[name], config, { filename })
      .map((m) => `${m.line}: ${m.message}`);
  }
  fs.rmSync(dir, { recursive: true, force: true });
  return problems;
}

test('an import that leads back to its own module is reported there, with the way round', () => {
  const problems = lintTree({
    'a.js': "import { b } from './b.js';\nexport const a = () => b;\n",
    'b.js': "import { c } from './c.js';\nexport const b = c;\n",
    'c.js': "export { a } from './a.js';\nexport const c = 1;\n",
    'd.js': "import { a } from './a.js';\nexport const d = a;\n",
  });
  assert.deepEqual(problems, {
    'a.js': ['1: Import cycle: a.js -> b.js -> c.js -> a.js.'],
    'b.js': ['1: Import cycle: b.js -> c.js -> a.js -> b.js.'],
    'c.js': ['1: Import cycle: c.js -> a.js -> b.js -> c.js.'],
    'd.js': [],
  });
});

test('two ways down to the same module, a module importing itself, and an import that is not relative', () => {
  const problems = lintTree({
    'top.js': "import { l } from './left.js';\nimport { r } from './right.js';\nimport 'node:fs';\nexport const t = l + r;\n",
    'left.js': "import { base } from './base.js';\nexport const l = base;\n",
    'right.js': "import { base } from './base.js';\nexport const r = base;\n",
    'base.js': 'export const base = 1;\n',
    'self.js': "import { s as again } from './self.js';\nexport const s = 1;\nexport const t = again;\n",
  });
  assert.deepEqual(problems, {
    'top.js': [], 'left.js': [], 'right.js': [], 'base.js': [],
    'self.js': ['1: Import cycle: self.js -> self.js.'],
  });
});
