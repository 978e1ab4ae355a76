// Reply text as the avatar's voice reads it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cleanMarkdown } from '../../page/script/speakable.js';

test('cleanMarkdown: marks, tables, rules and emoji removed; paragraph breaks become a pause', () => {
  const cases = [
    ['# Heading\n\nA line with *word* in it', 'Heading. A line with word in it'],
    ['## Title\nText', 'Title Text'],
    ['Intro line\n\n- first item\n- second item', 'Intro line first item second item'],
    ['Intro line\n\n1. first\n2. second', 'Intro line first second'],
    ['Above\n---\nBelow', 'Above. Below'],
    ['| cell a | cell b | cell c |', 'cell a cell b cell c'],
    ['See [the docs](https://example.com/x) and ![a chart](chart.png).', 'See the docs and a chart.'],
    ['Call my__snake__name or __dunder__ now', 'Call mysnakename or dunder now'],
    ['Compute 2 * 3 * 4 please', 'Compute 2 3 4 please'],
    ['Only one * star here', 'Only one * star here'],
    ['**Bold**, ~~gone~~ and `inline code`', 'Bold, gone and inline code'],
    ['```js\nconst x = 1;\n```\nThe line after', 'code block The line after'],
    ['> quoted words', 'quoted words'],
    ['Hello 😀 world', 'Hello world'],
    ['Done ✅.', 'Done .'],
    ['Press 1️⃣ now', 'Press 1 now'],
    ['Family 👨‍👩‍👧 and flag 🇩🇪 and ☀️ sun 🦊🪐', 'Family and flag and sun'],
    ['😀', ''],
    ['  \n\t ', ''],
    // The pause adds a full stop only where the paragraph did not already end a sentence.
    ['It closes it.\n\nParagraph two', 'It closes it. Paragraph two'],
    ['Really?! \n\nYes', 'Really?! Yes'],
    ['A title\n \n\nText', 'A title. Text'],
    ['你好。\n\n下一段', '你好。 下一段'],
    ['\n\nLeading break', 'Leading break'],
  ];
  for (const [input, expected] of cases) assert.equal(cleanMarkdown(input), expected, JSON.stringify(input));
});
