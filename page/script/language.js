// The interface's language in Settings (offered by the host only): "As the desktop" or one of the languages Mireo
// ships, each named in its own language. Saving another puts it in force at once, in the page and the host alike:
// the host hands over that language's catalog, and everything on the screen is drawn in it.

import { N_, onLanguageChange, t, useCatalog } from './i18n.js';
import { hostLanguage } from './host.js';
import { ui } from './ui.js';

const ENGLISH_CATALOG = Object.freeze({ lang: 'en', plural: 'one-other', texts: {} });
const LANGUAGE_HINT = N_('Menus, notices and this window. The agent answers in the language you write in.');
const LANGUAGE_UNREAD = N_('The languages could not be read: {reason}');

// What the host said last: { setting, active, languages: [{ tag, name }] }, or null before it said anything.
let choices = null;

function drawLanguageRow() {
  ui.cfgLanguageHint.textContent = t(LANGUAGE_HINT);
  if (!choices) return;
  const desktop = ui.cfgLanguage.options[0];
  for (const option of [...ui.cfgLanguage.options]) if (option !== desktop) option.remove();
  for (const { tag, name } of choices.languages) {
    const option = document.createElement('option');
    option.value = tag;
    option.textContent = name;
    // Each name is read and drawn as its own language, whatever the page's is.
    option.lang = tag;
    ui.cfgLanguage.appendChild(option);
  }
  ui.cfgLanguage.value = choices.setting;
}

/* Shows the row as the host has it now (for Settings as it opens); hidden without a host that offers it. */
export async function refreshLanguageRow() {
  const language = hostLanguage();
  ui.settingsLanguageSection.classList.toggle('hidden', !language);
  if (!language) return;
  try {
    choices = await language.get();
    drawLanguageRow();
  } catch (err) {
    ui.cfgLanguageHint.textContent = t(LANGUAGE_UNREAD, { reason: String(err && err.message ? err.message : err) });
  }
}

/*
 * Puts the row's language in force when it changed (part of Settings' Save). Resolves with '' or with why the
 * choice is in force now but will not last to the next start; rejects when the host refused it.
 */
export async function saveLanguage() {
  const language = hostLanguage();
  if (!language || !choices || ui.cfgLanguage.value === choices.setting) return '';
  const answer = await language.set(ui.cfgLanguage.value);
  choices = answer.choices;
  useCatalog(answer.catalog || ENGLISH_CATALOG);
  return answer.problem || '';
}

onLanguageChange(drawLanguageRow);
