#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time over a scratch copy of its seeds.
# Usage: run_fuzzer.sh <fuzzer> <seed corpus folder> <work folder>
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3
seconds=${ZM_FUZZ_SECONDS:-20}
rm -rf "$work"
mkdir -p "$work/corpus"
[ -d "$seeds" ] && cp -r "$seeds"/. "$work/corpus/" 2>/dev/null || true
cd "$work"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 corpus
