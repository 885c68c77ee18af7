#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every libFuzzer target of a fuzz build (cmake -DXFERDB_FUZZ=ON with
# clang) for a bounded time, starting from its committed seed corpus. New
# inputs go to a scratch corpus, so the repository is not changed. Exits
# non-zero when a target finds a crash, a leak, a hang or a mismatch.
#
#   scripts/run-fuzz.sh --build DIR [--seconds N] [--jobs N] [TARGET...]
#
# A long run: scripts/run-fuzz.sh --build build-sanitize --seconds 3600 --jobs 8
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=""
seconds=60
jobs=1
targets=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    -h|--help) sed -n '3,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
[[ -n $build ]] || { echo "run-fuzz.sh: --build DIR is required" >&2; exit 2; }
if [[ ${#targets[@]} -eq 0 ]]; then
  for corpus in "$root"/tests/fuzz/corpus/*/; do targets+=("$(basename "$corpus")"); done
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/xferdb-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
status=0
for target in "${targets[@]}"; do
  binary=$build/tests/fuzz/$target
  if [[ ! -x $binary ]]; then
    echo "    $target: not built in $build" >&2
    status=1
    continue
  fi
  corpus=$scratch/$target
  mkdir -p "$corpus" "$scratch/$target-artifacts"
  cp "$root/tests/fuzz/corpus/$target"/* "$corpus"/
  log=$build/fuzz-$target.log
  echo "    $target: ${seconds}s, $(ls "$corpus" | wc -l) seed inputs (log: $log)"
  set +e
  ASAN_OPTIONS=detect_leaks=1 "$binary" -max_total_time="$seconds" -timeout=20 \
      -rss_limit_mb=4096 -max_len=8192 -print_final_stats=1 -jobs="$jobs" -workers="$jobs" \
      -artifact_prefix="$scratch/$target-artifacts/" "$corpus" >"$log" 2>&1
  result=$?
  set -e
  # With -jobs the workers log to fuzz-N.log in the current folder.
  for worker_log in fuzz-*.log; do
    [[ -f $worker_log ]] && { cat "$worker_log" >>"$log"; rm -f "$worker_log"; }
  done
  runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{s += $2} END {print s + 0}')
  echo "    $target: $runs executions, corpus now $(ls "$corpus" | wc -l) inputs, exit $result"
  if [[ $result -ne 0 ]] || ls "$scratch/$target-artifacts"/* >/dev/null 2>&1; then
    echo "    $target FAILED; the end of its log:" >&2
    tail -n 40 "$log" | sed 's/^/    | /' >&2
    for artifact in "$scratch/$target-artifacts"/*; do
      [[ -f $artifact ]] || continue
      mkdir -p "$build/fuzz-artifacts"
      cp "$artifact" "$build/fuzz-artifacts/"
      echo "    kept $build/fuzz-artifacts/$(basename "$artifact")" >&2
    done
    status=1
  fi
done
exit $status
