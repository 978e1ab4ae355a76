// Reading what a chat gateway answered: its reply, its errors, and the hints a user can act on.

import { N_, t } from './i18n.js';
import { TurnFailure } from './turn-outcomes.js';

export const STREAM_ERROR_TEXT = N_('The gateway reported an error');
const NO_REPLY_TEXT = N_('The answer holds no reply text (choices[0].message.content)');

// Hints shown under an error line, for the failures a user can mend. Plain text, never Markdown.
// The words of a hint that open Settings at the token field.
export const CHECK_TOKEN_WORDS = N_('Check it in Settings');
const HINT_NO_ENDPOINT = N_("This address has no chat completions endpoint. Is it enabled in the gateway's configuration?");
const HINT_NOT_LISTENING = N_('No gateway answers at this address. Is OpenClaw running?');
const HINT_SLOW_DOWN = N_('The gateway asks to slow down.');
const HINT_PRIVATE_CA = N_("If the gateway's certificate comes from a certificate authority of your own, name its CA file in Settings.");
const ERROR_BODY_SHOWN = 300;
// How the host and the web view word a request that got no answer at all (nothing listening, name unknown).
const NO_ANSWER_PATTERN = /error sending request|could not connect|failed to fetch|load failed|networkerror|connection refused/i;
// How the host words a server certificate it refused, the same for a request and for the live link.
const CERTIFICATE_FAULT_PATTERN = /\bthe certificate of \S+ .*$/;
const UNTRUSTED_CERTIFICATE_PATTERN = /^the certificate of \S+ is not trusted\b/;

/* The host's words for a refused certificate in an error text ("the certificate of <host> is not trusted (issued
   by <name>)", ...), or '' when the error is of another kind. */
export function certificateFault(errorText) {
  const found = typeof errorText === 'string' ? CERTIFICATE_FAULT_PATTERN.exec(errorText) : null;
  return found ? found[0] : '';
}

/*
 * The line for an error answer of the gateway, without the "⚠ ": "HTTP <status>", then ": " and what of the body
 * is worth reading: the message of a JSON error, else at most the first 300 characters of the body (an HTML
 * error page would otherwise fill the chat with markup).
 */
export function gatewayErrorText(status, body) {
  const head = 'HTTP ' + status;
  const text = typeof body === 'string' ? body.trim() : '';
  if (!text) return head;
  if (text.startsWith('{')) {
    try {
      const value = JSON.parse(text);
      const error = value && value.error;
      const message = typeof error === 'string' ? error : (error && error.message) || (value && value.message);
      if (typeof message === 'string' && message.trim()) return head + ': ' + message.trim();
    } catch {
      // not JSON after all: shown as text
    }
  }
  const chars = Array.from(text);
  return head + ': ' + (chars.length > ERROR_BODY_SHOWN ? chars.slice(0, ERROR_BODY_SHOWN).join('') + '…' : text);
}

/*
 * One short hint for an error the user can act on, in the language in force, or ''. `status` is the HTTP status of
 * the gateway's answer, or 0 when no answer came; `errorText` is the error's text, which tells a request that reached
 * nobody.
 */
export function gatewayErrorHint(status, errorText) {
  // TRANSLATORS: {check} is "Check it in Settings", translated on its own.
  if (status === 401 || status === 403) return t('The gateway refused the token. {check}.', { check: t(CHECK_TOKEN_WORDS) });
  if (status === 404) return t(HINT_NO_ENDPOINT);
  if (status === 429) return t(HINT_SLOW_DOWN);
  // The gateway answered, but with a certificate that was refused: it is listening.
  const fault = status ? '' : certificateFault(errorText);
  if (fault) return UNTRUSTED_CERTIFICATE_PATTERN.test(fault) ? t(HINT_PRIVATE_CA) : '';
  if (!status && typeof errorText === 'string' && NO_ANSWER_PATTERN.test(errorText)) return t(HINT_NOT_LISTENING);
  return '';
}

/* The media type of a Content-Type value, lower case and without parameters; '' when there is none. */
export function mediaType(contentType) {
  return typeof contentType === 'string' ? contentType.split(';')[0].trim().toLowerCase() : '';
}

function isJsonType(type) {
  return type === 'application/json' || type.endsWith('+json');
}

function notChatReplyError(type) {
  return new TurnFailure(t('The gateway answered with {type}, not a chat reply. Is the address right?', { type }));
}

/* What an unlabelled answer that is not JSON most likely is, for the line that names it. */
export function sniffedType(text) {
  return /^\s*</.test(text) ? 'text/html' : 'text/plain';
}

/*
 * The reply text of a whole (non-streamed) answer. `type` is its media type, or '' when it is not known (answers
 * through the host). A JSON answer is read as such; anything else is not a chat reply. onId(id) hears of the
 * answer's id (the gateway's run), when it has one.
 */
export function replyFromAnswer(answer, type, onId = () => {}) {
  if (type && !isJsonType(type)) throw notChatReplyError(type);
  let value;
  if (type) {
    value = JSON.parse(answer);
  } else {
    try {
      value = JSON.parse(answer);
    } catch {
      throw notChatReplyError(sniffedType(answer));
    }
  }
  if (value && typeof value.id === 'string' && value.id) onId(value.id);
  const content = value.choices[0].message.content;
  if (typeof content !== 'string') throw new Error(t(NO_REPLY_TEXT));
  return content;
}

/*
 * A host command's rejection as the failure it stands for: an error answer of the gateway ("HTTP <status>:
 * <body>") and a request that went quiet end the turn; anything else (nothing answered) is returned unchanged.
 */
export function hostFailure(err) {
  const text = typeof err === 'string' ? err : '';
  const answer = /^HTTP (\d{3}): ?([\s\S]*)$/.exec(text);
  if (answer) return new TurnFailure(gatewayErrorText(Number(answer[1]), answer[2]), Number(answer[1]));
  if (/^Request failed: timed out\b/.test(text)) return new TurnFailure(text);
  return err;
}
