// What the agent asks, in words: nothing hidden in its text, the prompt the avatar says, and answers read against
// a question's options.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { approvalPrompt, outcomeText, questionPrompt, readAnswer, visibleText } from '../../page/script/ask-text.js';

test('visibleText: what could hide or reorder a command is shown by name; tabs and line feeds stay', () => {
  const cases = [
    ['ls -la', 'ls -la'],
    ['a\tb\nc', 'a\tb\nc'],
    ['printf "\x1b[2J"; rm -rf ~', 'printf "␛[2J"; rm -rf ~'],
    ['echo ok\rrm -rf ~', 'echo ok␍rm -rf ~'],
    ['nul\x00here\x7f', 'nul␀here␡'],
    ['\u0085next line', '⟨U+0085⟩next line'],
    // Right-to-left override: what reads "txt.exe" would run as "exe.txt".
    ['cat \u202Etxt.exe', 'cat ⟨U+202E⟩txt.exe'],
    ['curl ev\u200Bil.example', 'curl ev⟨U+200B⟩il.example'],
    ['\uFEFFbom', '⟨U+FEFF⟩bom'],
    ['日本語 ✓', '日本語 ✓'],
    [undefined, ''],
  ];
  for (const [given, shown] of cases) assert.equal(visibleText(given), shown, JSON.stringify(given));
});

test('approvalPrompt: the command itself only when short and plain, else the general prompt', () => {
  const cases = [
    [{ kind: 'exec', command: 'ls -la' }, 'The agent wants to run ls -la. Allow it?'],
    [{ kind: 'exec', command: 'rsync -a --delete ~/Projects/site/ backup@nas:/vol/site/' },
      'The agent wants to run a command. Allow it?'],
    [{ kind: 'exec', command: 'echo a\necho b' }, 'The agent wants to run a command. Allow it?'],
    [{ kind: 'exec', command: 'cat \u202Efdp.sh' }, 'The agent wants to run a command. Allow it?'],
    [{ kind: 'exec', command: 'ls', cut: true }, 'The agent wants to run a command. Allow it?'],
    [{ kind: 'plugin', title: 'Send an email' }, 'The agent asks for your approval: Send an email. Allow it?'],
    [{ kind: 'plugin', title: '' }, 'The agent wants to run a command. Allow it?'],
  ];
  for (const [ask, prompt] of cases) assert.equal(approvalPrompt(ask), prompt, JSON.stringify(ask));
});

test('questionPrompt: the question and its options as they are said', () => {
  const options = (...labels) => labels.map((label) => ({ label }));
  assert.equal(questionPrompt({ question: 'Which colour?', options: options('Red', 'Blue') }), 'Which colour? Red, or Blue.');
  assert.equal(questionPrompt({ question: 'Pick sizes', multiSelect: true, options: options('S', 'M', 'L') }),
    'Pick sizes. Choose any of S, M, and L.');
  assert.equal(questionPrompt({ question: 'Anything else?', options: [] }), 'Anything else?');
});

test('readAnswer: a number, a label as said, several for a question of several choices, else the own words', () => {
  const colour = { options: [{ label: 'Red' }, { label: 'Blue (Recommended)' }], isOther: true };
  const strict = { options: [{ label: 'Yes' }, { label: 'No' }] };
  const sizes = { options: [{ label: 'Small' }, { label: 'Medium' }, { label: 'Large' }], multiSelect: true };
  const cases = [
    [colour, '2', { values: ['Blue (Recommended)'] }],
    [colour, '  red. ', { values: ['Red'] }],
    [colour, 'blue (recommended)', { values: ['Blue (Recommended)'] }],
    [colour, 'Green, please', { values: ['Green, please'] }],
    [colour, '7', { values: ['7'] }],
    [strict, 'No', { values: ['No'] }],
    [strict, 'Maybe', { error: 'Answer with one of the options.' }],
    [strict, '   ', { error: 'Answer with one of the options.' }],
    [sizes, 'small and large', { values: ['Small', 'Large'] }],
    [sizes, '1, 3', { values: ['Small', 'Large'] }],
    [sizes, 'Medium', { values: ['Medium'] }],
    [sizes, 'small and huge', { error: 'Answer with one of the options.' }],
  ];
  for (const [question, said, read] of cases) assert.deepEqual(readAnswer(question, said), read, said);
});

test('outcomeText: what was decided, and where it was decided when not here', () => {
  assert.equal(outcomeText('allow-once'), 'Allowed once');
  assert.equal(outcomeText('deny', { elsewhere: true, by: 'openclaw-control-ui' }), 'Denied by openclaw-control-ui');
  assert.equal(outcomeText('answered', { elsewhere: true }), 'Answered elsewhere');
  assert.equal(outcomeText('expired', { elsewhere: true }), 'Expired: the agent went on without an answer');
  assert.equal(outcomeText('something new'), 'No longer waiting');
});
