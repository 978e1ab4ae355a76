#!/usr/bin/env node
// Draws the catalog's template (po/mireo.pot) from the sources anew, and brings each shipped language's catalog
// (po/<language>.po, as po/LINGUAS lists them) in line with it: new texts come in untranslated, changed ones
// marked fuzzy with what they said before, gone ones kept at the end as obsolete. A language in LINGUAS without a
// catalog gets a new one. Run it after changing a text, then translate what it left open.
// Usage: node scripts/i18n/update-catalogs.mjs
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { buildTemplate, poDir, potPath, shippedLanguages } from './sources.mjs';

fs.writeFileSync(potPath, buildTemplate());
for (const lang of shippedLanguages()) {
  const po = path.join(poDir, lang + '.po');
  if (!fs.existsSync(po)) {
    execFileSync('msginit', ['--no-translator', '--no-wrap', '-l', lang + '.UTF-8', '-i', potPath, '-o', po],
      { stdio: ['ignore', 'ignore', 'inherit'] });
  }
  execFileSync('msgmerge', ['--quiet', '--no-wrap', '--previous', '--update', '--backup=none', po, potPath],
    { stdio: ['ignore', 'ignore', 'inherit'] });
}
console.log(`update-catalogs: ${path.relative(process.cwd(), potPath)} and ${shippedLanguages().length} catalogs`);
