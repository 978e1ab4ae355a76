#!/usr/bin/env node
// The manual page in each shipped language, from its catalog: OUT/<language>/mireo.1 (gettext's language names,
// as the manual's folders are named). A text the catalog lacks stays English.
// Usage: node scripts/i18n/man-pages.mjs OUT
import fs from 'node:fs';
import path from 'node:path';

import { translatedManPage } from './man-page.mjs';
import { readPo } from './po-file.mjs';
import { MAN_CONTEXT, MAN_PAGE, poDir, root, shippedLanguages } from './sources.mjs';

const out = process.argv[2];
if (!out) {
  console.error('usage: man-pages.mjs OUT');
  process.exit(2);
}
const roff = fs.readFileSync(path.join(root, MAN_PAGE), 'utf8');
for (const lang of shippedLanguages()) {
  const translations = new Map(readPo(fs.readFileSync(path.join(poDir, lang + '.po'), 'utf8'), lang + '.po')
    .filter((e) => e.context === MAN_CONTEXT && e.strings[0] && !e.flags.includes('fuzzy'))
    .map((e) => [e.id, e.strings[0]]));
  const page = translatedManPage(roff, (id) => translations.get(id));
  fs.mkdirSync(path.join(out, lang), { recursive: true });
  const file = path.join(out, lang, 'mireo.1');
  if (!fs.existsSync(file) || fs.readFileSync(file, 'utf8') !== page) fs.writeFileSync(file, page);
}
