// The outside services' addresses, in one place. A test run (also of the real host) may point the widget and its
// API at a fake on this machine through localStorage; only a plain http address on the loopback counts, so a
// stray value can never send users anywhere else.

import { loopbackOrigin } from './address.js';

export const WIDGET_SITE = 'https://app.semblanco.ai';
export const AVATAR_API = 'https://api.semblanco.ai';
export const DASHBOARD_URL = 'https://app.semblanco.ai/dashboard';
export const GATEWAY_DOCS_URL = 'https://docs.openclaw.ai/gateway/authentication';
export const DEFAULT_AVATAR_ID = 'mR7eQx2LpVa';

function loopbackOverride(key) {
  try {
    return loopbackOrigin(localStorage.getItem(key));
  } catch (e) {
    // storage unavailable: the real services apply
    return '';
  }
}

export const widgetBase = loopbackOverride('mireo-test-widget-base') || WIDGET_SITE;
export const avatarApiBase = loopbackOverride('mireo-test-api-base') || AVATAR_API;

export const isAndroidEmulator = /android/i.test(navigator.userAgent);
// An Android emulator reaches the loopback of the machine it runs on under 10.0.2.2.
export const DEFAULT_OPENCLAW = isAndroidEmulator ? 'http://10.0.2.2:18789' : 'http://localhost:18789';
