#!/usr/bin/env node
// The page's catalogs, made from the shipped languages' catalogs at build time: for each language, the texts of the
// page (those the page's modules and template mark) translated and not fuzzy, each under its key (text-key.js),
// with the language's tag, its own name and its plural rule. The host serves the page with the one in force.
// Usage: node scripts/i18n/page-catalogs.mjs --json DIR     one <tag>.json each, for the tests and benchmarks
//        node scripts/i18n/page-catalogs.mjs --cpp FILE     a C++ source holding them compressed, for the host
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import zlib from 'node:zlib';

import { pluralRuleName, textKey } from '../../page/script/text-key.js';
import { headerOf, pluralFormsOf, readPo } from './po-file.mjs';
import { poDir, shippedLanguages } from './sources.mjs';

// The header field in which a catalog names its language in that language ("Deutsch").
export const NAME_FIELD = 'X-Mireo-Language-Name';

/* A gettext language name as a BCP 47 tag: pt_BR -> pt-BR. */
export function tagOf(lang) {
  return lang.replace('_', '-');
}

function isPageRef(ref) {
  return ref.startsWith('page/');
}

/* { tag, gettext, name, plural, texts } for the catalog of `lang` in `dir`. Throws for one the page cannot use. */
export function pageCatalog(lang, dir = poDir) {
  const file = path.join(dir, lang + '.po');
  const entries = readPo(fs.readFileSync(file, 'utf8'), path.relative(process.cwd(), file));
  const header = headerOf(entries);
  const plural = pluralRuleName(pluralFormsOf(header['Plural-Forms']).expression);
  if (!plural) throw new Error(`${file}: the page has no rule for Plural-Forms "${header['Plural-Forms']}"`);
  const name = header[NAME_FIELD];
  if (!name) throw new Error(`${file}: the header has no ${NAME_FIELD} (the language's own name)`);
  const texts = {};
  for (const e of entries) {
    if (!e.id || !e.refs.some(isPageRef) || e.flags.includes('fuzzy')) continue;
    const key = textKey(e.id, e.context);
    if (key in texts) throw new Error(`${file}: two texts share the key ${key}; change one of them a little`);
    if (e.plural !== null) {
      if (e.strings.every((s) => s)) texts[key] = e.strings;
    } else if (e.strings[0]) {
      texts[key] = e.strings[0];
    }
  }
  return { tag: tagOf(lang), gettext: lang, name, plural, texts };
}

/* The catalog as the page reads it. */
export function pageJson(catalog) {
  return JSON.stringify({ lang: catalog.tag, plural: catalog.plural, texts: catalog.texts });
}

function cppString(text) {
  return JSON.stringify(text);  // a JSON string of printable text is a valid C++ literal of the same UTF-8 bytes
}

function cppSource(catalogs) {
  const arrays = catalogs.map((c, i) => {
    const stored = zlib.brotliCompressSync(Buffer.from(pageJson(c)), {
      params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 },
    });
    const bytes = [...stored].map((b) => '0x' + b.toString(16).padStart(2, '0'));
    const lines = [];
    for (let at = 0; at < bytes.length; at += 16) lines.push('    ' + bytes.slice(at, at + 16).join(', ') + ',');
    return { c, i, size: Buffer.byteLength(pageJson(c)), body: lines.join('\n') };
  });
  return [
    '// Made by scripts/i18n/page-catalogs.mjs from the catalogs in po/; do not edit.',
    '#include "embedded_catalogs.hpp"',
    '',
    'namespace mireo::host {',
    '',
    'namespace {',
    '',
    ...arrays.map((a) => `const unsigned char catalog_${a.i}[] = {\n${a.body}\n};\n`),
    ...(arrays.length ? [
      'const EmbeddedCatalog catalogs[] = {',
      ...arrays.map((a) => `    {${cppString(a.c.tag)}, ${cppString(a.c.gettext)}, ${cppString(a.c.name)}, ` +
        `{catalog_${a.i}, sizeof catalog_${a.i}}, ${a.size}},`),
      '};',
    ] : []),
    '',
    '}  // namespace',
    '',
    'std::span<const EmbeddedCatalog> embedded_catalogs() {',
    arrays.length ? '    return catalogs;' : '    return {};',
    '}',
    '',
    '}  // namespace mireo::host',
    '',
  ].join('\n');
}

function main(args) {
  const [mode, out] = args;
  if (!['--json', '--cpp'].includes(mode) || !out) {
    console.error('usage: page-catalogs.mjs --json DIR | --cpp FILE');
    process.exit(2);
  }
  const catalogs = shippedLanguages().map((lang) => pageCatalog(lang));
  if (mode === '--json') {
    fs.mkdirSync(out, { recursive: true });
    for (const c of catalogs) fs.writeFileSync(path.join(out, c.tag + '.json'), pageJson(c));
  } else {
    const text = cppSource(catalogs);
    // Written only when it changes, so that the host is not rebuilt for nothing.
    if (!fs.existsSync(out) || fs.readFileSync(out, 'utf8') !== text) fs.writeFileSync(out, text);
  }
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) main(process.argv.slice(2));
