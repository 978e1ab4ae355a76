// How any failure reads in one line of the page.

import { formatNumber, N_, t } from './i18n.js';

export const UNREACHABLE_TEXT = N_('Could not reach OpenClaw');

// What the HTTP commands answer is English, the bridge's own wording, which the page also reads by its words. The
// parts of it that are always the same are shown in the language in force; what follows them (libcurl's words, the
// gateway's, a file's name) stays as it came. Each row: the wording, and the text it is shown as.
const HOST_WORDINGS = [
  [/^Request failed: timed out: nothing received for (\d+) s$/,
    (m) => t('Request failed: timed out: nothing received for {seconds} s', { seconds: formatNumber(Number(m[1])) })],
  [/^Request failed: ([\s\S]*)$/, (m) => t('Request failed: {detail}', { detail: m[1] })],
  [/^Failed to reach OpenClaw: ([\s\S]*)$/, (m) => t('Failed to reach OpenClaw: {detail}', { detail: m[1] })],
  [/^The gateway answered with an unlabelled answer, not a model list\. Is the address right\?$/,
    () => t('The gateway answered with an unlabelled answer, not a model list. Is the address right?')],
  [/^The gateway answered with (\S+), not a model list\. Is the address right\?$/,
    (m) => t('The gateway answered with {type}, not a model list. Is the address right?', { type: m[1] })],
  [/^The gateway's answer has no list of models\. Is the address right\?$/,
    () => t("The gateway's answer has no list of models. Is the address right?")],
  [/^Could not use OpenClaw's configuration: ([\s\S]*)$/,
    (m) => t("Could not use OpenClaw's configuration: {detail}", { detail: configProblem(m[1]) })],
  [/^there is no file (.+) \(is OpenClaw set up on this computer\?\)$/, noConfigFile],
];

function noConfigFile(m) {
  return t('there is no file {file} (is OpenClaw set up on this computer?)', { file: m[1] });
}

/* What is wrong with OpenClaw's configuration file, as the host says it: the common cases in the language in force. */
function configProblem(detail) {
  const missing = /^there is no file (.+) \(is OpenClaw set up on this computer\?\)$/.exec(detail);
  if (missing) return noConfigFile(missing);
  const noToken = /^(.+) sets no gateway token \(gateway\.auth\.token\)$/.exec(detail);
  if (noToken) return t('{file} sets no gateway token (gateway.auth.token)', { file: noToken[1] });
  return detail;
}

/* A text of the host's in the language in force, where the page knows its wording; else as it came. */
export function hostText(text) {
  for (const [pattern, shown] of HOST_WORDINGS) {
    const m = pattern.exec(text);
    if (m) return shown(m);
  }
  return text;
}

/* The text shown after "⚠ ": a bridge error is already a text; anything else shows its message. */
export function errorText(err) {
  if (typeof err === 'string') return err ? hostText(err) : t(UNREACHABLE_TEXT);
  if (err && typeof err.message === 'string' && err.message !== '') return hostText(err.message);
  return t(UNREACHABLE_TEXT);
}
