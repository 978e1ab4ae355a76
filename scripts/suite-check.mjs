// What one CTest run of a test group really did, said in one line and judged: how many of its tests passed,
// failed and were skipped (and why), and whether every test written in a GoogleTest executable of the group was
// run at all. A run can otherwise look green without running what it names: a test that no CTest test selects
// (a name missing from a hand-kept list, a renamed test) never runs, and a skip passes.
//
// Usage: node scripts/suite-check.mjs GROUP JUNIT_FILE SUMMARY_FILE [CTEST_ARGS...]
//   JUNIT_FILE    what `ctest --output-junit` wrote for the run
//   SUMMARY_FILE  gets one line for make test's phase table ("ok", "ok, 3 skipped", "SKIPPED: ...")
//   CTEST_ARGS    the arguments that chose the group's tests (-L, -LE, -R ...), to list them again with -N
// It fails (exit 1) when a test of the group failed or did not run, when a test an executable holds is selected
// by no CTest test, when a CTest test's filter selected no test of its executable, or, with CI=true, when a test labelled e2e or gateway was skipped (a skip there means the
// real host or the real gateway was not tested). A test labelled `watch` (the listener on the gateway's default
// address, which skips when another program holds it) may skip anywhere.
// Usage for the checks alone, without running ctest: see the functions exported below.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

/* Whether a test name matches a GoogleTest filter (`POS[:POS...][-NEG[:NEG...]]`, with `*` and `?`). */
export function gtestFilterMatches(filter, name) {
  const [positive, negative = ''] = filter.split(/-(.*)/s);
  const glob = (pattern) => new RegExp('^' + pattern.replace(/[.+^${}()|[\]\\]/g, '\\$&')
    .replace(/\*/g, '.*').replace(/\?/g, '.') + '$');
  const any = (patterns) => patterns.split(':').filter(Boolean).some((p) => glob(p).test(name));
  return (positive === '' ? true : any(positive)) && !any(negative);
}

/* The tests a GoogleTest executable lists (`--gtest_list_tests`), as Suite.Name. */
export function parseGtestList(text) {
  const names = [];
  let suite = '';
  for (const line of text.split('\n')) {
    if (!line.trim() || line.startsWith('Running main()')) continue;
    if (!line.startsWith(' ')) suite = line.trim().replace(/\.( *#.*)?$/, '');
    else names.push(suite + '.' + line.trim().replace(/ +#.*$/, ''));
  }
  return names.filter((n) => !/(^|\.)DISABLED_/.test(n));
}

/* The test cases of ctest's JUnit file: name -> { status: 'passed'|'failed'|'skipped', output }. */
export function parseJunit(xml) {
  const decode = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'").replace(/&amp;/g, '&');
  const cases = new Map();
  for (const m of xml.matchAll(/<testcase\b([^>]*?)(\/>|>([\s\S]*?)<\/testcase>)/g)) {
    const attrs = Object.fromEntries([...m[1].matchAll(/(\w+)="([^"]*)"/g)].map((a) => [a[1], decode(a[2])]));
    const body = m[3] || '';
    const out = /<system-out>([\s\S]*?)<\/system-out>/.exec(body);
    let status = 'passed';
    if (/<skipped\b/.test(body) || attrs.status === 'notrun' || attrs.status === 'disabled') status = 'skipped';
    if (/<failure\b/.test(body) || attrs.status === 'fail') status = 'failed';
    cases.set(attrs.name, { status, output: out ? decode(out[1]) : '' });
  }
  return cases;
}

/* Why a skipped test skipped, from its output: what a wrapper said ("SKIPPED: why", tests/gateway) or the
   message of GoogleTest's GTEST_SKIP (the line after "file:line: Skipped"). */
export function skipReason(output) {
  const lines = output.split('\n');
  const said = lines.find((l) => /^SKIPPED: /.test(l));
  if (said) return said.slice('SKIPPED: '.length).trim();
  const at = lines.findIndex((l) => /: Skipped$/.test(l));
  return at >= 0 ? (lines.slice(at + 1).find((l) => l.trim()) || '').trim().replace(/^\[  SKIPPED \].*/, '') : '';
}

function labelsOf(test) {
  const p = (test.properties || []).find((x) => x.name === 'LABELS');
  return p ? [].concat(p.value) : [];
}

/* The GoogleTest executable and filter of a CTest test's command, or null. */
export function gtestOf(command) {
  const i = (command || []).findIndex((a) => a.startsWith('--gtest_filter='));
  return i > 0 ? { executable: command[i - 1], filter: command[i].slice('--gtest_filter='.length) } : null;
}

/* Judges one run. `registered`: every CTest test ({ name, command, properties }); `group`: the names this run
   chose; `results`: parseJunit's map; `listings`: executable -> the names it lists; `ci`: CI=true.
   Returns { line, problems, summary } where `summary` is the phase table's word. */
export function judge({ registered, group, results, listings, ci }) {
  const problems = [];
  const byName = new Map(registered.map((t) => [t.name, t]));
  const counts = { passed: 0, failed: 0, skipped: 0 };
  const skips = [];
  for (const name of group) {
    const r = results.get(name);
    if (!r) { problems.push(name + ' is a test of the group but did not run'); continue; }
    counts[r.status] += 1;
    // GoogleTest exits 0 when its filter matches nothing: a name left in a list after its test was renamed.
    if (/\[==========\] 0 tests from 0 test suites ran/.test(r.output)) {
      problems.push(name + ' ran no test: its filter matches none of its executable\'s tests');
    }
    if (r.status !== 'skipped') continue;
    const labels = labelsOf(byName.get(name) || {});
    const reason = skipReason(r.output);
    skips.push({ name, labels, reason });
    if (ci && !labels.includes('watch') && (labels.includes('e2e') || labels.includes('gateway'))) {
      problems.push(name + ' was skipped under CI=true' + (reason ? ' (' + reason + ')' : '') +
        ': the real ' + (labels.includes('gateway') ? 'gateway' : 'host') + ' was not tested');
    }
  }
  const filters = new Map();
  for (const t of registered) {
    const g = gtestOf(t.command);
    if (!g) continue;
    if (!filters.has(g.executable)) filters.set(g.executable, []);
    filters.get(g.executable).push(g.filter);
  }
  for (const [executable, names] of listings) {
    for (const name of names) {
      if (!(filters.get(executable) || []).some((f) => gtestFilterMatches(f, name))) {
        problems.push(name + ' (in ' + path.basename(executable) + ') is written but no CTest test runs it');
      }
    }
  }
  const line = counts.passed + ' passed, ' + counts.failed + ' failed, ' + counts.skipped + ' skipped';
  let summary = 'ok';
  if (counts.skipped > 0) {
    const reasons = [...new Set(skips.map((s) => s.reason).filter(Boolean))];
    const allSkipped = counts.skipped === group.length;
    summary = (allSkipped ? 'SKIPPED' : 'ok, ' + counts.skipped + ' of ' + group.length + ' SKIPPED') +
      (reasons.length ? ': ' + reasons.join('; ') : '');
  }
  if (problems.length > 0 || counts.failed > 0) summary = 'FAILED';
  return { line, problems, skips, summary };
}

function ctestJson(buildDir, args) {
  const text = execFileSync('ctest', ['--test-dir', buildDir, '-N', '--show-only=json-v1', ...args],
    { encoding: 'utf8', maxBuffer: 64 << 20 });
  return JSON.parse(text).tests || [];
}

function main() {
  const [groupName, junitFile, summaryFile, ...ctestArgs] = process.argv.slice(2);
  if (!summaryFile) {
    console.error('usage: node scripts/suite-check.mjs GROUP JUNIT_FILE SUMMARY_FILE [CTEST_ARGS...]');
    process.exit(2);
  }
  const buildDir = process.env.MIREO_BUILD_DIR || 'build';
  const registered = ctestJson(buildDir, []);
  const group = ctestJson(buildDir, ctestArgs).map((t) => t.name);
  const results = fs.existsSync(junitFile) ? parseJunit(fs.readFileSync(junitFile, 'utf8')) : new Map();
  const executables = new Set();
  for (const t of registered) {
    const g = gtestOf(t.command);
    if (g && group.includes(t.name)) executables.add(g.executable);
  }
  const listings = new Map();
  for (const executable of executables) {
    // Listing needs neither a desktop nor a gateway: the executable is run directly.
    listings.set(executable, parseGtestList(execFileSync(executable, ['--gtest_list_tests'],
      { encoding: 'utf8', timeout: 60000, env: { ...process.env, GTEST_FILTER: '' } })));
  }
  const ci = /^(1|true|yes)$/i.test(process.env.CI || '');
  const verdict = judge({ registered, group, results, listings, ci });
  for (const s of verdict.skips) console.log('suite: ' + groupName + ': skipped ' + s.name + (s.reason ? ': ' + s.reason : ''));
  for (const p of verdict.problems) console.log('suite: ' + groupName + ': ' + p);
  console.log(groupName + ': ' + verdict.line);
  fs.mkdirSync(path.dirname(summaryFile), { recursive: true });
  fs.writeFileSync(summaryFile, verdict.summary + '\n');
  process.exit(verdict.problems.length > 0 || verdict.summary === 'FAILED' ? 1 : 0);
}

if (import.meta.url === pathToFileURL(process.argv[1] || '').href) main();
