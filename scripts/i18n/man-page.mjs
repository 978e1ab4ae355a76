// The manual page's texts for the catalog, and the page in another language made from them. Translated are the
// section headings (.SH), the title line's manual name (the last argument of .TH) and each paragraph of running
// text (the lines between two requests, which roff fills into one paragraph anyway); requests and their other
// arguments (option names, file names) stay as they are.

function requestOf(line) {
  return line.startsWith('.') || line.startsWith("'");
}

// The arguments of a request line as roff splits them: by spaces, a quoted argument kept whole.
function argumentsOf(line) {
  return [...line.matchAll(/"((?:[^"]|"")*)"|(\S+)/g)].map((m) => (m[1] !== undefined ? m[1].replace(/""/g, '"') : m[2]));
}

/*
 * Walks `roff` and calls `text(id, line)` for each translatable text (its line, 1-based); returns the page with
 * each text replaced by what `text` returned.
 */
function walk(roff, text) {
  const lines = roff.split('\n');
  const out = [];
  let paragraph = [];
  let paragraphLine = 0;
  const endParagraph = () => {
    if (!paragraph.length) return;
    let translated = text(paragraph.join(' '), paragraphLine);
    // A translated paragraph is one line; one that would begin like a request is told apart from one.
    if (requestOf(translated)) translated = '\\&' + translated;
    out.push(translated);
    paragraph = [];
  };
  lines.forEach((line, i) => {
    if (!requestOf(line) && line.trim() !== '') {
      if (!paragraph.length) paragraphLine = i + 1;
      paragraph.push(line);
      return;
    }
    endParagraph();
    if (line.startsWith('.SH ')) {
      const heading = argumentsOf(line.slice(4)).join(' ');
      out.push('.SH "' + text(heading, i + 1).replace(/"/g, '""') + '"');
    } else if (line.startsWith('.TH ')) {
      const args = argumentsOf(line.slice(4));
      if (args.length >= 5) args[4] = text(args[4], i + 1);
      out.push('.TH ' + args.map((a, n) => (n < 2 ? a : '"' + a.replace(/"/g, '""') + '"')).join(' '));
    } else {
      out.push(line);
    }
  });
  endParagraph();
  return out.join('\n');
}

/* [{ id, line }] for the translatable texts of the manual page `roff`. */
export function manTexts(roff) {
  const texts = [];
  walk(roff, (id, line) => {
    texts.push({ id, line });
    return id;
  });
  return texts;
}

/* The manual page `roff` with each text that `translate(id)` knows (a non-empty answer) in its place. */
export function translatedManPage(roff, translate) {
  return walk(roff, (id) => translate(id) || id);
}
