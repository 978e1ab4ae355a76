// The page suite's window.__HOST__ is the host's own: the script the host writes from its tables (host-bridge.mjs),
// so its groups and members are the table's, its calls carry the table's names and argument keys, and a name the
// host does not have is refused in the host's words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePageSuite } from './harness.mjs';
import { hostBridge, notFoundText } from './host-bridge.mjs';

const suite = usePageSuite();

test('the suite\'s __HOST__ offers exactly the table\'s members and sends its names and keys', async (t) => {
  const { page, host } = await suite.open(t, { host: { token: 'tok' }, storage: { 'mireo-onboarded': '1' } });
  const { table } = hostBridge(new URL(suite.url).origin);
  const members = await page.evaluate(() => {
    const h = window.__HOST__;
    const keys = (o) => Object.keys(o).sort();
    return { window: keys(h.window.getCurrentWindow()).filter((k) => k !== 'label'), app: keys(h.app),
      opener: keys(h.opener), desktop: keys(h.desktop), link: keys(h.link), transcript: keys(h.transcript), voice: keys(h.voice),
      language: keys(h.language),
      frozen: Object.isFrozen(h) && Object.isFrozen(h.link) };
  });
  const expected = {};
  for (const op of table.operations) (expected[op.group] ||= []).push(op.member);
  for (const group of Object.keys(expected)) assert.deepEqual(members[group], expected[group].sort(), group);
  assert.equal(members.frozen, true);

  await page.evaluate(() => window.__HOST__.opener.openUrl('https://example.org/x'));
  assert.deepEqual(host.commands('opener.openUrl').map((c) => c.args), [{ url: 'https://example.org/x' }]);
  const refused = await page.evaluate(() => window.__HOST__.core.invoke('no_such_command').then(() => 'resolved', (e) => e));
  assert.equal(refused, notFoundText('no_such_command'));
  assert.equal(await page.evaluate(() => window.__HOST__.app.getName()), table.app.name);
});
