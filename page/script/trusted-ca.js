// The CA file the user names in Settings, for a gateway whose certificate comes from a certificate authority of
// their own (a reverse proxy with a private CA). The page keeps its path in the settings record; the host reads
// the file, and both of its doors (the HTTP requests and the live link) trust its certificates beside the
// built-in roots, from the next connection on. Only the host can read a file of this computer: a plain browser
// has no such field.

import { errorText } from './errors.js';
import { hostBridge, invokeHost } from './host.js';
import { N_, t } from './i18n.js';
import { notify } from './notices.js';
import { config } from './settings.js';

const NOT_TRUSTED_TEXT = N_('The CA file named in Settings is not trusted: {reason} Until it is mended there, only the ' +
  'built-in certificates are trusted.');

// The path the host trusts now ('' for none), as far as this page has told it.
let caFileInForce = '';

/* Has the host trust the CA file at `path` ('' for none). Resolves with '' once it does (or when there is no host),
   else with the host's reason, the trust in force left as it was; never rejects. */
export async function trustCaFile(path) {
  if (!hostBridge() || (path === '' && caFileInForce === '')) return '';
  try {
    // Asked again for the same path too: a file replaced since is read afresh.
    await invokeHost('set_trusted_ca_file', { path });
    caFileInForce = path;
    return '';
  } catch (e) {
    console.error('[Mireo] The CA file was not taken:', e);
    return errorText(e);
  }
}

/* Start-up: the CA file of the settings, before anything connects. A file that is gone or changed is said in the
   chat; the setting stays, so that it can be mended in Settings. */
export async function trustCaFileAtStart() {
  if (!config.caFile) return;
  const refused = await trustCaFile(config.caFile);
  if (!refused) return;
  // A page started again under the same host (its web process ended) would otherwise leave the certificates that
  // the page before it had the host read still trusted there, against what the line says.
  await invokeHost('set_trusted_ca_file', { path: '' }).catch((e) => console.error('[Mireo] The CA file stays trusted:', e));
  notify(t(NOT_TRUSTED_TEXT, { reason: refused }));
}
