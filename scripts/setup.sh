#!/usr/bin/env bash
# Installs everything Mireo needs to build, run and test on Debian 12, and nothing when it is already there.
# Usage: scripts/setup.sh [run|package|test]   (default: test, which is a superset of the others)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-test}

# Node.js runs the page's bundler (esbuild, from the npm lockfile) when the page is assembled for the build; gettext
# compiles the interface's catalogs.
build_pkgs=(g++ cmake make pkg-config gettext libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev
  libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev ca-certificates libayatana-appindicator3-dev
  libkeybinder-3.0-dev libsoup-3.0-dev libssl-dev libx11-dev libxext-dev libspeechd-dev nodejs)
# The speech service with a voice speaks the replies while the avatar is away.
run_pkgs=(libwebkit2gtk-4.1-0 libgtk-3-0 libsecret-1-0 xdg-utils gnome-keyring fonts-noto-color-emoji
  libayatana-appindicator3-1 libkeybinder-3.0-0 libspeechd2 speech-dispatcher speech-dispatcher-espeak-ng)
# Building the .deb and checking it: CPack's dependency lookup, the AppStream, desktop entry and package linters.
package_pkgs=(dpkg-dev fakeroot file appstream desktop-file-utils lintian)
# gettext's msgfmt compiles the small catalog of the tests that change the host's language while it runs.
test_pkgs=(gettext sqlite3 libgtest-dev libcpp-httplib-dev libssl-dev openssl xvfb xauth x11-utils openbox dbus dbus-x11
  gnome-keyring libsecret-tools xdotool imagemagick chromium chromium-headless-shell espeak-ng nodejs procps curl clang libclang-rt-dev
  libx11-dev iproute2 pulseaudio pulseaudio-utils fonts-noto-cjk)

pkgs=("${build_pkgs[@]}" "${run_pkgs[@]}")
[ "$mode" = package ] && pkgs+=("${package_pkgs[@]}")
[ "$mode" = test ] && pkgs+=("${package_pkgs[@]}" "${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm comes with some builds of Node.js and is a package of its own in Debian's.
if ! command -v npm >/dev/null; then
  echo "setup: installing npm"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
# The page's bundler for every build, and the page suite's and the linters' tools for the tests: all from the lockfile.
if [ -f package-lock.json ] && { [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; }; then
  npm ci --no-audit --no-fund --loglevel=error
fi

if [ "$mode" = test ]; then
  # Node 24 and the pinned OpenClaw gateway for the real-gateway tests, into the user's cache, once.
  tests/gateway/install.sh
fi
