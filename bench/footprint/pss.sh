#!/usr/bin/env bash
# Sum of the proportional set size (kB) of a process and all its descendants: shared pages count once overall.
# With --descendants the process itself is left out.
set -euo pipefail
self=1
if [ "$1" = --descendants ]; then self=0; shift; fi
root=$1
pids=""
[ "$self" = 1 ] && pids=$root
frontier=$root
while [ -n "$frontier" ]; do
  next=""
  for p in $frontier; do
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do next="$next $c"; done
  done
  pids="$pids $next"
  frontier=$(echo $next)
done
total=0
for p in $pids; do
  kb=$(awk '/^Pss:/ { print $2 }' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
  total=$((total + ${kb:-0}))
done
echo "$total"
