#!/usr/bin/env node
// Lints the page's sources: every script module with ESLint (module mode, the import-cycle rule, the module size
// limit), the map of the modules in docs/architecture.md against them, and each style file the template includes
// with stylelint. Problems are reported at their own file and
// line. Exit status 1 when anything is found.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';
import stylelint from 'stylelint';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const template = fs.readFileSync(path.join(root, 'page/template.html'), 'utf8');
const styles = [...template.matchAll(/^@include (style\/\S+)$/gm)].map((m) => m[1]);

let problems = 0;
const eslint = new ESLint({ cwd: root });
const results = await eslint.lintFiles(['page/script/**/*.js']);
for (const result of results) {
  for (const m of result.messages) {
    console.log(`${path.relative(root, result.filePath)}:${m.line}:${m.column} ${m.message} (${m.ruleId || 'parse'})`);
    problems++;
  }
}

// The map of the modules in docs/architecture.md must match their imports.
const map = spawnSync(process.execPath, [path.join(root, 'scripts/page-map.mjs'), '--check'], { encoding: 'utf8' });
if (map.status !== 0) {
  console.log(map.stderr.trim() || 'page-map: the check failed');
  problems++;
}

const styleResult = await stylelint.lint({ files: styles.map((p) => path.join(root, 'page', p)), cwd: root });
for (const r of styleResult.results) {
  for (const w of r.warnings) {
    console.log(`${path.relative(root, r.source)}:${w.line}:${w.column} ${w.text}`);
    problems++;
  }
}

console.log(problems ? `lint-page: ${problems} problem(s) in ${results.length} script and ${styles.length} style files`
  : `lint-page: ${results.length} script and ${styles.length} style files clean`);
process.exit(problems ? 1 : 0);
