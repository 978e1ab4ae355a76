// The gateway's address as the user types it, checked before any request may go there.

import { t } from './i18n.js';

/*
 * A gateway address as typed, checked: { address } ready to have the request path appended, or { error } saying
 * why it cannot be used, in the language in force. "127.0.0.1:18789" and "localhost:18789" get "http://" in front; only http and https
 * addresses with a host pass, so no request can ever go to the page's own scheme or run as script.
 */
export function checkGatewayAddress(text) {
  if (typeof text !== 'string') return { error: t('The gateway address is not a text.') };
  if (text.trim() === '') return { error: t('The gateway address is empty.') };
  let written = text.trim();
  // "host:port" reads like a scheme followed by a number; anything else before a colon is a scheme.
  const hasScheme = /^[a-z][a-z0-9+.-]*:/i.test(written) && !/^[^:/?#]+:\d+(?:[/?#]|$)/.test(written);
  if (!hasScheme) written = 'http://' + written;
  // A bare number would pass as an IPv4 address in numeric form; it is far more likely a port alone.
  if (/^https?:\/\/\d+(?:[/?#]|$)/i.test(written)) return { error: t('"{address}" is not a host name.', { address: text.trim() }) };
  let url;
  try {
    url = new URL(written);
  } catch (e) {
    return { error: t('"{address}" is not a valid address.', { address: text.trim() }) };
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    return { error: t('The gateway address must start with http:// or https://, not {scheme}.', { scheme: url.protocol }) };
  }
  if (!url.hostname) return { error: t('The gateway address has no host name.') };
  // Browsers differ in what they let through in a host (a blank, say); only a name, IPv4 or [IPv6] is one.
  if (!/^(?:[a-z0-9-]+\.)*[a-z0-9-]+\.?$|^\[[0-9a-f:.]+\]$/i.test(url.hostname)) {
    return { error: t('"{address}" is not a valid address.', { address: text.trim() }) };
  }
  if (url.username || url.password) {
    return { error: t('The gateway address must not hold a user name or password; the token goes in its own field.') };
  }
  if (url.search || url.hash) return { error: t('The gateway address must not hold "?" or "#".') };
  // The request path is appended as is, so a trailing slash would double it.
  return { address: url.origin + url.pathname.replace(/\/+$/, '') };
}

/* A test run (also of the real host) may point the widget and its API at a fake on this machine; only a plain
   http address on the loopback counts, so a stray value can never send users anywhere else. Returns the origin
   to use, or '' when the value is no such address. */
export function loopbackOrigin(value) {
  if (!value) return '';
  try {
    const url = new URL(value);
    if (url.protocol === 'http:' && (url.hostname === '127.0.0.1' || url.hostname === 'localhost')) return url.origin;
  } catch (e) {
    // not an address: the real services apply
  }
  return '';
}
