// The gateway set-up helpers of Settings and of the first-start steps: Test connection (asks the gateway for its
// agents with what was typed, before anything is saved) and Use this computer's OpenClaw (fills in both fields).

import { errorText } from './errors.js';
import { certificateFault, gatewayErrorHint, gatewayErrorText, mediaType, sniffedType } from './gateway-answers.js';
import { checkGatewayAddress } from './address.js';
import { hostBridge, invokeHost } from './host.js';
import { drawText, formatList, N_, t, tn } from './i18n.js';
import { DEFAULTS } from './settings.js';
import { ui, whileBusy } from './ui.js';

const MODELS_PATH = '/v1/models';
const TESTING_TEXT = N_('Asking the gateway…');
const READING_LOCAL_TEXT = N_("Reading this computer's OpenClaw configuration…");
const IMPORTED_TEXT = N_("Filled in from this computer's OpenClaw. Save to keep it.");
const IMPORTED_ONBOARDING_TEXT = N_("Filled in from this computer's OpenClaw. Next keeps it.");
// Worded as the host's test of the connection says it; errors.js shows both in the language in force.
const NOT_A_MODEL_LIST_TEXT = "The gateway's answer has no list of models. Is the address right?";

/* The address and token fields of one overlay, its two buttons and its result line. */
function gatewayForm(prefix) {
  return {
    address: ui[prefix + 'Openclaw'],
    token: ui[prefix + 'Token'],
    // Settings only; the first-start steps have none.
    caFile: ui[prefix + 'CaFile'] || null,
    test: ui[prefix + 'TestConnection'],
    useLocal: ui[prefix + 'UseLocal'],
    result: ui[prefix + 'GatewayResult'],
    importedText: prefix === 'ob' ? IMPORTED_ONBOARDING_TEXT : IMPORTED_TEXT,
  };
}

export const gatewayForms = { cfg: gatewayForm('cfg'), ob: gatewayForm('ob') };

/* `text` is a text, or a function that gives it in the language in force (drawText). kind: 'ok', 'error' or ''
   (neutral, e.g. while waiting). A line that appears is scrolled into view: below the buttons it can sit past the
   visible end of the dialog's body, and the click would seem to do nothing. */
export function showGatewayResult(form, text, kind) {
  drawText(form.result, text);
  form.result.classList.toggle('ok', kind === 'ok');
  form.result.classList.toggle('error', kind === 'error');
  if (form.result.textContent) form.result.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

// Model ids that stand for the default agent rather than name one.
const DEFAULT_AGENT_ALIASES = ['openclaw', 'openclaw/default'];
// Agent names shown in one result line; more are counted.
const AGENT_NAMES_SHOWN = 6;

/* The agents behind a gateway's model ids, by name and once each: "openclaw/<name>" names an agent, the aliases
   name none; an id of a server that is not OpenClaw is taken as its own name. */
function agentNames(ids) {
  const names = [];
  for (const id of ids) {
    if (typeof id !== 'string' || id === '' || DEFAULT_AGENT_ALIASES.includes(id)) continue;
    const named = /^(?:openclaw\/|openclaw:|agent:)(.+)$/.exec(id);
    const name = named ? named[1] : id;
    if (!names.includes(name)) names.push(name);
  }
  return names;
}

function connectedText(ids) {
  const names = agentNames(ids);
  if (names.length === 0) return ids.length ? t('Connected. The default agent answers.') : t('Connected. The gateway lists no agents.');
  if (names.length === 1) return t('Connected. Agent {name} answers.', { name: names[0] });
  const more = names.length - AGENT_NAMES_SHOWN;
  const shown = names.slice(0, AGENT_NAMES_SHOWN);
  if (more <= 0) return t('Connected. Agents: {names}.', { names: formatList(shown) });
  return tn('Connected. Agents: {names} and {n} more.', 'Connected. Agents: {names} and {n} more.', more,
    { names: formatList(shown) });
}

/* The model ids (agent targets) the gateway at `address` lists for `token`, trusting the CA file `caFile` when it
   is not null (the one typed, not yet saved); rejects with an error text. */
async function askForModels(address, token, caFile) {
  if (hostBridge()) {
    const args = caFile === null ? { openclawUrl: address, token } : { openclawUrl: address, token, caFile };
    const ids = JSON.parse(await invokeHost('test_gateway_connection', args));
    if (!Array.isArray(ids)) throw NOT_A_MODEL_LIST_TEXT;
    return ids;
  }
  const response = await fetch(address + MODELS_PATH, { headers: { Authorization: 'Bearer ' + token } });
  const body = await response.text();
  if (!response.ok) throw 'HTTP ' + response.status + ': ' + body;
  let value;
  try {
    value = JSON.parse(body);
  } catch {
    const type = mediaType(response.headers.get('content-type')) || sniffedType(body);
    // Worded as the host's test says it.
    throw 'The gateway answered with ' + type + ', not a model list. Is the address right?';
  }
  if (!value || !Array.isArray(value.data)) throw NOT_A_MODEL_LIST_TEXT;
  return value.data.map((model) => model && model.id);
}

/* The result line for a failed test: the same hints as the chat's error lines, with what the gateway said. */
function connectionFailureText(err) {
  const text = errorText(err);
  const answered = /^HTTP (\d{3}): ?([\s\S]*)$/.exec(text);
  const status = answered ? Number(answered[1]) : 0;
  const hint = gatewayErrorHint(status, text);
  // A certificate refused: which one and why, not the address the request went to.
  const fault = status ? '' : certificateFault(text);
  if (fault) return [fault.charAt(0).toUpperCase() + fault.slice(1) + '.', hint].filter(Boolean).join(' ');
  if (answered) {
    const said = gatewayErrorText(status, answered[2]);
    return hint ? hint + ' (' + said + ')' : said;
  }
  return hint || text;
}

async function testGatewayConnection(form) {
  const typed = form.address.value.trim() || DEFAULTS.openclaw;
  const checked = checkGatewayAddress(typed);
  if (checked.error) {
    showGatewayResult(form, () => checkGatewayAddress(typed).error, 'error');
    form.address.focus();
    return;
  }
  await whileBusy(form.test, async () => {
    showGatewayResult(form, () => t(TESTING_TEXT), '');
    try {
      const caFile = form.caFile ? form.caFile.value.trim() : null;
      const ids = await askForModels(checked.address, form.token.value.trim(), caFile);
      showGatewayResult(form, () => connectedText(ids), 'ok');
    } catch (err) {
      showGatewayResult(form, () => connectionFailureText(err), 'error');
    }
  });
}

/* Fills in the fields from the local gateway's configuration; nothing is saved until the user saves. */
async function useLocalGateway(form) {
  await whileBusy(form.useLocal, async () => {
    showGatewayResult(form, () => t(READING_LOCAL_TEXT), '');
    try {
      const found = JSON.parse(await invokeHost('read_local_openclaw_config'));
      form.address.value = found.openclawUrl;
      form.token.value = found.token;
      showGatewayResult(form, () => t(form.importedText), 'ok');
    } catch (err) {
      showGatewayResult(form, () => errorText(err), 'error');
    }
  });
}

for (const form of Object.values(gatewayForms)) {
  form.test.addEventListener('click', () => testGatewayConnection(form));
  // Only the host can read a file of this computer; a plain browser has no such button.
  form.useLocal.hidden = !hostBridge();
  form.useLocal.addEventListener('click', () => useLocalGateway(form));
}
