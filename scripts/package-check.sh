#!/usr/bin/env bash
# Builds and lints the Debian package, then checks it without installing it: it is unpacked into a throw-away
# root (never the machine's own, so a Mireo installed here is neither replaced nor removed), its files are where a
# desktop looks for them, every library its program needs is on this machine, every package it depends on is
# installed or installable, and the unpacked program runs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/package.sh
deb=$(ls build-package/mireo_*.deb)
root=$(mktemp -d /tmp/mireo-package-root.XXXXXX)
trap 'rm -rf "$root"' EXIT
echo "== dpkg-deb -x $deb $root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$root/DEBIAN"
status=0
problem() { echo "package-check: $*" >&2; status=1; }

for file in usr/bin/mireo usr/share/applications/mireo.desktop usr/share/metainfo/com.semblanco.mireo.metainfo.xml \
            usr/share/man/man1/mireo.1.gz usr/share/doc/mireo/copyright; do
  [ -e "$root/$file" ] || problem "the package has no /$file"
done
ls "$root"/usr/share/icons/hicolor/*/apps/* >/dev/null 2>&1 || problem "the package has no icon under /usr/share/icons/hicolor"
# Each shipped language: the host's catalog, the manual page, and its texts in the desktop file and the catalogue entry.
for lang in $(sed 's/#.*//' po/LINGUAS); do
  for file in "usr/share/locale/$lang/LC_MESSAGES/mireo.mo" "usr/share/man/$lang/man1/mireo.1.gz"; do
    [ -e "$root/$file" ] || problem "the package has no /$file"
  done
  grep -q "^GenericName\[$lang\]=" "$root/usr/share/applications/mireo.desktop" ||
    problem "the desktop file has no GenericName in $lang"
  grep -q "xml:lang=\"$lang\"" "$root/usr/share/metainfo/com.semblanco.mireo.metainfo.xml" ||
    problem "the catalogue entry has no text in $lang"
done

echo "== the libraries of /usr/bin/mireo"
missing=$(ldd "$root/usr/bin/mireo" | grep 'not found' || true)
[ -z "$missing" ] || problem "libraries the program needs are missing here: $missing"

depends=$(dpkg-deb --field "$deb" Depends)
echo "== Depends: $depends"
# What is not installed here must at least be there for apt to install (nothing is installed: only simulated).
unmet=$(dpkg-checkbuilddeps -d "$depends" /dev/null 2>&1 | sed -n 's/^.*Unmet build dependencies: //p' || true)
if [ -n "$unmet" ]; then
  echo "not installed here: $unmet"
  # shellcheck disable=SC2046
  apt-get install --simulate --no-install-recommends $(sed -E 's/\([^)]*\)//g; s/\| *[^ ]+//g' <<<"$unmet") >/dev/null ||
    problem "apt cannot install what the package depends on: $unmet"
fi

echo "== $root/usr/bin/mireo --version"
version=$("$root/usr/bin/mireo" --version) || problem "the unpacked mireo did not run"
echo "$version"
expected="Mireo $(dpkg-deb --field "$deb" Version)"
[ "$version" = "$expected" ] || problem "it says \"$version\", the package is \"$expected\""
exit "$status"
