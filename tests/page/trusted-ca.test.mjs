// The CA file of Settings: a field of its own, handed to the host before anything is saved or connects, refused in
// place with the host's reason, kept in the settings record, and tried by Test connection as typed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { storedConfig, usePageSuite, waitUntil } from './harness.mjs';

const suite = usePageSuite();
const ONBOARDED = { 'mireo-onboarded': '1' };
const withConfig = (fields) => ({ ...ONBOARDED, 'mireo-config': JSON.stringify({ openclaw: 'http://127.0.0.1:9', ...fields }) });
const GOOD = '/home/me/home-ca.pem';
const NO_CERTIFICATE = (path) => 'The CA file ' + path + ' holds no certificate (a certificate in PEM form begins with the line -----BEGIN CERTIFICATE-----).';

// The host's command as it answers: the number of certificates taken, or its reason.
const caCommands = (taken = [GOOD]) => ({
  set_trusted_ca_file: async ({ path }) => {
    if (path === '' || taken.includes(path)) return path === '' ? 0 : 1;
    throw NO_CERTIFICATE(path);
  },
});

const resultLine = (page) => page.evaluate(() => {
  const el = document.getElementById('cfg-gateway-result');
  return { text: el.textContent, error: el.classList.contains('error') };
});
const dialogOpen = (page) => page.evaluate(() => document.getElementById('settings-overlay').classList.contains('open'));
const systemLines = (page) => page.evaluate(() => [...document.querySelectorAll('#messages .msg.system')].map((m) => m.textContent));

test('the field is labelled and described; a file the host refuses keeps Settings open with why, one it takes is kept', async (t) => {
  const h = await suite.open(t, { storage: withConfig({}), host: { token: 'tok', link: {}, commands: caCommands() } });
  const { page, host } = h;
  await h.flushHost();
  assert.equal(host.commands('set_trusted_ca_file').length, 0, 'no file named: nothing to tell the host at start');

  await page.click('#settings-btn');
  const described = await page.evaluate(() => {
    const input = document.getElementById('cfg-ca-file');
    return {
      label: document.querySelector('label[for="cfg-ca-file"]').textContent,
      hint: document.getElementById(input.getAttribute('aria-describedby')).textContent,
      shown: input.offsetParent !== null,
      value: input.value,
    };
  });
  assert.deepEqual(described, {
    label: 'Trusted CA file (optional)',
    hint: "For a gateway whose certificate comes from a certificate authority of your own: the CA's certificate, a PEM file on this computer. The built-in roots stay trusted.",
    shown: true,
    value: '',
  });

  // Enter in the field saves, as in every field of the dialog; the refusal stays in place with the focus.
  await page.fill('#cfg-token', 'tok-2');
  await page.fill('#cfg-ca-file', ' /tmp/not-a-ca.pem ');
  await page.focus('#cfg-ca-file');
  await page.keyboard.press('Enter');
  await waitUntil(async () => (await resultLine(page)).error, { message: 'the refusal is shown' });
  assert.deepEqual(await resultLine(page), { text: NO_CERTIFICATE('/tmp/not-a-ca.pem'), error: true });
  assert.equal(await dialogOpen(page), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cfg-ca-file');
  assert.equal((await storedConfig(page)).caFile, undefined, 'nothing saved');
  assert.equal(host.commands('set_gateway_token').length, 0, 'nor the token');

  await page.fill('#cfg-ca-file', GOOD);
  await page.click('#settings-save');
  await waitUntil(async () => !(await dialogOpen(page)), { message: 'Settings closes' });
  assert.equal((await storedConfig(page)).caFile, GOOD);
  assert.deepEqual(host.commands('set_trusted_ca_file').map((c) => c.args), [{ path: '/tmp/not-a-ca.pem' }, { path: GOOD }]);
  // The host trusted the file before anything of the save went out.
  const order = host.calls.map((c) => c.cmd).filter((cmd) => cmd === 'set_trusted_ca_file' || cmd === 'set_gateway_token');
  assert.deepEqual(order, ['set_trusted_ca_file', 'set_trusted_ca_file', 'set_gateway_token']);

  // Emptied, it is taken away again.
  await page.click('#settings-btn');
  assert.equal(await page.inputValue('#cfg-ca-file'), GOOD);
  await page.fill('#cfg-ca-file', '');
  await page.click('#settings-save');
  await waitUntil(async () => !(await dialogOpen(page)), { message: 'Settings closes' });
  assert.equal((await storedConfig(page)).caFile, '');
  assert.deepEqual(host.commands('set_trusted_ca_file').at(-1).args, { path: '' });
});

test('at start the file of the settings reaches the host before the link is configured; one gone since is said', async (t) => {
  const h = await suite.open(t, { storage: withConfig({ caFile: GOOD }), host: { token: 'tok', link: {}, commands: caCommands() } });
  await h.flushHost();
  const first = h.host.calls.map((c) => c.cmd).filter((cmd) => cmd === 'set_trusted_ca_file' || cmd === 'link.configure');
  assert.deepEqual(first, ['set_trusted_ca_file', 'link.configure']);
  assert.deepEqual(h.host.commands('set_trusted_ca_file')[0].args, { path: GOOD });
  assert.deepEqual(await systemLines(h.page), []);

  const gone = await suite.open(t, { storage: withConfig({ caFile: '/gone/ca.pem' }), host: { token: 'tok', commands: caCommands() } });
  await waitUntil(async () => (await systemLines(gone.page)).length > 0, { message: 'the line about the file' });
  assert.deepEqual(await systemLines(gone.page), ['⚠ The CA file named in Settings is not trusted: ' + NO_CERTIFICATE('/gone/ca.pem') +
    ' Until it is mended there, only the built-in certificates are trusted.']);
  // Whatever the host still trusted from before (a page started again under it) is taken back, as the line says.
  assert.deepEqual(gone.host.commands('set_trusted_ca_file').map((c) => c.args), [{ path: '/gone/ca.pem' }, { path: '' }]);
  await gone.page.click('#settings-btn');
  assert.equal(await gone.page.inputValue('#cfg-ca-file'), '/gone/ca.pem', 'kept, to be mended');
});

test('Test connection tries the CA file as typed and names a refused certificate with the hint; no field without the host', async (t) => {
  const refused = 'Request failed: error sending request for url (https://127.0.0.1:8443/v1/models): ' +
    'the certificate of 127.0.0.1 is not trusted (issued by Home CA)';
  const commands = {
    ...caCommands(),
    test_gateway_connection: async ({ caFile }) => {
      if (caFile === GOOD) return '["openclaw/main"]';
      throw refused;
    },
  };
  const h = await suite.open(t, { storage: withConfig({}), host: { token: 'tok', commands } });
  const { page } = h;
  await page.click('#settings-btn');
  await page.fill('#cfg-openclaw', 'https://127.0.0.1:8443');
  await page.click('#cfg-test-connection');
  await waitUntil(async () => (await resultLine(page)).error, { message: 'the refusal' });
  assert.equal((await resultLine(page)).text, 'The certificate of 127.0.0.1 is not trusted (issued by Home CA). ' +
    "If the gateway's certificate comes from a certificate authority of your own, name its CA file in Settings.");
  await page.fill('#cfg-ca-file', GOOD);
  await page.click('#cfg-test-connection');
  await waitUntil(async () => (await resultLine(page)).text === 'Connected. Agent main answers.', { message: 'connected' });
  assert.deepEqual(await storedConfig(page), { openclaw: 'http://127.0.0.1:9' }, 'testing saves nothing');
  assert.equal(h.host.commands('set_trusted_ca_file').length, 0, 'nor changes what the host trusts');

  const plain = await suite.open(t, { storage: withConfig({ caFile: GOOD }) });
  await plain.page.click('#settings-btn');
  assert.equal(await plain.page.isVisible('#cfg-ca-file'), false);
});
