#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every native test program (and the examples) under valgrind memcheck:
# no memory error and no leak may be reported.
#
#   scripts/run-valgrind.sh --build DIR [-j N]
set -euo pipefail

build=""
jobs=$(nproc)
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift ;;
    -j) jobs=$2; shift ;;
    -h|--help) sed -n '3,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-valgrind.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done
[[ -n $build ]] || { echo "run-valgrind.sh: --build DIR is required" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "run-valgrind.sh: valgrind is not installed" >&2; exit 1; }

logs=$build/valgrind
rm -rf "$logs"
mkdir -p "$logs"
programs=()
for program in "$build"/tests/*_test; do [[ -x $program ]] && programs+=("$program"); done
[[ ${#programs[@]} -gt 0 ]] || { echo "run-valgrind.sh: no test programs in $build/tests" >&2; exit 1; }

# The long random runs are shortened: valgrind runs code some 30 times slower.
export XFERDB_DIFF_OPS=${XFERDB_DIFF_OPS:-20000}
# The power-loss simulation stops where its time is up.
export XFERDB_POWER_LOSS_SECONDS=${XFERDB_POWER_LOSS_SECONDS:-20}

run_one() {
  local program=$1 logs=$2
  local name filter=()
  name=$(basename "$program")
  # The full-disk children run under a file-size limit that valgrind's own
  # files would meet too; they run under the sanitizers instead.
  [[ $name == full_disk_test ]] && filter=(--gtest_filter=-FullDisk.EveryLimit*:FullDisk.LossShown*)
  if valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
      --errors-for-leak-kinds=definite,indirect --trace-children=no \
      "$program" --gtest_brief=1 "${filter[@]}" >"$logs/$name.log" 2>&1; then
    echo "    ok      $name"
  else
    echo "    FAILED  $name (log: $logs/$name.log)"
    tail -n 30 "$logs/$name.log" | sed 's/^/    | /'
    return 1
  fi
}
export -f run_one

t0=$SECONDS
status=0
printf '%s\n' "${programs[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$logs" || status=1
examples=0
for example in "$build"/examples/xferdb_example "$build"/examples/xferdb_example_cpp; do
  [[ -x $example ]] || continue
  name=$(basename "$example")
  examples=$((examples + 1))
  if valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
      "$example" "$logs/$name.xdb" >"$logs/$name.log" 2>&1; then
    echo "    ok      $name"
  else
    echo "    FAILED  $name (log: $logs/$name.log)"
    status=1
  fi
done
echo "    valgrind: ${#programs[@]} test programs and $examples examples in $((SECONDS - t0))s"
exit $status
