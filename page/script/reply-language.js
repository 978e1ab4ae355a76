// The language a reply is written in, guessed from its text, so that this computer's voice can read it with a
// voice of that language (the host keeps the user's own voice when it has none). A guess only where the text
// is clear about it: its script, or, in Latin letters, its most common short words; else ''.

// Scripts that name their language well enough, when most of a text's letters are in them. Japanese writes kana
// among the Han characters it shares with Chinese; Ukrainian has letters of its own among the Cyrillic ones.
const SCRIPTS = [
  ['ja', /[\u3040-\u30ff\u4e00-\u9fff]/gu, /[\u3040-\u30ff]/u],
  ['zh', /[\u4e00-\u9fff]/gu],
  ['ko', /[\uac00-\ud7af]/gu],
  ['uk', /[\u0400-\u04ff]/gu, /[\u0454\u0456\u0457\u0491]/u],
  ['ru', /[\u0400-\u04ff]/gu],
  ['el', /[\u0370-\u03ff]/gu],
  ['he', /[\u0590-\u05ff]/gu],
  ['ar', /[\u0600-\u06ff]/gu],
  ['hi', /[\u0900-\u097f]/gu],
  ['th', /[\u0e00-\u0e7f]/gu],
];

// Words that are common in one language and rare in the others.
const WORDS = {
  en: 'the and is are you that this with for have not was what it of',
  de: 'der die das und ist nicht ich sie mit ein eine auf für auch sich dem den',
  fr: 'le la les et est une des pas que qui pour dans avec vous sur au du',
  es: 'el los las una por que con para está del pero más como es muy también',
  it: 'il gli che non una per sono della con anche questo ma come del nel',
  pt: 'os uma não que com para são do da mas também está você isso em',
  nl: 'de het een en is niet dat ik je met voor zijn op van ook maar',
  sv: 'och att det är en som på för inte med jag har av till den',
  pl: 'i nie to jest się na że w z do jak tak ale co',
};
const WORD_SETS = Object.entries(WORDS).map(([lang, list]) => [lang, new Set(list.split(' '))]);
// At least this many telling words, and the best language this much ahead of the next.
const MIN_HITS = 3;
const LEAD = 1.5;

/* The language tag of `text` ('de', 'ja'), or '' when the text does not say clearly. */
export function guessLanguage(text) {
  const sample = String(text || '');
  const letters = (sample.match(/\p{L}/gu) || []).length;
  for (const [lang, script, mark] of SCRIPTS) {
    const inScript = (sample.match(script) || []).length;
    if (inScript * 2 > letters && (!mark || mark.test(sample))) return lang;
  }
  const words = sample.toLowerCase().match(/\p{L}+/gu) || [];
  const scores = WORD_SETS.map(([lang, set]) => [lang, words.reduce((n, w) => n + (set.has(w) ? 1 : 0), 0)]);
  scores.sort((a, b) => b[1] - a[1]);
  const [best, second] = scores;
  if (best[1] < MIN_HITS || best[1] < second[1] * LEAD) return '';
  return best[0];
}
