#!/usr/bin/env bash
# Writes the companion page as it is served: page/template.html with each "@include PATH" line replaced by the
# file PATH (relative to page/). The result is one HTML document with one style element and one inline script.
# Usage: scripts/assemble-page.sh OUT
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 OUT" >&2
  exit 2
fi
out=$1
page_dir=$(cd "$(dirname "$0")/../page" && pwd)
template=$page_dir/template.html
[ -r "$template" ] || { echo "assemble-page: cannot read $template" >&2; exit 1; }

# Written next to OUT and moved over it at the end, so a failed run never leaves half a page behind.
out_dir=$(dirname -- "$out")
[ -d "$out_dir" ] || { echo "assemble-page: no folder $out_dir for $out" >&2; exit 1; }
tmp=$(mktemp "$out_dir/.assemble-page.XXXXXX")
trap 'rm -f "$tmp"' EXIT

n=0
while IFS= read -r line || [ -n "$line" ]; do
  n=$((n + 1))
  if [[ $line == '@include '* ]]; then
    part=${line#@include }
    case $part in
      '' | /* | *..* | *' '*) echo "assemble-page: template.html:$n: bad include path '$part'" >&2; exit 1 ;;
    esac
    file=$page_dir/$part
    [ -f "$file" ] && [ -r "$file" ] || { echo "assemble-page: template.html:$n: cannot read page/$part" >&2; exit 1; }
    # A part that does not end its last line would run into the template's next line.
    if [ -n "$(tail -c1 "$file")" ]; then
      echo "assemble-page: page/$part: the last line has no line end" >&2
      exit 1
    fi
    cat "$file"
  else
    printf '%s\n' "$line"
  fi
done < "$template" > "$tmp"

chmod 644 "$tmp"
mv -f "$tmp" "$out"
trap - EXIT
