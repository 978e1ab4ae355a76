// The first-start steps: the avatar, the gateway (with the same helpers as Settings), and done. Shown once, when
// nothing was set up yet.

import { checkGatewayAddress } from './address.js';
import { initAvatar } from './avatar.js';
import { gatewayForms, showGatewayResult } from './gateway-form.js';
import { DEFAULT_AVATAR_ID, DEFAULT_OPENCLAW } from './outside-addresses.js';
import {
  config, credentialReadError, LEGACY_CONFIG_KEY, reportStorageFailure, saveConfig, stageConfig, tokenSaveFailedText,
  updateConfig,
} from './settings.js';
import { ui, whileBusy } from './ui.js';

const ONBOARDED_KEY = 'mireo-onboarded';

export function shouldShowOnboarding() {
  // A token that could not be read (a keyring that stayed locked, say) is not a first start.
  if (credentialReadError) return false;
  try {
    if (localStorage.getItem(ONBOARDED_KEY) !== null) return false;
    if (localStorage.getItem(LEGACY_CONFIG_KEY) !== null) return false;
  } catch (e) {
    // without storage the flag cannot be read; the token alone decides
  }
  return !config.token;
}

const LAST_STEP = 2;

function goToOnboardingStep(n) {
  for (const el of ui.onboardingOverlay.querySelectorAll('.onboarding-step, .dot')) {
    const step = Number(el.dataset.step);
    el.classList.toggle('active', el.classList.contains('dot') ? step <= n : step === n);
  }
  // At the last step everything is set up: there is nothing left to skip.
  ui.obSkip.hidden = n === LAST_STEP;
}

function endOnboarding() {
  try {
    localStorage.setItem(ONBOARDED_KEY, '1');
  } catch (e) {
    reportStorageFailure(e);
  }
  ui.onboardingOverlay.classList.remove('open');
  initAvatar();
}

export function showOnboarding() {
  ui.onboardingOverlay.classList.add('open');
  ui.obAvatar.value = config.avatar || DEFAULT_AVATAR_ID;
  ui.obOpenclaw.value = config.openclaw || DEFAULT_OPENCLAW;
  ui.obToken.value = config.token || '';
  showGatewayResult(gatewayForms.ob, '', '');
  goToOnboardingStep(0);
}

// The token whose failed save the gateway step has already shown; Next then goes on with it kept in memory.
let onboardingWarnedToken = null;

// Wired once: onboarding runs at most once per page life.
ui.obNext0.addEventListener('click', () => {
  stageConfig({ avatar: ui.obAvatar.value.trim() || DEFAULT_AVATAR_ID });
  goToOnboardingStep(1);
});
ui.obBack1.addEventListener('click', () => goToOnboardingStep(0));
ui.obNext1.addEventListener('click', async () => {
  const form = gatewayForms.ob;
  const typed = form.address.value.trim() || DEFAULT_OPENCLAW;
  const checked = checkGatewayAddress(typed);
  if (checked.error) {
    showGatewayResult(form, () => checkGatewayAddress(typed).error, 'error');
    form.address.focus();
    return;
  }
  const failure = await whileBusy(ui.obNext1,
    () => updateConfig({ openclaw: checked.address, token: form.token.value.trim() }, { retryToken: true }));
  if (failure && onboardingWarnedToken !== config.token) {
    onboardingWarnedToken = config.token;
    showGatewayResult(form, () => tokenSaveFailedText(failure), 'error');
    return;
  }
  goToOnboardingStep(2);
});
ui.obFinish.addEventListener('click', endOnboarding);
ui.obSkip.addEventListener('click', () => {
  saveConfig();
  endOnboarding();
});
