// What a chat gateway answered, read: error lines, hints, replies, and the host's failures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  certificateFault, gatewayErrorHint, gatewayErrorText, hostFailure, replyFromAnswer,
} from '../../page/script/gateway-answers.js';
import { TurnFailure } from '../../page/script/turn-outcomes.js';

const IDLE_LINE = 'Request failed: timed out: nothing received for 120 s';

test('error lines: a readable body and a hint the user can act on', () => {
  const html = '<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body>' + 'x'.repeat(5000) + '</body></html>';
  const cases = [
    [401, '{"error":{"message":"Unauthorized","type":"unauthorized"}}', 'HTTP 401: Unauthorized',
      'The gateway refused the token. Check it in Settings.'],
    [403, '', 'HTTP 403', 'The gateway refused the token. Check it in Settings.'],
    [404, 'Not Found', 'HTTP 404: Not Found',
      "This address has no chat completions endpoint. Is it enabled in the gateway's configuration?"],
    [429, '{"error":{"message":"Too many failed attempts"}}', 'HTTP 429: Too many failed attempts', 'The gateway asks to slow down.'],
    [502, html, 'HTTP 502: ' + html.slice(0, 300) + '…', ''],
    [500, '{"error":"plain text error"}', 'HTTP 500: plain text error', ''],
    [500, '{"not":"an error"}', 'HTTP 500: {"not":"an error"}', ''],
    [503, '{broken json', 'HTTP 503: {broken json', ''],
  ];
  for (const [code, body, text, hint] of cases) {
    const s = gatewayErrorText(code, body);
    const got = [s, gatewayErrorHint(code, s)];
    assert.deepEqual(got, [text, hint], code + ' ' + body.slice(0, 40));
  }
  const noAnswer = [
    ['Request failed: error sending request for url (http://127.0.0.1:9/v1/chat/completions)', 'No gateway answers at this address. Is OpenClaw running?'],
    ['Failed to fetch', 'No gateway answers at this address. Is OpenClaw running?'],
    [IDLE_LINE, ''],
    ['invalid args `url` for command `http_post`: command http_post missing required key url', ''],
  ];
  for (const [text, hint] of noAnswer) {
    assert.equal(gatewayErrorHint(0, text), hint, text);
  }
});

test('a certificate the host refused: its words found in the error, and the CA file hint only where it can help', () => {
  const sent = 'Request failed: error sending request for url (https://127.0.0.1:8443/v1/chat/completions): ';
  const privateCa = "If the gateway's certificate comes from a certificate authority of your own, name its CA file in Settings.";
  const cases = [
    ['the certificate of 127.0.0.1 is not trusted (issued by Home CA)', privateCa],
    ['the certificate of 127.0.0.1 is for gw.example.org, not for 127.0.0.1', ''],
    ['the certificate of 127.0.0.1 expired on 2026-01-02', ''],
  ];
  for (const [fault, hint] of cases) {
    assert.equal(certificateFault(sent + fault), fault);
    // The gateway is there: never the hint that nothing listens.
    assert.equal(gatewayErrorHint(0, sent + fault), hint, fault);
  }
  // A body of an answer that speaks of certificates is the gateway's, not the host's refusal.
  assert.equal(gatewayErrorHint(500, 'HTTP 500: the certificate of x is not trusted'), '');
  assert.equal(certificateFault('Request failed: error sending request for url (http://127.0.0.1:9/)'), '');
});

test('a whole answer: its reply text, or a failure that names what came instead', () => {
  const reply = JSON.stringify({ choices: [{ message: { role: 'assistant', content: 'Hello.' } }] });
  assert.equal(replyFromAnswer(reply, 'application/json'), 'Hello.');
  assert.equal(replyFromAnswer(reply, 'application/vnd.api+json'), 'Hello.');
  assert.equal(replyFromAnswer(reply, ''), 'Hello.', 'through the host, where the type is not known');
  const refused = [
    ['<html>portal</html>', 'text/html', /answered with text\/html, not a chat reply/],
    ['<!DOCTYPE html><p>x', '', /answered with text\/html, not a chat reply/],
    ['plain words', '', /answered with text\/plain, not a chat reply/],
  ];
  for (const [answer, type, message] of refused) {
    assert.throws(() => replyFromAnswer(answer, type), (e) => e instanceof TurnFailure && message.test(e.message), answer);
  }
  assert.throws(() => replyFromAnswer(JSON.stringify({ choices: [{ message: { content: null } }] }), ''),
    /no reply text \(choices\[0\]\.message\.content\)/);
});

test("the host's errors: a gateway's answer or a silent request ends the turn; anything else stays as it was", () => {
  const answered = hostFailure('HTTP 401: {"error":{"message":"Unauthorized"}}');
  assert.ok(answered instanceof TurnFailure);
  assert.deepEqual([answered.message, answered.status], ['HTTP 401: Unauthorized', 401]);
  const quiet = hostFailure(IDLE_LINE);
  assert.ok(quiet instanceof TurnFailure);
  assert.deepEqual([quiet.message, quiet.status], [IDLE_LINE, 0]);
  for (const other of ['Request failed: error sending request', new Error('x'), undefined]) {
    assert.equal(hostFailure(other), other);
  }
});
