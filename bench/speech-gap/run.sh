#!/usr/bin/env bash
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/desktop-session.sh build/bench/speech-gap/bench_speech_gap 2>/dev/null | grep -E '^speech_gap'
