#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time over a scratch copy of its seeds.
# Usage: run_fuzzer.sh <fuzzer> <seed corpus folder> <work folder>
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3
seconds=${ZM_FUZZ_SECONDS:-20}
# A fuzzer without its seeds mostly tests the first check of its format:
# a missing or empty seed folder is an error, not a silent start from nothing.
if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
  echo "run_fuzzer: no seed corpus at $seeds" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work/corpus"
cp -r "$seeds"/. "$work/corpus/"
cd "$work"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 corpus
