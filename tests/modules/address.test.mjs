// The address checks: the gateway's address as typed, and the loopback addresses a test may put in place of the
// avatar's services.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { checkGatewayAddress, loopbackOrigin } from '../../page/script/address.js';

test('a gateway address as typed: what it becomes, or why it cannot be used', () => {
  const cases = [
    ['http://localhost:18789', { address: 'http://localhost:18789' }],
    ['  https://gw.example/base/  ', { address: 'https://gw.example/base' }],
    ['127.0.0.1:18789', { address: 'http://127.0.0.1:18789' }],
    ['localhost:18789/', { address: 'http://localhost:18789' }],
    ['http://[::1]:18789', { address: 'http://[::1]:18789' }],
    ['', { error: 'The gateway address is empty.' }],
    [5, { error: 'The gateway address is not a text.' }],
    ['18789', { error: '"18789" is not a host name.' }],
    ['ftp://x', { error: 'The gateway address must start with http:// or https://, not ftp:.' }],
    ['javascript:alert(1)', { error: 'The gateway address must start with http:// or https://, not javascript:.' }],
    ['mireo://localhost', { error: 'The gateway address must start with http:// or https://, not mireo:.' }],
    ['http://a b', { error: '"http://a b" is not a valid address.' }],
    ['http://user:pw@gw.example',
      { error: 'The gateway address must not hold a user name or password; the token goes in its own field.' }],
    ['http://gw.example/?x=1', { error: 'The gateway address must not hold "?" or "#".' }],
    ['http://gw.example/#top', { error: 'The gateway address must not hold "?" or "#".' }],
  ];
  for (const [typed, expected] of cases) assert.deepEqual(checkGatewayAddress(typed), expected, JSON.stringify(typed));
});

test('only a plain http address on the loopback may stand in for an outside service', () => {
  const cases = [
    ['http://127.0.0.1:8123', 'http://127.0.0.1:8123'],
    ['http://localhost:9/some/path?q', 'http://localhost:9'],
    ['https://127.0.0.1:8123', ''],
    ['http://192.168.1.20:8123', ''],
    ['http://127.0.0.1.example.com', ''],
    ['http://localhost@evil.example', ''],
    ['javascript:alert(1)', ''],
    ['not an address', ''],
    ['', ''],
    [null, ''],
  ];
  for (const [value, want] of cases) assert.equal(loopbackOrigin(value), want, JSON.stringify(value));
});
