// Another client of the gateway's own protocol, for tests that need one beside Mireo (run with the harness's Node,
// MIREO_GW_NODE, through with-gateway.sh's environment):
//   other-client.mjs send TEXT              chat.send of TEXT into the main session; prints the run id and stays
//                                           connected until the run ends (a run whose client left has its
//                                           approvals denied), at most 3 minutes
//   other-client.mjs resolve ID DECISION    answers an exec approval as an approver of its own; prints the answer
//   other-client.mjs clear                  denies every pending approval and skips every pending question (a
//                                           waiting one holds the session for every later turn); prints how many
// It is one device, kept in the harness's run folder: a new device each time would have the gateway prune the older
// ones, and a message of a pruned device still queued in the session then stalls it for good. It says what went
// wrong on standard error and exits 1 then.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { connectClient, newDevice } from './gateway-kit.mjs';

function keptDevice() {
  const file = (process.env.MIREO_GW_RUN_DIR || '/tmp') + '/other-client-device.json';
  try {
    const kept = JSON.parse(fs.readFileSync(file, 'utf8'));
    return { ...kept, privateKey: crypto.createPrivateKey(kept.privateKey) };
  } catch {
    const device = newDevice();
    const kept = { id: device.id, publicKey: device.publicKey, privateKey: device.privateKey.export({ format: 'pem', type: 'pkcs8' }) };
    fs.writeFileSync(file, JSON.stringify(kept), { mode: 0o600 });
    return device;
  }
}

const [command, ...args] = process.argv.slice(2);
// An admin sees every pending ask (an approver without it sees only those of its own runs).
const scopes = ['operator.read', 'operator.write', 'operator.admin', 'operator.approvals', 'operator.questions'];
try {
  const client = await connectClient(keptDevice(), { scopes, caps: command === 'send' ? [] : ['exec-approvals'] });
  if (command === 'send') {
    const answer = await client.request('chat.send', {
      sessionKey: 'agent:main:main', message: args[0], idempotencyKey: 'other-' + Date.now() + '-' + Math.random(),
    });
    console.log(answer.runId || '');
    await client.nextEvent((e) => e.event === 'chat' && e.payload?.runId === answer.runId &&
      ['final', 'error', 'aborted'].includes(e.payload.state), 180_000).catch(() => {});
  } else if (command === 'resolve') {
    console.log(JSON.stringify(await client.request('exec.approval.resolve', { id: args[0], decision: args[1] })));
  } else if (command === 'clear') {
    let cleared = 0;
    for (const approval of await client.request('exec.approval.list', {})) {
      await client.request('exec.approval.resolve', { id: approval.id, decision: 'deny' }).catch(() => {});
      cleared++;
    }
    for (const question of (await client.request('question.list', {})).questions) {
      await client.request('question.resolve', { id: question.id, cancel: true }).catch(() => {});
      cleared++;
    }
    console.log(cleared);
  } else {
    throw new Error('usage: other-client.mjs send TEXT | resolve ID DECISION | clear');
  }
  client.close();
  process.exit(0);
} catch (e) {
  console.error('other-client:', e.message || e);
  process.exit(1);
}
