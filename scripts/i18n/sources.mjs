// Where the interface's texts are written, and how each kind of source is read for the catalog's template: the
// page's modules and the host's C++ by xgettext (with the marking functions as keywords), the page's template,
// the manual page, and the desktop file and the catalogue entry (these two by xgettext's own rules). Shared by
// the template's update and by the check that the template is up to date.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { manTexts } from './man-page.mjs';
import { scriptTexts } from './script-texts.mjs';
import { templateTexts } from './template-texts.mjs';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const poDir = path.join(root, 'po');
export const potPath = path.join(poDir, 'mireo.pot');
export const DOMAIN = 'mireo';
export const PAGE_TEMPLATE = 'page/template.html';
export const MAN_PAGE = 'host/data/mireo.1';
export const DESKTOP_FILE = 'host/data/mireo.desktop';
export const METAINFO_FILE = 'host/data/com.semblanco.mireo.metainfo.xml';
// The manual page's texts carry this context: roff's escapes in them are kept as they are.
export const MAN_CONTEXT = 'manual page';

const CPP_KEYWORDS = ['tr:1', 'tr_n:1,2', 'N_:1'];

/* The project's files under `dir` ending in one of `exts`, relative to the root, sorted. */
function filesUnder(dir, exts) {
  const out = [];
  const walk = (rel) => {
    for (const entry of fs.readdirSync(path.join(root, rel), { withFileTypes: true })) {
      const child = path.posix.join(rel, entry.name);
      if (entry.isDirectory()) walk(child);
      else if (exts.some((ext) => entry.name.endsWith(ext))) out.push(child);
    }
  };
  walk(dir);
  return out.sort();
}

// The page's modules that mark texts: all but the one that defines the marking functions.
export function scriptSources() {
  return filesUnder('page/script', ['.js']).filter((f) => f !== 'page/script/i18n.js');
}

export function hostSources() {
  return filesUnder('host', ['.cpp', '.hpp']).filter((f) => !f.startsWith('host/embed/'));
}

function xgettext(args, files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mireo-pot-'));
  const out = path.join(dir, 'part.pot');
  try {
    execFileSync('xgettext', ['--from-code=UTF-8', '--no-wrap', '--sort-by-file', '--add-comments=TRANSLATORS:',
      '--force-po', '-o', out, ...args, ...files], { cwd: root, stdio: ['ignore', 'ignore', 'inherit'] });
    return fs.readFileSync(out, 'utf8');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function quote(text) {
  return '"' + text.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n').replace(/\t/g, '\\t') + '"';
}

/* Entries ({ context, id, refs }) as a catalog's text. */
export function entriesAsPot(entries) {
  return entries.map((e) => [
    '#: ' + e.refs.join(' '),
    ...(e.context ? ['msgctxt ' + quote(e.context)] : []),
    'msgid ' + quote(e.id),
    ...(e.plural ? ['msgid_plural ' + quote(e.plural), 'msgstr[0] ""', 'msgstr[1] ""'] : ['msgstr ""']),
    '',
  ].join('\n')).join('\n');
}

/* Entries with the same context and text as one, with the places of all (a text used twice is translated once). */
function mergedEntries(entries) {
  const byKey = new Map();
  for (const e of entries) {
    const key = e.context + '\u0004' + e.id;
    const seen = byKey.get(key);
    if (!seen) byKey.set(key, { ...e, refs: [...e.refs] });
    else if ((seen.plural || null) !== (e.plural || null)) {
      throw new Error(`${e.refs[0]}: "${e.id}" is marked with a plural other than at ${seen.refs[0]}`);
    } else seen.refs.push(...e.refs);
  }
  return [...byKey.values()];
}

/* The parts of the template, one catalog text each, in the order msgcat joins them. */
export function templateParts() {
  const parts = [];
  parts.push(POT_HEADER + entriesAsPot(mergedEntries(scriptSources().flatMap((file) =>
    scriptTexts(fs.readFileSync(path.join(root, file), 'utf8'), file).map((e) => ({ ...e, refs: [file + ':' + e.line] }))))));
  parts.push(POT_HEADER + entriesAsPot(templateTexts(fs.readFileSync(path.join(root, PAGE_TEMPLATE), 'utf8'))
    .map((e) => ({ ...e, refs: e.lines.map((n) => PAGE_TEMPLATE + ':' + n) }))));
  // A bare --keyword drops xgettext's own keywords: only the marking functions count.
  parts.push(xgettext(['-L', 'C++', '--keyword', ...CPP_KEYWORDS.map((k) => '--keyword=' + k)], hostSources()));
  parts.push(POT_HEADER + entriesAsPot(manTexts(fs.readFileSync(path.join(root, MAN_PAGE), 'utf8'))
    .map((e) => ({ context: MAN_CONTEXT, id: e.id, refs: [MAN_PAGE + ':' + e.line] }))));
  parts.push(xgettext(['-L', 'Desktop'], [DESKTOP_FILE]));
  parts.push(xgettext([], [METAINFO_FILE]));
  return parts;
}

const POT_HEADER = [
  'msgid ""',
  'msgstr ""',
  '"Content-Type: text/plain; charset=UTF-8\\n"',
  '"Content-Transfer-Encoding: 8bit\\n"',
  '',
  '',
].join('\n');

/* The whole template as it follows from the sources now: the parts joined, with a header of its own. */
export function buildTemplate() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mireo-pot-'));
  try {
    const files = templateParts().map((text, i) => {
      const file = path.join(dir, 'part' + i + '.pot');
      fs.writeFileSync(file, text);
      return file;
    });
    const joined = execFileSync('msgcat', ['--no-wrap', '--use-first', '-o', '-', ...files], { encoding: 'utf8' });
    // The header says what the catalogs are; no creation date, so the template changes only with its texts.
    const body = joined.replace(/^(?:#.*\n)*msgid ""\nmsgstr ""\n(?:".*"\n)*\n/, '');
    return [
      '# The texts of Mireo\'s interface, in English, as scripts/i18n/update-catalogs.mjs draws them from the sources.',
      '# Translations go into the language\'s own catalog (po/<language>.po), which that script keeps in line.',
      '#, fuzzy',
      'msgid ""',
      'msgstr ""',
      '"Project-Id-Version: mireo\\n"',
      '"Language: \\n"',
      '"MIME-Version: 1.0\\n"',
      '"Content-Type: text/plain; charset=UTF-8\\n"',
      '"Content-Transfer-Encoding: 8bit\\n"',
      '"Plural-Forms: nplurals=INTEGER; plural=EXPRESSION;\\n"',
      '',
      body.replace(/\n+$/, '\n'),
    ].join('\n');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

/* The shipped languages, as po/LINGUAS lists them (gettext's names: de, pt_BR, zh_CN). */
export function shippedLanguages(dir = poDir) {
  return fs.readFileSync(path.join(dir, 'LINGUAS'), 'utf8').split('\n')
    .map((l) => l.replace(/#.*/, '').trim()).filter(Boolean);
}
