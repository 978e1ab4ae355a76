// The gateway's message shapes, read: which record of the session is the question of a turn this page sent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { questionRecordIn } from '../../page/script/gateway-messages.js';

const question = (text, id) => ({ role: 'user', content: text, __openclaw: { id } });
const reply = (runId, id) => ({ role: 'assistant', content: [{ type: 'text', text: 'An answer.' }], __openclaw: { id, runId } });
const tool = (runId, id) => ({ role: 'toolResult', content: [{ type: 'text', text: '{}' }], __openclaw: { id, runId } });

test('the question of a stopped turn among the session\'s newest records', () => {
  const mine = new Set(['run-2']);
  const cases = [
    ['the newest question, nothing after it', [question('story', 'q-1'), reply('run-1', 'r-1'), question('story', 'q-2')], 'q-2'],
    ['followed by records of its own run', [question('story', 'q-2'), tool('run-2', 't-1'), reply('run-2', 'r-2')], 'q-2'],
    ['as parts of text', [{ role: 'user', content: [{ type: 'text', text: 'story' }], __openclaw: { id: 'q-3' } }], 'q-3'],
    ['not written yet: an older question with the same words has its answer after it', [question('story', 'q-1'), reply('run-1', 'r-1')], ''],
    ['not written yet: the newest question has other words', [question('other', 'q-1')], ''],
    ['another client asked after it', [question('story', 'q-2'), question('from the phone', 'q-3')], ''],
    ['another run wrote after it', [question('story', 'q-2'), reply('run-9', 'r-9')], ''],
    ['asked twice, the first try\'s records between: the first', [reply('run-1', 'r-1'), question('story', 'q-2'), tool('run-2', 't-1'), question('story', 'q-3')], 'q-2'],
    ['asked twice with no record between: the first', [question('story', 'q-2'), question('story', 'q-3')], 'q-2'],
    ['a question with no id', [{ role: 'user', content: 'story', __openclaw: {} }], ''],
    ['nothing', [], ''],
  ];
  for (const [name, messages, expected] of cases) assert.equal(questionRecordIn(messages, 'story', mine), expected, name);
});
