#!/usr/bin/env node
// The map of the page's modules in docs/architecture.md, drawn from the sources: each module with its size, what
// it is (its opening comment), the state it owns (what it exports that changes) and the modules it imports, bottom
// layer first, and the same imports as a graph.
// Usage: node scripts/page-map.mjs          prints the map
//        node scripts/page-map.mjs --write  puts it into docs/architecture.md, between its two markers
//        node scripts/page-map.mjs --check  fails when docs/architecture.md holds another map (lint-page runs it)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const scriptDir = path.join(root, 'page/script');
const docPath = path.join(root, 'docs/architecture.md');
const START = '<!-- page-map: drawn by scripts/page-map.mjs, do not edit by hand -->';
const END = '<!-- page-map end -->';

function readModules() {
  const modules = new Map();
  for (const file of fs.readdirSync(scriptDir).filter((f) => f.endsWith('.js')).sort()) {
    const text = fs.readFileSync(path.join(scriptDir, file), 'utf8');
    const imports = [...text.matchAll(/^\s*(?:import|export)\b[^'";]*?\bfrom\s*'\.\/([^']+)'|^\s*import\s*'\.\/([^']+)'/gm)]
      .map((m) => m[1] || m[2]);
    // The opening comment's first sentence.
    const opening = (text.match(/^(?:\/\/.*\n)+/) || [''])[0].replace(/^\/\/ ?/gm, '').replace(/\s+/g, ' ').trim();
    const about = (opening.match(/^.*?\.(?=\s|$)/) || [opening])[0];
    const state = [...text.matchAll(/^export (?:let (\w+)|const (\w+) = (?:\[|loadConfig\())/gm)].map((m) => m[1] || m[2]);
    modules.set(file, { file, lines: text.split('\n').length - 1, imports: [...new Set(imports)], about, state });
  }
  return modules;
}

/* Each module's layer: 0 for a module that imports none of the others, else one above the highest it imports. */
function layers(modules) {
  const layer = new Map();
  const visit = (file, seen = new Set()) => {
    if (layer.has(file)) return layer.get(file);
    if (seen.has(file)) throw new Error('import cycle through ' + file);
    seen.add(file);
    const deps = modules.get(file).imports.filter((f) => modules.has(f));
    const l = deps.length === 0 ? 0 : 1 + Math.max(...deps.map((d) => visit(d, seen)));
    layer.set(file, l);
    return l;
  };
  for (const file of modules.keys()) visit(file);
  return layer;
}

function draw() {
  const modules = readModules();
  const layer = layers(modules);
  const ordered = [...modules.values()].sort((a, b) => layer.get(a.file) - layer.get(b.file) || a.file.localeCompare(b.file));
  const id = (file) => file.replace(/\.js$/, '').replace(/-/g, '_');
  const out = [START, ''];
  out.push(`${modules.size} modules in \`page/script/\`, ${[...modules.values()].reduce((n, m) => n + m.lines, 0)} lines; ` +
    `\`main.js\` is the entry. Layer 0 imports no other module; every other module imports only from layers below ` +
    `its own, so the imports have no cycle.`, '');
  out.push('| layer | module | lines | owns (changed only here) | imports | what it is |', '| --- | --- | --- | --- | --- | --- |');
  for (const m of ordered) {
    const owns = m.state.map((s) => '`' + s + '`').join(', ');
    const imports = m.imports.map((f) => f.replace(/\.js$/, '')).join(', ');
    out.push(`| ${layer.get(m.file)} | \`${m.file}\` | ${m.lines} | ${owns} | ${imports} | ${m.about.replace(/\|/g, '\\|')} |`);
  }
  out.push('', '```mermaid', 'flowchart BT');
  for (const m of ordered) for (const dep of m.imports) out.push(`  ${id(m.file)} --> ${id(dep)}`);
  out.push('```', '', END);
  return out.join('\n');
}

const map = draw();
const mode = process.argv[2] || '';
if (mode === '') {
  console.log(map);
} else {
  const doc = fs.readFileSync(docPath, 'utf8');
  const a = doc.indexOf(START);
  const b = doc.indexOf(END);
  if (a === -1 || b === -1 || b < a) {
    console.error(`page-map: docs/architecture.md has no place for the map (the lines "${START}" and "${END}")`);
    process.exit(1);
  }
  const current = doc.slice(a, b + END.length);
  if (mode === '--check') {
    if (current !== map) {
      console.error('page-map: the map of the page\'s modules in docs/architecture.md is out of date: run node scripts/page-map.mjs --write');
      process.exit(1);
    }
  } else if (mode === '--write') {
    if (current !== map) fs.writeFileSync(docPath, doc.slice(0, a) + map + doc.slice(b + END.length));
  } else {
    console.error('usage: node scripts/page-map.mjs [--write | --check]');
    process.exit(2);
  }
}
