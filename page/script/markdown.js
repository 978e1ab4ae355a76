// Reply Markdown as markup for a bubble.

export function escapeHtml(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

// Text without a space for this long gets a break opportunity after every so many characters: the engine lays out
// one very long word far more slowly than the same text in pieces (a pasted key or link list stalled the page).
const LONG_RUN = 64;
// Stands for a break opportunity until the text is markup (a private-use character, kept by escaping).
const RUN_BREAK = '\uE000';
const LONG_RUN_PATTERN = new RegExp('\\S{' + LONG_RUN + '}(?=\\S)', 'g');

function markLongRuns(text) {
  return text.replace(LONG_RUN_PATTERN, (run) => run + RUN_BREAK);
}

function breaksAsMarkup(html) {
  return html.replaceAll(RUN_BREAK, '<wbr>');
}

/* Plain text as markup, with break opportunities in its long runs. */
export function plainMarkup(text) {
  return breaksAsMarkup(escapeHtml(markLongRuns(String(text))));
}

/*
 * Reply Markdown to markup. The reply is escaped first, so nothing in it can form an element or an attribute;
 * every later step only wraps escaped text in fixed tags without attributes.
 */
export function renderMd(text) {
  let html = escapeHtml(markLongRuns(String(text)));
  html = html.replace(/```[\s\S]*?```/g, (block) => '<code>' + block.slice(3, -3).trim() + '</code>');
  html = html.replace(/`([^`]+)`/g, '<code>$1</code>');
  // "* item" lines are list items; written as "- item" here so that bold and emphasis do not pair their
  // asterisks with those of other lines.
  html = html.replace(/^\* /gm, '- ');
  html = html.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>');
  html = html.replace(/\*([^*]+)\*/g, '<em>$1</em>');
  html = html.replace(/^[-*] (.+)/gm, '<li>$1</li>');
  const firstItem = html.indexOf('<li>');
  if (firstItem !== -1) {
    const listEnd = html.lastIndexOf('</li>') + '</li>'.length;
    html = html.slice(0, firstItem) + '<ul>' + html.slice(firstItem, listEnd) + '</ul>' + html.slice(listEnd);
  }
  html = html.replace(/\n{2,}/g, '</p><p>');
  html = html.replace(/\n/g, '<br>');
  html = '<p>' + html + '</p>';
  // The line break that ended the list's last line would show as an empty line under the list.
  return breaksAsMarkup(html.replace(/<\/ul><\/p><p>/g, '</ul>').replace(/<\/ul><br>/g, '</ul>'));
}
