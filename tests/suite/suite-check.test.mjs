// The suite's own honesty. A real run: a small CMake project that finds its tests as Mireo's build does gets a
// test file that nothing names, is built and run by CTest, and scripts/suite-check.mjs judges the run (the new
// test ran; a skip of a real-host test passes as SKIPPED, and fails under CI=true). Then the check's own rules on
// small made-up runs: a test that no CTest test selects, the GoogleTest filters, ctest's JUnit file.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gtestFilterMatches, judge, parseGtestList, parseJunit, skipReason } from '../../scripts/suite-check.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const checker = path.join(root, 'scripts/suite-check.mjs');

const added = `#include <gtest/gtest.h>
TEST(Added, RunsWithoutBeingListedAnywhere) { SUCCEED(); }
`;

// Runs CTest in the fixture's build tree and then the check, as scripts/test-groups.sh does for a group.
function runGroup(build, env) {
  const junit = path.join(build, 'run.junit.xml');
  const summary = path.join(build, 'run.summary');
  fs.rmSync(junit, { force: true });
  const ctest = spawnSync('ctest', ['--test-dir', build, '--output-junit', junit, '-L', 'e2e'],
    { encoding: 'utf8', env: { ...process.env, ...env } });
  const check = spawnSync('node', [checker, 'fixture', junit, summary, '-L', 'e2e'],
    { encoding: 'utf8', env: { ...process.env, MIREO_BUILD_DIR: build, ...env } });
  return { ctest, check, summary: fs.existsSync(summary) ? fs.readFileSync(summary, 'utf8').trim() : '' };
}

test('a test file nobody lists is found, run and counted; a skipped real-host test is said, and fails under CI',
  { timeout: 280000 }, (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mireo-suite-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const source = path.join(dir, 'src');
    const build = path.join(dir, 'build');
    fs.cpSync(path.join(here, 'fixture'), source, { recursive: true });
    fs.writeFileSync(path.join(source, 'added_test.cpp'), added);
    execFileSync('cmake', ['-S', source, '-B', build, '-DMIREO_SOURCE_DIR=' + root], { stdio: 'pipe' });
    execFileSync('cmake', ['--build', build, '-j2'], { stdio: 'pipe' });

    const plain = runGroup(build, { CI: '', FIXTURE_SKIP: '' });
    assert.equal(plain.ctest.status, 0, plain.ctest.stdout);
    assert.match(plain.ctest.stdout, /Added\.RunsWithoutBeingListedAnywhere \.+ +Passed/);
    assert.equal(plain.check.status, 0, plain.check.stdout + plain.check.stderr);
    assert.match(plain.check.stdout, /^fixture: 3 passed, 0 failed, 0 skipped$/m);
    assert.equal(plain.summary, 'ok');

    const skipped = runGroup(build, { CI: '', FIXTURE_SKIP: '1' });
    assert.equal(skipped.check.status, 0, skipped.check.stdout + skipped.check.stderr);
    assert.match(skipped.check.stdout, /^fixture: 2 passed, 0 failed, 1 skipped$/m);
    assert.equal(skipped.summary, 'ok, 1 of 3 SKIPPED: told to skip');

    const underCi = runGroup(build, { CI: 'true', FIXTURE_SKIP: '1' });
    assert.equal(underCi.ctest.status, 0, 'CTest itself counts a skip as no failure');
    assert.equal(underCi.check.status, 1, underCi.check.stdout);
    assert.match(underCi.check.stdout, /Fixture\.SkipsWhenToldTo was skipped under CI=true \(told to skip\)/);
    assert.equal(underCi.summary, 'FAILED');
  });

const gtestTest = (name, executable, labels = []) => ({
  name, command: ['/wrap.sh', executable, '--gtest_filter=' + name, '--gtest_also_run_disabled_tests'],
  properties: labels.length ? [{ name: 'LABELS', value: labels }] : [],
});

test('the check fails for a written test that no CTest test runs, a listed name that runs none, and a test that did not run', () => {
  const registered = [
    gtestTest('Kept.One', '/b/tests', ['e2e']),
    // A hand-kept list: the executable's other tests are run by no one.
    { name: 'Listed.Two', command: ['/b/listed', '--gtest_filter=Listed.Two'], properties: [] },
    { name: 'Units', command: ['/b/units', '--gtest_filter=-Real.*'], properties: [] },
  ];
  const listings = new Map([
    ['/b/tests', ['Kept.One']],
    ['/b/listed', ['Listed.Two', 'Listed.Renamed']],
    ['/b/units', ['Unit.A', 'Real.B']],
  ]);
  const results = new Map([['Kept.One', { status: 'passed', output: '' }], ['Listed.Two', { status: 'passed', output: '' }],
    // A name left in a list after its test was renamed: GoogleTest runs nothing and exits 0.
    ['Listed.Gone', { status: 'passed', output: '[==========] 0 tests from 0 test suites ran. (0 ms total)\n[  PASSED  ] 0 tests.\n' }]]);
  registered.push({ name: 'Listed.Gone', command: ['/b/listed', '--gtest_filter=Listed.Gone'], properties: [] });
  const verdict = judge({ registered, group: ['Kept.One', 'Listed.Two', 'Units', 'Listed.Gone'], results, listings, ci: false });
  assert.deepEqual(verdict.problems, [
    'Units is a test of the group but did not run',
    'Listed.Gone ran no test: its filter matches none of its executable\'s tests',
    'Listed.Renamed (in listed) is written but no CTest test runs it',
    'Real.B (in units) is written but no CTest test runs it',
  ]);
  assert.equal(verdict.summary, 'FAILED');
});

test('under CI a skip fails in the real-host and real-gateway groups only, and never for the address watch', () => {
  const skip = { status: 'skipped', output: 'SKIPPED: the real-gateway tests need root\n' };
  const cases = [
    // labels, CI, fails
    [['gateway'], true, true],
    [['e2e'], true, true],
    [['e2e', 'gateway'], false, false],
    [['e2e', 'watch'], true, false],
    [[], true, false],
  ];
  for (const [labels, ci, fails] of cases) {
    const registered = [gtestTest('A.Skipped', '/b/x', labels), gtestTest('A.Ran', '/b/x', labels)];
    const results = new Map([['A.Skipped', skip], ['A.Ran', { status: 'passed', output: '' }]]);
    const listings = new Map([['/b/x', ['A.Skipped', 'A.Ran']]]);
    const verdict = judge({ registered, group: ['A.Skipped', 'A.Ran'], results, listings, ci });
    const tag = JSON.stringify({ labels, ci });
    assert.equal(verdict.problems.length > 0, fails, tag + ' ' + verdict.problems.join('; '));
    assert.equal(verdict.summary, fails ? 'FAILED' : 'ok, 1 of 2 SKIPPED: the real-gateway tests need root', tag);
    assert.equal(verdict.line, '1 passed, 0 failed, 1 skipped', tag);
  }
  const all = judge({ registered: [gtestTest('A.Skipped', '/b/x', ['gateway'])], group: ['A.Skipped'],
    results: new Map([['A.Skipped', skip]]), listings: new Map(), ci: false });
  assert.equal(all.summary, 'SKIPPED: the real-gateway tests need root');
});

test('GoogleTest filters, listings and the JUnit file are read as GoogleTest and CTest write them', () => {
  for (const [filter, name, matches] of [
    ['A.B', 'A.B', true], ['A.B', 'A.Bc', false], ['A.*', 'A.Bc', true], ['-Real.*', 'Unit.A', true],
    ['-Real.*', 'Real.B', false], ['A.*:B.*-A.X', 'B.Y', true], ['A.*:B.*-A.X', 'A.X', false], ['A.?', 'A.b', true],
  ]) assert.equal(gtestFilterMatches(filter, name), matches, filter + ' ' + name);

  assert.deepEqual(parseGtestList('Running main() from gtest_main.cc\nSuite.\n  One\n  DISABLED_Two\nTyped/0.  # TypeParam = int\n  Three\n'),
    ['Suite.One', 'Typed/0.Three']);

  const xml = `<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux" tests="3" failures="1" disabled="0" skipped="1">
\t<testcase name="A.Ran" classname="A.Ran" time="0.1" status="run">
\t\t<system-out>ok &amp; fine</system-out>
\t</testcase>
\t<testcase name="A.Skipped" classname="A.Skipped" time="0.1" status="notrun">
\t\t<skipped message="Skipped"/>
\t\t<system-out>SKIPPED: no root</system-out>
\t</testcase>
\t<testcase name="A.Failed" classname="A.Failed" time="0.1" status="fail">
\t\t<failure message="Failed"/>
\t</testcase>
</testsuite>`;
  const cases = parseJunit(xml);
  assert.deepEqual([...cases].map(([n, c]) => [n, c.status]), [['A.Ran', 'passed'], ['A.Skipped', 'skipped'], ['A.Failed', 'failed']]);
  assert.equal(cases.get('A.Ran').output, 'ok & fine');
  assert.equal(skipReason(cases.get('A.Skipped').output), 'no root');
  assert.equal(skipReason('[ RUN      ] X.Y\nfoo.cpp:3: Skipped\ntold to skip\n\n[  SKIPPED ] X.Y (0 ms)\n'), 'told to skip');
  assert.equal(skipReason('foo.cpp:3: Skipped\n\n[  SKIPPED ] X.Y (0 ms)\n'), '');
});
