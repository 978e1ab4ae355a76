// Message list and message box: reply rendering, hostile replies, the bubble actions, the typing bubble, the chat
// toggle and the box's keys and height.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useConversationSuite, bubbles, waitUntil } from './conversation-kit.mjs';
import { sse } from './fake-gateway.mjs';

const suite = useConversationSuite();

const waitForAgents = (page, n) => waitUntil(
  () => page.evaluate((k) => document.querySelectorAll('#messages .msg.agent').length >= k, n),
  { message: n + ' agent bubble(s)' });

test('replies show as written: lines after a list keep their breaks, no blank line after a list, no end margin, actions inside', async (t) => {
  const { page } = await suite.open(t, { widget: { ready: false } });
  // What is shown, as the browser lays it out (innerText follows hidden and removed breaks).
  const cases = [
    ['list, then a line', '- a\n- b\nAfter', 'a\nb\nAfter'],
    ['list, blank line, two lines', '- a\n- b\n\nline A\nline B', 'a\nb\nline A\nline B'],
    ['paragraph, list, paragraph', 'Intro\n\n- a\n- b\n\nOutro', 'Intro\n\na\nb\nOutro'],
    ['an indented item under an item, then two lines', '- a\n  - nested\n- c\ntext\nmore', 'a\n- nested\nc\ntext\nmore'],
    ['two lists around a paragraph of two lines', '- a\n\nMiddle one\nMiddle two\n\n- b\nend', 'a\n\nMiddle one\nMiddle two\n\nb\nend'],
    ['two paragraphs', 'p1\n\np2', 'p1\n\np2'],
    ['lines only', 'one\ntwo', 'one\ntwo'],
  ];
  const got = await page.evaluate((texts) => texts.map((text) => {
    mireoPage.addMessage(text, 'agent');
    const bubble = [...document.querySelectorAll('#messages .msg.agent')].pop();
    const bar = bubble.querySelector('.msg-actions');
    bar.remove();
    const shown = bubble.innerText;
    bubble.appendChild(bar);
    // Space under the last paragraph (the markup always ends with one): the action bar's 4 px, no margin. The
    // bar lies inside the bubble, clear of its text and of its edge.
    const last = bubble.querySelector(':scope > p:last-of-type');
    const box = bubble.getBoundingClientRect();
    const barBox = bar.getBoundingClientRect();
    const below = barBox.top - last.getBoundingClientRect().bottom;
    const inside = barBox.left >= box.left && barBox.right <= box.right && barBox.top >= box.top &&
      barBox.bottom <= box.bottom;
    return { shown, below: Math.round(below), inside };
  }), cases.map((c) => c[1]));
  cases.forEach(([name, , shown], i) => {
    assert.equal(got[i].shown, shown, name);
    assert.ok(got[i].below >= 0 && got[i].below <= 6, name + ': ' + got[i].below + ' px under the last line');
    assert.ok(got[i].inside, name + ': the actions reach out of the bubble');
  });
});

test('reply text can be selected, and the newest reply\'s actions are not cut off', async (t) => {
  const { page } = await suite.open(t, { widget: { ready: false } });
  await page.evaluate(() => {
    for (let i = 0; i < 8; i++) mireoPage.addMessage('Filler reply number ' + i, i % 2 ? 'user' : 'agent');
    mireoPage.addMessage('The newest reply, selectable', 'agent');
  });
  const newest = page.locator('#messages .msg.agent').last();
  // Looked at before the clicks that select: focusing the bubble may scroll the list by a few pixels.
  await newest.hover();
  const boxes = await page.evaluate(() => {
    const list = document.getElementById('messages');
    const bar = [...list.querySelectorAll('.msg-actions')].pop();
    return { bar: bar.getBoundingClientRect().bottom, list: list.getBoundingClientRect().bottom,
      scrolled: list.scrollTop + list.clientHeight >= list.scrollHeight - 1 };
  });
  assert.ok(boxes.scrolled, 'the list is at its bottom');
  assert.ok(boxes.bar <= boxes.list + 0.5, 'action bar bottom ' + boxes.bar + ' below the list\'s ' + boxes.list);

  await newest.locator('p').dblclick();
  assert.ok((await page.evaluate(() => String(getSelection()))).length > 0, 'a double click selects a word');
  await newest.locator('p').click({ clickCount: 3 });
  assert.match(await page.evaluate(() => String(getSelection())), /The newest reply, selectable/);
});

test('hostile replies show as text: nothing runs, no element or attribute comes from the reply', async (t) => {
  const { page, gw, pageErrors } = await suite.open(t);
  const hostile = [
    '<script>window.__pwned = 1</script>',
    '<img src=x onerror="window.__pwned = 2">',
    '**<img src=x onerror=window.__pwned=3>**',
    '`<svg onload=window.__pwned=4>`',
    '[click me](javascript:window.__pwned=5) <a href="javascript:window.__pwned=5">link</a>',
    '*" onmouseover="window.__pwned=6" x="*',
    "- ' autofocus onfocus='window.__pwned=7' '",
    '```\n</code><iframe srcdoc="<script>parent.__pwned=8</script>"></iframe>\n```',
    '&lt;b&gt;not bold&lt;/b&gt; &amp;amp; &#x3C;i&#x3E;',
    '<style>body{display:none}</style><form action=x><input name=y></form>',
  ];
  for (const [i, reply] of hostile.entries()) {
    gw.stream(sse([reply]));
    await page.evaluate((n) => mireoPage.sendMessage('<b>user ' + n + '</b> **not bold**'), i);
    await waitForAgents(page, i + 1);
  }
  const report = await page.evaluate(() => {
    const allowed = new Set(['P', 'BR', 'CODE', 'STRONG', 'EM', 'UL', 'LI']);
    const found = [];
    for (const bubble of document.querySelectorAll('#messages .msg')) {
      for (const el of bubble.querySelectorAll('*')) {
        if (el.closest('.msg-actions')) continue;
        if (!allowed.has(el.tagName) || el.attributes.length) found.push(el.outerHTML);
      }
    }
    return { pwned: window.__pwned, found, bodyShown: getComputedStyle(document.body).display };
  });
  assert.deepEqual(report, { pwned: undefined, found: [], bodyShown: 'block' });
  const shown = await bubbles(page);
  const agents = shown.filter((b) => b.type === 'agent');
  assert.ok(agents[0].text.includes('<script>window.__pwned = 1</script>'), agents[0].text);
  assert.ok(agents[1].text.includes('<img src=x onerror="window.__pwned = 2">'), agents[1].text);
  assert.ok(agents[4].text.includes('[click me](javascript:window.__pwned=5)'), agents[4].text);
  assert.equal(agents[8].text, '&lt;b&gt;not bold&lt;/b&gt; &amp;amp; &#x3C;i&#x3E;');
  const users = shown.filter((b) => b.type === 'user');
  assert.equal(users[0].text, '<b>user 0</b> **not bold**');
  assert.deepEqual(pageErrors, []);
});

test('Copy puts the Markdown source on the clipboard and shows the check for a while; Speak speaks the clean text',
  async (t) => {
    const { page, gw, widget } = await suite.open(t);
    const reply = 'Here is **bold** and a [link](https://example/page) 😀!';
    gw.stream(sse([reply]));
    await page.evaluate(() => mireoPage.sendMessage('copy test'));
    await waitForAgents(page, 1);
    const spokenByTurn = 1;
    await widget.waitForSpeaks(spokenByTurn);
    const bubble = page.locator('#messages .msg.agent').first();
    await bubble.hover();
    const copy = bubble.locator('.msg-action-btn[title="Copy"]');
    await copy.click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), reply);
    await waitUntil(async () => (await copy.innerHTML()).includes('#4ade80'), { message: 'the check icon' });
    await waitUntil(async () => !(await copy.innerHTML()).includes('#4ade80'), { message: 'the copy icon again' });

    await bubble.hover();
    await bubble.locator('.msg-action-btn[title="Speak"]').click();
    const speaks = await widget.waitForSpeaks(spokenByTurn + 1);
    assert.deepEqual(speaks, ['Here is bold and a link !', 'Here is bold and a link !']);
    assert.equal(await page.evaluate(() => mireoPage.currentlySpeaking), false, 'the Speak action bypasses the queue');
  });

test('a failed clipboard write leaves the copy icon', async (t) => {
  const { page, gw } = await suite.open(t);
  gw.stream(sse(['Text.']));
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
    mireoPage.sendMessage('x');
  });
  await waitForAgents(page, 1);
  const bubble = page.locator('#messages .msg.agent').first();
  await bubble.hover();
  const copy = bubble.locator('.msg-action-btn[title="Copy"]');
  const before = await copy.innerHTML();
  await copy.click();
  // The Speak button is the next thing on the page to change; by then a successful copy would have shown.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r))));
  assert.equal(await copy.innerHTML(), before);
});

test('a very long text shows folded under "Show all", which shows every character of it; long runs can wrap', async (t) => {
  const { page } = await suite.open(t, { widget: { ready: false } });
  const key = 'k'.repeat(10000);
  const got = await page.evaluate((key) => {
    const cases = [['agent', 'Here it is: ' + key + ' and **more**'], ['user', key], ['agent', 'short ' + 'w'.repeat(200)]];
    return cases.map(([type, text]) => {
      const bubble = mireoPage.addMessage(text, type);
      const paragraph = bubble.querySelector('p') || bubble;
      return {
        shown: paragraph.textContent.length,
        ends: paragraph.textContent.slice(-1),
        button: bubble.querySelector('.msg-show-all')?.textContent ?? null,
        breaks: bubble.querySelectorAll('wbr').length,
        fits: bubble.scrollWidth <= bubble.clientWidth,
      };
    });
  }, key);
  assert.ok(got[0].shown <= 2001, 'the opening only: ' + got[0].shown);
  assert.equal(got[0].ends, '…');
  assert.equal(got[0].button, 'Show all');
  assert.equal(got[1].button, 'Show all', 'a pasted message folds too');
  assert.equal(got[2].button, null, 'a short text is shown whole');
  assert.equal(got[2].breaks, 3, 'a run of 200 characters can break after every 64');
  assert.ok(got.every((g) => g.fits), 'no text runs out of its bubble');

  // From the keyboard: the whole text, the focus on the bubble, Copy still the whole source.
  await page.evaluate(() => document.querySelector('#messages .msg.agent .msg-show-all').focus());
  await page.keyboard.press('Enter');
  const whole = await page.evaluate(() => {
    const bubble = document.querySelector('#messages .msg.agent');
    const blocks = [...bubble.querySelectorAll('.msg-chunk')];
    return { text: blocks.map((b) => b.textContent).join(''), button: !!bubble.querySelector('.msg-show-all'),
      focused: document.activeElement === bubble, blocks: blocks.length };
  });
  assert.equal(whole.text, 'Here it is: ' + key + ' and more');
  assert.equal(whole.button, false);
  assert.equal(whole.focused, true);
  assert.ok(whole.blocks >= 2, 'in blocks: ' + whole.blocks);
});

test('typing bubble stays last; the chat toggle appears with the first bubble and a reply reopens the list', async (t) => {
  const { page, gw } = await suite.open(t);
  const toggle = page.locator('#chat-toggle-btn');
  assert.equal(await toggle.isVisible(), false);
  assert.equal(await toggle.getAttribute('class'), 'icon-btn active');
  await page.evaluate(() => { mireoPage.showTypingIndicator(); mireoPage.showTypingIndicator(); mireoPage.addMessage('Plain *text* <i>', 'system'); });
  assert.deepEqual((await bubbles(page)).map((b) => b.type + ':' + b.text), ['system:Plain *text* <i>', 'typing:']);
  assert.equal(await page.locator('#messages .typing-dots span').count(), 3);
  assert.equal(await toggle.isVisible(), true);
  // A line of what the agent does grows the indicator: a full list at its end shows the whole indicator.
  const indicatorBelowList = () => page.evaluate(() => {
    for (let i = 0; i < 30; i++) mireoPage.addMessage('Filler ' + i, 'system');
    mireoPage.showActivity('Using web_search…');
    const list = document.getElementById('messages').getBoundingClientRect();
    return document.querySelector('#messages .msg.typing').getBoundingClientRect().bottom - list.bottom;
  });
  assert.ok(await indicatorBelowList() <= 0.5, 'the activity line is not cut off at the list\'s end');
  await page.evaluate(() => mireoPage.hideTypingIndicator());

  await toggle.click();
  assert.deepEqual(await page.evaluate(() => [document.getElementById('messages').className, document.getElementById('chat-toggle-btn').classList.contains('active')]), ['hidden', false]);
  gw.stream(sse(['Back.']));
  await page.evaluate(() => mireoPage.sendMessage('voice off'));
  await waitForAgents(page, 1);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('messages').className, document.getElementById('chat-toggle-btn').classList.contains('active')]), ['', true]);

  await toggle.click();
  await page.click('#mic-btn');
  assert.equal(await page.evaluate(() => mireoPage.widgetVoiceActive), true);
  gw.stream(sse(['Still hidden.']));
  await page.evaluate(() => mireoPage.sendMessage('voice on'));
  await waitForAgents(page, 2);
  assert.equal(await page.evaluate(() => document.getElementById('messages').className), 'hidden');
});

test('the message box: Enter sends the trimmed text, Shift+Enter breaks the line, blanks stay, height up to 80 px',
  async (t) => {
    const { page, gw } = await suite.open(t);
    const box = page.locator('#msg-input');
    await box.fill('   ');
    await box.press('Enter');
    assert.equal(await box.inputValue(), '   ');
    assert.equal(gw.chatRequests().length, 0);

    await box.fill('first line');
    const oneRow = await box.evaluate((el) => el.offsetHeight);
    await box.press('Shift+Enter');
    await box.pressSequentially('second');
    assert.equal(await box.inputValue(), 'first line\nsecond');
    const twoRows = await box.evaluate((el) => el.offsetHeight);
    assert.ok(twoRows > oneRow, 'grows from ' + oneRow + ' to ' + twoRows);
    await box.fill('first line\nsecond line' + '\nmore'.repeat(7));
    await box.press('Shift+Enter');
    await box.pressSequentially('more');
    assert.equal(await box.evaluate((el) => el.style.height), '80px');
    assert.equal(await box.evaluate((el) => el.offsetHeight), 80);

    gw.stream(sse(['Got it.']));
    await box.press('Enter');
    await waitForAgents(page, 1);
    assert.equal(gw.chatRequests()[0].json.messages[0].content, 'first line\nsecond line' + '\nmore'.repeat(8));
    assert.equal(await box.inputValue(), '');
    assert.ok((await box.evaluate((el) => el.offsetHeight)) <= oneRow, 'back to one row');

    await box.fill('  via the button  ');
    gw.stream(sse(['Ok.']));
    await page.click('#send-btn');
    await waitForAgents(page, 2);
    assert.equal(gw.chatRequests()[1].json.messages.at(-1).content, 'via the button');
    assert.equal(page.url().endsWith('/index.html'), true, 'no page load');
  });
