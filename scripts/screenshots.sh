#!/usr/bin/env bash
# Screenshots of the real window, one per screen a user can reach (the set-up steps, chat with every kind of bubble,
# the pop-ups, Settings at the top, after a connection test, at its middle and at the bottom, the video turned off,
# the avatar alone, and with the avatar's site out of reach: the band in its place, a reply, the video turned off,
# Retry that found it still away, the avatar alone's caption), into out/.
# MIREO_SCREENSHOT_LANGUAGE=de (a gettext language name of po/LINGUAS) takes them in that language, into out/de/.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$PWD/out
lang=${MIREO_SCREENSHOT_LANGUAGE:-}
if [ -n "$lang" ]; then
  out=$out/$lang
  export LANG=C.UTF-8 LANGUAGE=$lang
  unset LC_ALL LC_MESSAGES
fi
mkdir -p "$out"
cmake --build build --target e2e_screenshots >/dev/null
scripts/desktop-session.sh build/tests/e2e/e2e_screenshots "$out" 2>/dev/null
