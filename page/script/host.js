// What the host offers the page through window.__HOST__ (absent in a plain browser). Each accessor answers null
// where the host does not offer that part, so the page falls back to what a browser alone can do.

export function hostBridge() {
  return window.__HOST__ || null;
}

export function hostLink() {
  return window.__HOST__ && window.__HOST__.link ? window.__HOST__.link : null;
}

export function hostTranscript() {
  return window.__HOST__ && window.__HOST__.transcript ? window.__HOST__.transcript : null;
}

export function hostDesktop() {
  return window.__HOST__ && window.__HOST__.desktop ? window.__HOST__.desktop : null;
}

export function hostVoice() {
  return window.__HOST__ && window.__HOST__.voice ? window.__HOST__.voice : null;
}

export function hostLanguage() {
  const host = window.__HOST__;
  return host && host.language && typeof host.language.get === 'function' ? host.language : null;
}

/* The host's streamed command (core.stream), when it has one. */
export function hostStreams() {
  const host = window.__HOST__;
  return !!(host && host.core && typeof host.core.stream === 'function');
}

/* Resolves with the host's answer to a command, or rejects with its error text. */
export function invokeHost(command, args) {
  return window.__HOST__.core.invoke(command, args);
}

// Entries stamped from this moment on belong to this run of the page, not to the conversation before it.
export const pageStartedAt = Date.now();
