// An ESLint rule for the page's ES modules: an import that leads, through the imports of the modules it names, back
// to the module it is written in. Reported at that import, with the whole way round.
import fs from 'node:fs';
import path from 'node:path';

const IMPORT_FROM = /^\s*(?:import|export)\b[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]|^\s*import\s*['"]([^'"]+)['"]/gm;

// The relative modules each file imports, read once per lint run (files do not change under it).
const importsOf = new Map();
function relativeImports(file) {
  if (!importsOf.has(file)) {
    let text = '';
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch {
      // a missing module is the bundler's error to report, not a cycle
    }
    const found = [];
    for (const m of text.matchAll(IMPORT_FROM)) {
      const specifier = m[1] || m[2];
      if (specifier.startsWith('.')) found.push(path.resolve(path.dirname(file), specifier));
    }
    importsOf.set(file, found);
  }
  return importsOf.get(file);
}

/* The shortest way from `from` back to `to` through the imports, as a list of files, or null. */
function wayBack(from, to) {
  const cameFrom = new Map([[from, null]]);
  const queue = [from];
  while (queue.length > 0) {
    const file = queue.shift();
    if (file === to) {
      const way = [];
      for (let f = file; f !== null; f = cameFrom.get(f)) way.unshift(f);
      return way;
    }
    for (const next of relativeImports(file)) {
      if (!cameFrom.has(next)) {
        cameFrom.set(next, file);
        queue.push(next);
      }
    }
  }
  return null;
}

export default {
  rules: {
    'no-cycle': {
      meta: {
        type: 'problem',
        docs: { description: 'an import may not lead back to the module it is written in' },
        schema: [],
        messages: { cycle: 'Import cycle: {{way}}.' },
      },
      create(context) {
        const self = context.filename;
        const check = (node) => {
          if (!node.source || typeof node.source.value !== 'string' || !node.source.value.startsWith('.')) return;
          const target = path.resolve(path.dirname(self), node.source.value);
          const way = wayBack(target, self);
          if (!way) return;
          const names = [self, ...way].map((f) => path.basename(f));
          context.report({ node, messageId: 'cycle', data: { way: names.join(' -> ') } });
        };
        return { ImportDeclaration: check, ExportNamedDeclaration: check, ExportAllDeclaration: check };
      },
    },
  },
};
