// Shared with the other sections: pageReady, a promise that settles when start-up is complete. Runs last: every
// other section is defined by then.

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
  // The kept conversation needs neither the token nor the folder's check: it is read meanwhile.
  showKeptConversation();
  await Promise.all([loadGatewayToken(), checkDataFolder()]);
  // The host creates the window always on top, so only "off" needs telling.
  if (window.__HOST__ && config.alwaysOnTop === false) setWindowAlwaysOnTop(false).catch(() => {});
  if (config.displayName) showNameInMessageBox(config.displayName);
  initLiveLink();
  if (shouldShowOnboarding()) {
    showOnboarding();
    return;
  }
  initAvatar();
  // A gateway that was set up with a token and now has none: ask for it rather than send an empty one.
  if (credentialReadError) {
    const line = TOKEN_READ_FAILED_PREFIX + credentialReadError + TOKEN_READ_FAILED_SUFFIX;
    addMessage('⚠ ' + line, 'system');
    openSettingsAtToken(line);
  } else if (config.gatewayTokenSet && !config.token) {
    addMessage('⚠ ' + TOKEN_NOT_KEPT_TEXT, 'system');
    openSettingsAtToken(TOKEN_NOT_KEPT_TEXT);
  }
}

installInputRules();
fillOutsideTexts();
initAudioControls();
resizeThinking();

// Settles when start-up is complete (tests wait for it).
/* exported pageReady */
const pageReady = startUp();
