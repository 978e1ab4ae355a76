// The gateway set-up helpers of Settings and of the first-start steps: Test connection (asks the gateway for its
// agents with what was typed, before anything is saved) and Use this computer's OpenClaw (fills in both fields).

import { errorText } from './errors.js';
import { certificateFault, gatewayErrorHint, gatewayErrorText, mediaType, sniffedType } from './gateway-answers.js';
import { checkGatewayAddress } from './address.js';
import { hostBridge, invokeHost } from './host.js';
import { DEFAULTS } from './settings.js';
import { ui, whileBusy } from './ui.js';

const MODELS_PATH = '/v1/models';
const TESTING_TEXT = 'Asking the gateway…';
const READING_LOCAL_TEXT = "Reading this computer's OpenClaw configuration…";
const IMPORTED_TEXT = "Filled in from this computer's OpenClaw. Save to keep it.";
const IMPORTED_ONBOARDING_TEXT = "Filled in from this computer's OpenClaw. Next keeps it.";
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

/* kind: 'ok', 'error' or '' (neutral, e.g. while waiting). A line that appears is scrolled into view: below
   the buttons it can sit past the visible end of the dialog's body, and the click would seem to do nothing. */
export function showGatewayResult(form, text, kind) {
  form.result.textContent = text;
  form.result.classList.toggle('ok', kind === 'ok');
  form.result.classList.toggle('error', kind === 'error');
  if (text) form.result.scrollIntoView({ block: 'nearest', inline: 'nearest' });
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
    const named = /^(?:openclaw[/:]|agent:)(.+)$/.exec(id);
    const name = named ? named[1] : id;
    if (!names.includes(name)) names.push(name);
  }
  return names;
}

function connectedText(ids) {
  const names = agentNames(ids);
  if (names.length === 0) return ids.length ? 'Connected. The default agent answers.' : 'Connected. The gateway lists no agents.';
  if (names.length === 1) return 'Connected. Agent ' + names[0] + ' answers.';
  const more = names.length - AGENT_NAMES_SHOWN;
  return 'Connected. Agents: ' + names.slice(0, AGENT_NAMES_SHOWN).join(', ') + (more > 0 ? ' and ' + more + ' more.' : '.');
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
  const checked = checkGatewayAddress(form.address.value.trim() || DEFAULTS.openclaw);
  if (checked.error) {
    showGatewayResult(form, checked.error, 'error');
    form.address.focus();
    return;
  }
  await whileBusy(form.test, async () => {
    showGatewayResult(form, TESTING_TEXT, '');
    try {
      const caFile = form.caFile ? form.caFile.value.trim() : null;
      showGatewayResult(form, connectedText(await askForModels(checked.address, form.token.value.trim(), caFile)), 'ok');
    } catch (err) {
      showGatewayResult(form, connectionFailureText(err), 'error');
    }
  });
}

/* Fills in the fields from the local gateway's configuration; nothing is saved until the user saves. */
async function useLocalGateway(form) {
  await whileBusy(form.useLocal, async () => {
    showGatewayResult(form, READING_LOCAL_TEXT, '');
    try {
      const found = JSON.parse(await invokeHost('read_local_openclaw_config'));
      form.address.value = found.openclawUrl;
      form.token.value = found.token;
      showGatewayResult(form, form.importedText, 'ok');
    } catch (err) {
      showGatewayResult(form, errorText(err), 'error');
    }
  });
}

for (const form of Object.values(gatewayForms)) {
  form.test.addEventListener('click', () => testGatewayConnection(form));
  // Only the host can read a file of this computer; a plain browser has no such button.
  form.useLocal.hidden = !hostBridge();
  form.useLocal.addEventListener('click', () => useLocalGateway(form));
}
