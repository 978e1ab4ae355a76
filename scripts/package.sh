#!/usr/bin/env bash
# Builds the Debian package (build-package/mireo_<version>_<arch>.deb) and runs the linters over it and its
# metadata; fails when one of them reports an error. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh package
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DMIREO_BUILD_TESTS=OFF -DMIREO_BUILD_BENCH=OFF >/dev/null
cmake --build build-package -j"$(nproc)"
rm -f build-package/mireo_*.deb
(cd build-package && cpack -G DEB >/dev/null)
deb=$(ls build-package/mireo_*.deb)

# As installed: with every language's texts in them.
echo "== appstreamcli validate"
appstreamcli validate --no-net build-package/data/com.semblanco.mireo.metainfo.xml
echo "== desktop-file-validate"
desktop-file-validate build-package/data/mireo.desktop && echo "mireo.desktop: no problems"
echo "== lintian"
lintian --fail-on error "$deb" || { echo "lintian reports errors" >&2; exit 1; }
echo "== dependencies"
dpkg-deb --field "$deb" Depends
echo "package: $deb ($(stat -c %s "$deb") bytes)"
