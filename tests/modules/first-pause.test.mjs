// The first piece of a reply at its first pause: where it ends, what is never cut, and that only the first piece
// is different from the sentence rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createReplyReader } from '../../page/script/reply-reader.js';

/* The pieces a streamed reply hands to speech, each with how much of the reply had arrived when it came; the
   reply arrives a word at a time, as a model writes. */
function streamed(reply, firstPause) {
  const pieces = [];
  let arrived = 0;
  const reader = createReplyReader((piece) => pieces.push([piece, arrived]), () => {}, { firstPause });
  for (const word of reply.split(/(?<=\s)/)) {
    arrived += word.length;
    reader.pushText(word);
  }
  arrived = Infinity;
  reader.finish();
  return pieces;
}

const LYON = 'Sure, here is what I found about the trains to Lyon, including the two early ones that still have ' +
  'seats in second class for tomorrow.';

test('the first piece ends at the first pause; what follows it is split as before', () => {
  // [case, reply, the first piece with the first pause, the pieces without it (the sentence rules alone)]
  const cases = [
    ['a long first sentence with a comma after 40 characters', LYON + ' The second one leaves at six.',
      'Sure, here is what I found about the trains to Lyon,',
      ['Sure, here is what I found about the trains to Lyon,', 'including the two early ones that still have seats ' +
        'in second class for tomorrow.', 'The second one leaves at six.']],
    ['a long first sentence without any break', 'The trains you asked about leave every hour from the main station ' +
      'until late tonight. Yes.',
    'The trains you asked about leave every hour from the main station until late tonight.',
    ['The trains you asked about leave every hour from the main station until late tonight.', 'Yes.']],
    ['a dash after 40 characters, which the sentence rules do not take', 'The night train is cheaper than the day one ' +
      '– and it saves you a hotel room as well. Right.',
    'The night train is cheaper than the day one –',
    ['The night train is cheaper than the day one – and it saves you a hotel room as well.', 'Right.']],
    ['a break before 40 characters that the sentence rules do not take either', 'Well – I think so but the ' +
      'timetable changes on Sunday for the whole week. Sure.',
    'Well – I think so but the timetable changes on Sunday for the whole week.',
    ['Well – I think so but the timetable changes on Sunday for the whole week.', 'Sure.']],
    ['a first sentence that ends before any break qualifies', 'Yes. Well, I think that this is quite long, and it goes on.',
      'Yes.', ['Yes.', 'Well, I think that this is quite long,', 'and it goes on.']],
    ['a number with a comma and one with a point', 'The trip costs about 1,250 euros for both, or 3.5 times the price ' +
      'of the bus. Okay.',
    'The trip costs about 1,250 euros for both,',
    ['The trip costs about 1,', '250 euros for both, or 3.', '5 times the price of the bus.', 'Okay.']],
    ['an abbreviation', 'Dr. Smith moved the meeting to Friday afternoon, because of the strike at the station. Okay.',
      'Dr. Smith moved the meeting to Friday afternoon,',
      ['Dr.', 'Smith moved the meeting to Friday afternoon,', 'because of the strike at the station.', 'Okay.']],
    ['a code span', 'Run `make test; make bench, then make run` to check everything again from the start. Done.',
      'Run `make test; make bench, then make run` to check everything again from the start.',
      ['Run `make test;', 'make bench, then make run` to check everything again from the start.', 'Done.']],
    ['a link and an address', 'See [the guide, page 2.1](https://example.com/a,b.c) and https://example.com/x.y, which ' +
      'explain it. Good.',
    'See [the guide, page 2.1](https://example.com/a,b.c) and https://example.com/x.y,',
    ['See [the guide, page 2.', '1](https://example.', 'com/a,b.', 'c) and https://example.', 'com/x.',
      'y, which explain it.', 'Good.']],
    ['Chinese: an ideographic comma after 40 characters', '今天我查了一下去里昂的火车时刻表，发现明天早上有两班车还有二等座的空位可以预订、价格也比较便宜。好的。',
      '今天我查了一下去里昂的火车时刻表，发现明天早上有两班车还有二等座的空位可以预订、',
      ['今天我查了一下去里昂的火车时刻表，发现明天早上有两班车还有二等座的空位可以预订、价格也比较便宜。', '好的。']],
  ];
  for (const [name, reply, first, today] of cases) {
    const withPause = streamed(reply, true);
    assert.equal(withPause[0][0], first, name);
    assert.deepEqual(streamed(reply, false).map(([piece]) => piece), today, name + ': the setting off');
    // Joined, the pieces give the reply back (white space aside), and after the first piece the sentence rules
    // cut the rest as they cut it from there.
    assert.equal(withPause.map(([piece]) => piece).join(' ').replace(/\s+/g, ''), reply.replace(/\s+/g, ''), name);
    const rest = reply.slice(reply.indexOf(first) + first.length);
    assert.deepEqual(withPause.slice(1).map(([piece]) => piece), streamed(rest, false).map(([piece]) => piece),
      name + ': the pieces after the first');
  }
});

test('the first clause is handed to speech as soon as the word after it has begun, before the sentence ends', () => {
  const [[piece, at], [, next]] = streamed(LYON, true);
  assert.equal(piece, 'Sure, here is what I found about the trains to Lyon,');
  assert.equal(at, LYON.indexOf('including ') + 'including '.length, 'handed over with the word after it');
  assert.ok(at < LYON.indexOf('tomorrow.') && next === Infinity, 'the sentence is still arriving');
});

test('a reply that starts with a paragraph break, or is cut short: the first pause still holds, nothing is lost', () => {
  assert.deepEqual(streamed('\n\nIn short, the two trains that still have seats leave at six and seven – both from ' +
    'the main station.', true).map(([piece]) => piece),
  ['In short, the two trains that still have seats leave at six and seven –', 'both from the main station.']);
  assert.deepEqual(streamed('It costs 3.', true).map(([piece]) => piece), ['It costs 3.']);
  assert.deepEqual(streamed('Open `unfinished code, and more words to make it long enough', true).map(([p]) => p),
    ['Open `unfinished code, and more words to make it long enough']);
  const long = 'word '.repeat(100);
  assert.deepEqual(streamed(long, true).map(([piece]) => piece.length), [299, 199], 'no piece over 300 characters');
});
