#!/usr/bin/env bash
# Process start to the page's DOMContentLoaded in the real host under Xvfb, median of 5 starts (1 in the short
# mode), in English (no catalog, as before there were any) and in the shipped language whose catalog is largest,
# taken in turns (English, the other, the other, English, ...) so that neither gets the warmer machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=build/bench/startup/bench_startup
starts=5
case "${MIREO_BENCH_SHORT:-0}" in ''|0) ;; *) starts=1 ;; esac
# The page's catalogs as the build made them: build/page-catalogs/<tag>.json.
largest=$(ls -S build/page-catalogs/*.json 2>/dev/null | head -1 || true)
tag=$(basename "${largest:-en.json}" .json)
gettext_name=${tag/-/_}
out=/tmp/mireo-startup.$$
trap 'rm -f "$out"' EXIT
scripts/desktop-session.sh bash -c '
  start() { LANG=C.UTF-8 LC_ALL= LC_MESSAGES= LANGUAGE=$2 MIREO_BENCH_T0=$(date +%s%N) '"$bin"' 2>/dev/null | tail -1 | sed "s/^/$1 /"; }
  for i in $(seq '"$starts"'); do
    if [ $((i % 2)) = 1 ]; then start en en; start other '"$gettext_name"'; else start other '"$gettext_name"'; start en en; fi
  done' > "$out"
median() {
  # Only the starts' own lines: services of the desktop session may write to its output too.
  grep -E "^$1 [0-9]+(\.[0-9]+)?$" "$out" | cut -d' ' -f2 | sort -n |
    awk '{ v[NR] = $1 } END { if (NR != '"$starts"') exit 1; printf "%.0f", v[int((NR + 1) / 2)] }'
}
en=$(median en) && other=$(median other) || { echo "startup: not every start printed its time" >&2; exit 1; }
echo "startup.dom_content_loaded_median $en ms"
if [ "$tag" != en ]; then
  echo "startup.dom_content_loaded_median_$tag $other ms"
  awk -v a="$en" -v b="$other" 'BEGIN { printf "startup.dom_content_loaded_ratio %.3f x\n", b / a }'
fi
