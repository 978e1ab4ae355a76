// The page's entry: connects the parts that must not know each other, and starts the page in the order start-up
// needs. Every other module only defines its part (and listens for its own events) when it is loaded.

import { initAgentAsks } from './agent-asks.js';
import { initAudioControls } from './audio.js';
import { initAvatar, showChosenName } from './avatar.js';
import './avatar-away.js';
import './compact-mode.js';
import './compact-typing.js';
import { processing, sendMessage, stopTurn } from './conversation.js';
import './desktop-events.js';
import { CHECK_TOKEN_WORDS } from './gateway-answers.js';
import { FIX_ADDRESS_WORDS } from './gateway-http.js';
import { listenToGatewaySession } from './gateway-session.js';
import { hostBridge } from './host.js';
import { N_ } from './i18n.js';
import { showKeptConversation } from './kept-conversation.js';
import './keyboard.js';
import { setSettingsLinks } from './line-actions.js';
import { initLiveLink } from './link-status.js';
import { connectMessageBox } from './message-box.js';
import { addMessage } from './message-list.js';
import { setNoticeSink } from './notices.js';
import { isAndroidEmulator } from './outside-addresses.js';
import { shouldShowOnboarding, showOnboarding } from './onboarding.js';
import { screenPictureWaiting } from './screen-capture.js';
import { fillOutsideTexts, openSettingsAt, openSettingsAtToken, setWindowAlwaysOnTop } from './settings-dialog.js';
import {
  checkDataFolder, config, credentialReadError, ENTER_TOKEN_WORDS, loadGatewayToken, tokenNotKeptText,
  tokenReadFailedText,
} from './settings.js';
import { exposeTestSurface } from './test-surface.js';
import { resizeThinking } from './thinking-light.js';
import { trustCaFileAtStart } from './trusted-ca.js';
import './video.js';
import './voice-mode.js';

/* Input rules for the whole page: the context menu only where text is, no pinch zoom. */
function installInputRules() {
  document.addEventListener('contextmenu', (e) => {
    const target = e.target instanceof Element ? e.target : null;
    if (!target || !target.closest('.msg, #msg-input')) e.preventDefault();
  });
  for (const name of ['gesturestart', 'gesturechange', 'gestureend']) {
    document.addEventListener(name, (e) => e.preventDefault(), { passive: false });
  }
}

async function startUp() {
  // The name is in the stored settings: the first frame shows it, not only the widget's "ready" much later.
  showChosenName();
  // The kept conversation needs neither the token nor the folder's check: it is read meanwhile.
  showKeptConversation();
  // The CA file is trusted before the live link or a turn connects anywhere.
  await Promise.all([loadGatewayToken(), checkDataFolder(), trustCaFileAtStart()]);
  // The host creates the window always on top, so only "off" needs telling.
  if (hostBridge() && config.alwaysOnTop === false) setWindowAlwaysOnTop(false).catch(() => {});
  initLiveLink();
  listenToGatewaySession();
  initAgentAsks();
  if (shouldShowOnboarding()) {
    showOnboarding();
    return;
  }
  initAvatar();
  // A gateway that was set up with a token and now has none: ask for it rather than send an empty one.
  if (credentialReadError) {
    const line = () => tokenReadFailedText(credentialReadError);
    addMessage('⚠ ' + line(), 'system');
    openSettingsAtToken(line);
  } else if (config.gatewayTokenSet && !config.token) {
    addMessage('⚠ ' + tokenNotKeptText(), 'system');
    openSettingsAtToken(tokenNotKeptText);
  }
}

// The host says where the ghost's shortcut is in Settings with these words.
const GHOST_SHORTCUT_WORDS = N_('Settings › Desktop');

setNoticeSink((line) => addMessage('⚠ ' + line, 'system'));
setSettingsLinks([
  { words: CHECK_TOKEN_WORDS, field: 'token' },
  { words: ENTER_TOKEN_WORDS, field: 'token' },
  { words: FIX_ADDRESS_WORDS, field: 'address' },
  { words: GHOST_SHORTCUT_WORDS, field: 'ghost-shortcut' },
], openSettingsAt);
connectMessageBox({
  send: sendMessage,
  stop: stopTurn,
  turnRunning: () => processing,
  pictureWaiting: screenPictureWaiting,
});
if (isAndroidEmulator) document.body.style.zoom = '1.15';
installInputRules();
fillOutsideTexts();
initAudioControls();
resizeThinking();
exposeTestSurface(startUp());
