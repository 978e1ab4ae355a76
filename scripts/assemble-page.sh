#!/usr/bin/env bash
# Writes the companion page as it is served: page/template.html with each "@include PATH" line replaced by the
# file PATH (relative to page/), and the "@bundle PATH" line by the ES module PATH bundled with everything it
# imports (esbuild from the project's npm lockfile, one immediately invoked function, strict). The result is one
# HTML document with one style element and one inline script; no module is loaded at run time.
# Usage: scripts/assemble-page.sh OUT
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 OUT" >&2
  exit 2
fi
out=$1
root=$(cd "$(dirname "$0")/.." && pwd)
page_dir=$root/page
esbuild=$root/node_modules/.bin/esbuild
template=$page_dir/template.html
[ -r "$template" ] || { echo "assemble-page: cannot read $template" >&2; exit 1; }

# Written next to OUT and moved over it at the end, so a failed run never leaves half a page behind.
out_dir=$(dirname -- "$out")
[ -d "$out_dir" ] || { echo "assemble-page: no folder $out_dir for $out" >&2; exit 1; }
tmp=$(mktemp "$out_dir/.assemble-page.XXXXXX")
bundle=$(mktemp "$out_dir/.assemble-page-bundle.XXXXXX")
trap 'rm -f "$tmp" "$bundle"' EXIT

# check_part N KIND PATH: PATH (relative to page/) is a readable file of page/ that ends its last line.
check_part() {
  local n=$1 kind=$2 part=$3
  case $part in
    '' | /* | *..* | *' '*) echo "assemble-page: template.html:$n: bad $kind path '$part'" >&2; exit 1 ;;
  esac
  local file=$page_dir/$part
  [ -f "$file" ] && [ -r "$file" ] || { echo "assemble-page: template.html:$n: cannot read page/$part" >&2; exit 1; }
  # A part that does not end its last line would run into the template's next line.
  if [ -n "$(tail -c1 "$file")" ]; then
    echo "assemble-page: page/$part: the last line has no line end" >&2
    exit 1
  fi
}

n=0
while IFS= read -r line || [ -n "$line" ]; do
  n=$((n + 1))
  if [[ $line == '@include '* ]]; then
    part=${line#@include }
    check_part "$n" include "$part"
    cat "$page_dir/$part"
  elif [[ $line == '@bundle '* ]]; then
    part=${line#@bundle }
    check_part "$n" bundle "$part"
    [ -x "$esbuild" ] || { echo "assemble-page: esbuild is missing: run npm ci in $root (scripts/setup.sh does)" >&2; exit 1; }
    # Run from the project's root, so the bundle's file comments, and with them the page's script hash, are the
    # same wherever the project is.
    (cd "$root" && "$esbuild" "page/$part" --bundle --format=iife --charset=utf8 --legal-comments=none \
      --banner:js="'use strict';" --log-level=warning) > "$bundle" ||
      { echo "assemble-page: page/$part could not be bundled (see above)" >&2; exit 1; }
    cat "$bundle"
  else
    printf '%s\n' "$line"
  fi
done < "$template" > "$tmp"

chmod 644 "$tmp"
mv -f "$tmp" "$out"
rm -f "$bundle"
trap - EXIT
