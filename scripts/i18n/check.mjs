#!/usr/bin/env node
// The check of the catalogs, run with the tests: it fails when a text in the sources is not in the template
// (po/mireo.pot, drawn by update-catalogs.mjs) or the template holds one the sources no longer have, and when a
// shipped language lacks a text (untranslated, fuzzy, or missing), has a placeholder the English text does not
// (or drops one it has), breaks the manual page's escapes, or has a plural rule the page does not know.
// Usage: node scripts/i18n/check.mjs
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { pluralRuleName, textKey } from '../../page/script/text-key.js';
import { NAME_FIELD } from './page-catalogs.mjs';
import { headerOf, pluralFormsOf, readPo } from './po-file.mjs';
import { buildTemplate, MAN_CONTEXT, poDir, potPath, shippedLanguages } from './sources.mjs';

const FORMS = { 'one-other': 2, 'zero-one-other': 2, none: 1 };

function nameOf(e) {
  return (e.context ? `[${e.context}] ` : '') + JSON.stringify(e.id);
}

function idOf(e) {
  return e.context + '\u0004' + e.id;
}

export function placeholders(text) {
  return new Set([...String(text).matchAll(/\{(\w+)\}/g)].map((m) => m[1]));
}

// roff's escapes in a manual page's text: \- \fB \fR \(em \& and the like.
function roffEscapes(text) {
  return [...String(text).matchAll(/\\(\(..|f.|.)/g)].map((m) => m[0]).sort().join(' ');
}

function sameSet(a, b) {
  return a.size === b.size && [...a].every((x) => b.has(x));
}

/* What is wrong between the template as the sources make it and the one in po/ (texts named), as lines. */
export function templateProblems(current, committed) {
  const now = new Map(current.filter((e) => e.id).map((e) => [idOf(e), e]));
  const kept = new Map(committed.filter((e) => e.id).map((e) => [idOf(e), e]));
  const problems = [];
  for (const [id, e] of now) {
    if (!kept.has(id)) problems.push(`${e.refs[0] || 'sources'}: ${nameOf(e)} is not in po/mireo.pot`);
    else if (kept.get(id).plural !== e.plural) problems.push(`${e.refs[0]}: ${nameOf(e)} changed its plural form`);
  }
  for (const [id, e] of kept) {
    if (!now.has(id)) problems.push(`po/mireo.pot: ${nameOf(e)} is no longer in the sources`);
  }
  const keys = new Map();
  for (const e of now.values()) {
    const key = textKey(e.id, e.context);
    if (keys.has(key)) problems.push(`${nameOf(e)} and ${nameOf(keys.get(key))} share the key ${key}`);
    keys.set(key, e);
  }
  return problems;
}

/* What is wrong with the catalog of `lang` (its file's text) against the template's entries, as lines. */
export function languageProblems(lang, text, template) {
  const where = `po/${lang}.po`;
  let entries;
  try {
    entries = readPo(text, where);
  } catch (err) {
    return [err.message];
  }
  const problems = [];
  const header = headerOf(entries);
  const forms = pluralFormsOf(header['Plural-Forms']);
  const rule = pluralRuleName(forms.expression);
  if (!rule) problems.push(`${where}: the page has no plural rule for "${header['Plural-Forms'] || ''}"`);
  else if (forms.count !== FORMS[rule]) problems.push(`${where}: nplurals=${forms.count} does not fit plural=${forms.expression}`);
  if (!header[NAME_FIELD]) problems.push(`${where}: the header has no ${NAME_FIELD} (the language's own name)`);
  const byId = new Map(entries.filter((e) => e.id).map((e) => [idOf(e), e]));
  for (const source of template.filter((e) => e.id)) {
    const e = byId.get(idOf(source));
    const at = `${where}:${e ? e.line : 0}: ${nameOf(source)}`;
    if (!e) {
      problems.push(`${where}: ${nameOf(source)} is missing (run scripts/i18n/update-catalogs.mjs)`);
      continue;
    }
    if (e.flags.includes('fuzzy')) problems.push(`${at} is fuzzy: check the translation, then drop the flag`);
    const wanted = source.plural === null ? 1 : FORMS[rule] || forms.count;
    const strings = e.strings.slice(0, Math.max(wanted, e.strings.length));
    if (strings.length < wanted || strings.some((s) => !s)) {
      problems.push(`${at} is not translated`);
      continue;
    }
    const english = source.plural === null
      ? placeholders(source.id)
      : new Set([...placeholders(source.id), ...placeholders(source.plural)]);
    const given = new Set();
    for (const s of strings) {
      for (const name of placeholders(s)) {
        given.add(name);
        if (!english.has(name)) problems.push(`${at} has a placeholder {${name}} the English text does not`);
      }
    }
    // A plural form may leave the number out ("one message"); no other placeholder may go.
    for (const name of english) {
      if (!given.has(name) && !(source.plural !== null && name === 'n')) {
        problems.push(`${at} leaves out the placeholder {${name}}`);
      }
    }
    if (source.context === MAN_CONTEXT && strings.some((s) => roffEscapes(s) !== roffEscapes(source.id) || s.includes('\n'))) {
      problems.push(`${at} must keep the manual page's escapes (${roffEscapes(source.id) || 'none'}) on one line`);
    }
  }
  const inTemplate = new Set(template.map(idOf));
  for (const e of entries) {
    if (e.id && !inTemplate.has(idOf(e))) problems.push(`${where}:${e.line}: ${nameOf(e)} is not in the template (run update-catalogs.mjs)`);
  }
  return problems;
}

function main() {
  const problems = [];
  const template = readPo(fs.readFileSync(potPath, 'utf8'), 'po/mireo.pot');
  problems.push(...templateProblems(readPo(buildTemplate(), 'sources'), template));
  // Languages named on the command line are checked alone (a translator's own); by default, every shipped one.
  const asked = process.argv.slice(2);
  for (const lang of asked.length ? asked : shippedLanguages()) {
    const file = path.join(poDir, lang + '.po');
    if (!fs.existsSync(file)) {
      problems.push(`po/LINGUAS names ${lang}, but po/${lang}.po is missing`);
      continue;
    }
    problems.push(...languageProblems(lang, fs.readFileSync(file, 'utf8'), template));
    try {
      execFileSync('msgfmt', ['--check', '-o', '/dev/null', file], { stdio: ['ignore', 'ignore', 'pipe'] });
    } catch (err) {
      problems.push(`po/${lang}.po: msgfmt --check: ${String(err.stderr).trim()}`);
    }
  }
  for (const p of problems) console.error('catalogs: ' + p);
  if (problems.length) {
    console.error(`catalogs: ${problems.length} problem(s)`);
    process.exit(1);
  }
  console.log(`catalogs: the template matches the sources; ${(asked.length ? asked : shippedLanguages()).length} ` +
    'languages translated whole');
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) main();
