// Reply text as the avatar's voice should read it.

// Emoji and their joiners, selectors and tags, by whole code point (the u flag keeps surrogate pairs together).
// Joiners and selectors are listed on purpose: each is removed on its own, whatever it was joined to.
// eslint-disable-next-line no-misleading-character-class
const EMOJI_PATTERN = new RegExp('[\\u{1F600}-\\u{1F64F}\\u{1F300}-\\u{1F5FF}\\u{1F680}-\\u{1F6FF}' +
  '\\u{1F1E0}-\\u{1F1FF}\\u{2600}-\\u{27BF}\\u{FE00}-\\u{FE0F}\\u{1F900}-\\u{1F9FF}\\u{1FA00}-\\u{1FA6F}' +
  '\\u{1FA70}-\\u{1FAFF}\\u{200D}\\u{20E3}\\u{E0020}-\\u{E007F}]', 'gu');

// Two line feeds or more (lines of blanks between them included), with the character before them.
const PARAGRAPH_BREAK = /(\S?)[^\S\n]*(?:\n[^\S\n]*){2,}/g;
// A paragraph break after one of these is already a pause: no full stop is added.
const SENTENCE_END = /[.!?。！？]/;

/* Reply text as the voice should read it: Markdown marks, tables, rules and emoji removed, paragraph breaks
   turned into a spoken pause (a full stop, unless the paragraph already ended with one). The order of the steps
   matters (code before emphasis, bullets before rules). */
export function cleanMarkdown(text) {
  return String(text)
    .replace(/```[\s\S]*?```/g, ' code block ')
    .replace(/`([^`]+)`/g, '$1')
    .replace(/!\[([^\]]*)\]\([^)]+\)/g, '$1')
    .replace(/\[([^\]]+)\]\([^)]+\)/g, '$1')
    .replace(/^#{1,6}\s+/gm, '')
    .replace(/(\*\*|__)(.*?)\1/g, '$2')
    .replace(/(\*|_)(.*?)\1/g, '$2')
    .replace(/~~(.*?)~~/g, '$1')
    .replace(/^[\s]*[-*+]\s+/gm, '')
    .replace(/^[\s]*\d+\.\s+/gm, '')
    .replace(/^>\s+/gm, '')
    .replace(/---+/g, '')
    .replace(/\|/g, ' ')
    .replace(PARAGRAPH_BREAK, (_, before) => (!before || SENTENCE_END.test(before) ? before + ' ' : before + '. '))
    .replace(/\n/g, ' ')
    .replace(EMOJI_PATTERN, '')
    .replace(/\s{2,}/g, ' ')
    .trim();
}
