// The language of a reply, guessed for this computer's voice: by script where most letters are in one, by its
// common short words in Latin letters, and '' where the text does not say clearly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { guessLanguage } from '../../page/script/reply-language.js';

test('the guess follows the script, then the common words, and stays empty when unsure', () => {
  const cases = [
    ['Hello, how are you? This is the answer and it is short.', 'en'],
    ['Guten Tag, das ist nicht die Antwort, die ich mit dir wollte.', 'de'],
    ['Bonjour, je ne sais pas si vous avez une réponse pour moi.', 'fr'],
    ['Hola, ¿cómo está? Es muy bueno para el día, pero más tarde.', 'es'],
    ['Ciao, questo non è per me ma anche per te, come sempre.', 'it'],
    ['Olá, você não sabe que isso é para os amigos da casa.', 'pt'],
    ['今日はいい天気ですね。', 'ja'],
    ['今天天气很好。', 'zh'],
    ['안녕하세요, 반갑습니다.', 'ko'],
    ['Привет, как дела?', 'ru'],
    ['Привіт, як справи? Це їхній дім.', 'uk'],
    ['Καλημέρα σας.', 'el'],
    // A word of another script inside an English reply does not make it that language.
    ['The word 東京 is Tokyo and that is the city of the year.', 'en'],
    // Too little to tell, or two languages as strong as each other.
    ['Ok.', ''],
    ['', ''],
    ['12:30, 14:45 and 3.14', ''],
    ['the and is der die das', ''],
  ];
  for (const [text, lang] of cases) assert.equal(guessLanguage(text), lang, text);
});
