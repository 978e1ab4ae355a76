// How any failure reads in one line of the page.

export const UNREACHABLE_TEXT = 'Could not reach OpenClaw';

/* The text shown after "⚠ ": a bridge error is already a text; anything else shows its message. */
export function errorText(err) {
  if (typeof err === 'string') return err || UNREACHABLE_TEXT;
  if (err && typeof err.message === 'string' && err.message !== '') return err.message;
  return UNREACHABLE_TEXT;
}
