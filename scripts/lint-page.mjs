#!/usr/bin/env node
// Lints the page's sources: the script files joined in the order page/template.html includes them (they share
// one scope in the served page, so a name is checked across sections), and each style file on its own.
// Problems are reported at their own file and line. Exit status 1 when anything is found.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';
import stylelint from 'stylelint';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const template = fs.readFileSync(path.join(root, 'page/template.html'), 'utf8');
const includes = [...template.matchAll(/^@include (\S+)$/gm)].map((m) => m[1]);
const scripts = includes.filter((p) => p.startsWith('script/'));
const styles = includes.filter((p) => p.startsWith('style/'));

// The template opens the script with 'use strict', so the joined text does too.
const parts = [{ file: 'page/template.html', text: "'use strict';\n" }];
for (const p of scripts) parts.push({ file: 'page/' + p, text: fs.readFileSync(path.join(root, 'page', p), 'utf8') });

const starts = [];  // first line of each part in the joined text, 1-based
let line = 1;
for (const part of parts) {
  starts.push(line);
  line += part.text.split('\n').length - 1;
}
function whereIs(joinedLine) {
  let i = starts.length - 1;
  while (i > 0 && starts[i] > joinedLine) i--;
  return { file: parts[i].file, line: joinedLine - starts[i] + 1 };
}

let problems = 0;
const eslint = new ESLint({ cwd: root });
const [result] = await eslint.lintText(parts.map((p) => p.text).join(''), { filePath: path.join(root, 'page/script/(joined).js') });
for (const m of result.messages) {
  const at = whereIs(m.line);
  console.log(`${at.file}:${at.line}:${m.column} ${m.message} (${m.ruleId || 'parse'})`);
  problems++;
}

const styleResult = await stylelint.lint({ files: styles.map((p) => path.join(root, 'page', p)), cwd: root });
for (const r of styleResult.results) {
  for (const w of r.warnings) {
    console.log(`${path.relative(root, r.source)}:${w.line}:${w.column} ${w.text}`);
    problems++;
  }
}

console.log(problems ? `lint-page: ${problems} problem(s) in ${scripts.length} script and ${styles.length} style files`
  : `lint-page: ${scripts.length} script and ${styles.length} style files clean`);
process.exit(problems ? 1 : 0);
