// Reply Markdown as a bubble's markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { renderMd } from '../../page/script/markdown.js';

test('renderMd: escape first, then code, bold, emphasis, one list, paragraphs and line breaks', () => {
  const cases = [
    ['**bold** and *italic*', '<p><strong>bold</strong> and <em>italic</em></p>'],
    ['- one\n- two', '<p><ul><li>one</li><br><li>two</li></ul></p>'],
    ['* one\n* two', '<p><ul><li>one</li><br><li>two</li></ul></p>'],
    ['Intro\n\n- a\n- b\n\nOutro', '<p>Intro</p><p><ul><li>a</li><br><li>b</li></ul>Outro</p>'],
    ['- a\n\nMiddle\n\n- b', '<p><ul><li>a</li></p><p>Middle</p><p><li>b</li></ul></p>'],
    ['```js\nconst a = 1;\nconst b = 2;\n```', '<p><code>js<br>const a = 1;<br>const b = 2;</code></p>'],
    ['Use `npm test` now', '<p>Use <code>npm test</code> now</p>'],
    ['a *multi\nline* emphasis', '<p>a <em>multi<br>line</em> emphasis</p>'],
    ['x < y && "a" > \'b\'', '<p>x &lt; y &amp;&amp; &quot;a&quot; &gt; &#39;b&#39;</p>'],
    ['line one\nline two\n\n\nnext paragraph', '<p>line one<br>line two</p><p>next paragraph</p>'],
    ['', '<p></p>'],
  ];
  for (const [input, expected] of cases) assert.equal(renderMd(input), expected, JSON.stringify(input));
});
