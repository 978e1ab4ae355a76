#!/usr/bin/env bash
# Builds and lints the Debian package, then installs it with dpkg, runs the installed program and removes the
# package again. A machine that already has a mireo package installed keeps it: the install step is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/package.sh
deb=$(ls build-package/mireo_*.deb)
if dpkg-query -W -f='${Status}' mireo 2>/dev/null | grep -q 'install ok installed'; then
  echo "package-check: a mireo package is already installed here; not installing $deb over it"
  exit 0
fi
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "== dpkg -i $deb"
$SUDO dpkg -i "$deb"
status=0
installed=$(command -v mireo || true)
echo "== $installed --version"
[ "$installed" = /usr/bin/mireo ] && /usr/bin/mireo --version || { echo "the installed mireo did not run" >&2; status=1; }
echo "== dpkg -r mireo"
$SUDO dpkg -r mireo
exit "$status"
