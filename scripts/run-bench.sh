#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmark (Release) and runs it: xferdb against SQLite, LMDB and
# the raw-I/O limit, N = 1,000 to 1,000,000 objects; then the Python package
# (its native backend, and its ctypes one) against Python's sqlite3 and
# py-lmdb (bench/python_bench.py), N = 10,000 and 100,000; then the peak
# memory of an open handle per record (bench/peak_memory.cpp). Installs the Debian
# packages it needs when they are missing. Writes the measured part of
# docs/performance.md, its data (docs/performance.dat) and its plot
# (docs/performance.png).
#
#   scripts/run-bench.sh [--quick] [--no-docs] [--no-windows] [--no-python]
#                        [--python-only] [--python-rounds N] [--no-peak]
#                        [--peak-max-records R] [--timeout SECONDS] [-j N]
#                        [-- more arguments for xferdb_bench]
#   scripts/run-bench.sh --durable [--no-docs] [-j N]
#   scripts/run-bench.sh --peak-only [--quick] [--no-docs] [--no-windows]
#                        [--peak-max-records R] [-j N]
#
# --quick    N up to 100,000 only (about half the time of a full run, which
#            takes 2 to 5 minutes by the machine).
# --no-docs  leave docs/ alone; the results stay in the build folder.
# --no-windows  leave out the index memory of the 32-bit Windows build (built
#            with mingw-w64 and run under Wine, about a minute).
# --no-python  leave out the Python benchmark.
# --python-only  run the Python benchmark alone; it rewrites only its own
#            part of docs/performance.md.
# --python-rounds  rounds of the Python benchmark (default 5).
# --timeout  the time limit of one measurement (default 120 s); a workload
#            that runs past it is reported as "> limit" and not run again at
#            a larger N.
# --no-peak  leave out the peak memory per record (bench/peak_memory.cpp).
# --peak-only  only the peak memory per record of an open handle, natively
#            and (unless --no-windows) for the 32-bit Windows build under
#            Wine: 1 to 5 records per object, 10^3 to 4·10^7 records (10^5
#            with --quick), files written by the program into the scratch
#            folder and deleted after use; a few minutes. Writes its own part
#            of docs/performance.md. A full run does it too, after the rest.
# --peak-max-records  leave out the record counts above R in the peak
#            memory part.
# --durable  only the durable commit of each engine (bench/durable_commit_bench.cpp)
#            on a real disk, XFERDB_BENCH_DURABLE_DIR or build-bench/durable-scratch
#            (never a memory file system): times, and the syncs per commit
#            counted with strace. Writes its own part of docs/performance.md.
#
# Build folder: build-bench/ in the source tree, or XFERDB_BENCH_BUILD_DIR.
# The databases are written to /dev/shm when it exists (memory, so that disk
# noise does not dominate), else to the temporary folder; XFERDB_BENCH_SCRATCH
# names another folder.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${XFERDB_BENCH_BUILD_DIR:-$root/build-bench}
jobs=$(nproc)
write_docs=true
bench_args=()
timeout=120
run_windows=true
durable=false
run_python=true
run_c=true
python_rounds=5
run_peak=true
peak_only=false
peak_max_records=
quick=false

while [[ $# -gt 0 ]]; do
  case $1 in
    --quick) bench_args+=(--quick); quick=true ;;
    --no-docs) write_docs=false ;;
    --no-windows) run_windows=false ;;
    --durable) durable=true ;;
    --no-python) run_python=false ;;
    --python-only) run_c=false; run_windows=false; run_peak=false ;;
    --no-peak) run_peak=false ;;
    --peak-only) peak_only=true ;;
    --peak-max-records) peak_max_records=$2; shift ;;
    --python-rounds) python_rounds=$2; shift ;;
    --timeout) timeout=$2; shift ;;
    -j) jobs=$2; shift ;;
    -j*) jobs=${1#-j} ;;
    --) shift; bench_args+=("$@"); break ;;
    -h|--help) sed -n '3,49p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-bench.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done

say() { printf '%s\n' "$*"; }

# Puts the lines of the file $3 between the lines $1 and $2 of docs/performance.md.
replace_doc_part() {
  local begin=$1 end=$2 report=$3 doc=$root/docs/performance.md
  grep -qxF "$begin" "$doc" && grep -qxF "$end" "$doc" ||
    die "$doc has no part to replace (the lines '$begin' and '$end')"
  awk -v begin="$begin" -v end="$end" -v report="$report" '
    $0 == begin { print; while ((getline line < report) > 0) print line; skipping = 1; next }
    $0 == end { skipping = 0 }
    !skipping { print }' "$doc" >"$doc.new"
  mv "$doc.new" "$doc"
}
die() { printf 'run-bench.sh: %s\n' "$*" >&2; exit 1; }

as_root() {
  if [[ $(id -u) -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo -- "$@"
  else
    die "not root and no sudo: run as root: $*"
  fi
}

installed() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) || return 1
  [[ $status == ii* ]]
}

say "==> Checking the packages"
if $durable; then
  "$root/scripts/install-deps.sh" native
elif $run_windows; then
  "$root/scripts/install-deps.sh" native windows
else
  "$root/scripts/install-deps.sh" native
fi
missing=()
# python3-dev: the headers of the package's native backend; python3-lmdb:
# py-lmdb, the Python benchmark's peer (sqlite3 comes with Python).
for package in libsqlite3-dev liblmdb-dev python3-dev python3-lmdb strace; do
  installed "$package" || missing+=("$package")
done
# Any gnuplot with the pngcairo terminal will do; gnuplot-nox needs no X.
if ! command -v gnuplot >/dev/null; then
  missing+=(gnuplot-nox)
fi
if [[ ${#missing[@]} -gt 0 ]]; then
  say "Installing: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -qq -y \
    -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=600 update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -qq -y \
    -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=600 install --no-install-recommends \
    "${missing[@]}" >/dev/null
  for package in "${missing[@]}"; do
    installed "$package" || die "$package did not install"
  done
else
  say "The benchmark's packages are installed (libsqlite3-dev, liblmdb-dev, python3-dev, python3-lmdb, strace, gnuplot)."
fi

# Configures $build_dir as a Release build of bench/ alone and builds the
# given targets.
build_bench_targets() {
  mkdir -p "$build_dir"
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DXFERDB_BUILD_BENCH=ON \
    -DXFERDB_BUILD_TESTS=OFF -DXFERDB_BUILD_EXAMPLES=OFF >"$build_dir/configure.log" 2>&1 ||
    { tail -n 30 "$build_dir/configure.log"; die "configure failed (log: $build_dir/configure.log)"; }
  cmake --build "$build_dir" -j "$jobs" --target "$@" >"$build_dir/build.log" 2>&1 ||
    { grep -E -A5 'error' "$build_dir/build.log" | head -n 60; die "build failed (log: $build_dir/build.log)"; }
}

# Builds the given targets of the 32-bit Windows build (Release, bench/) in
# $build_dir/windows; fails with the logs beside that folder.
build_windows_targets() {
  local windows_build=$build_dir/windows
  cmake --preset windows -S "$root" -B "$windows_build" -DCMAKE_BUILD_TYPE=Release \
      -DXFERDB_BUILD_BENCH=ON -DXFERDB_BUILD_TESTS=OFF -DXFERDB_BUILD_EXAMPLES=OFF \
      >"$windows_build.configure.log" 2>&1 &&
    cmake --build "$windows_build" -j "$jobs" --target "$@" >"$windows_build.build.log" 2>&1
}

# The peak memory per record of an open handle (bench/peak_memory.cpp), on
# this build and on the 32-bit Windows build under Wine; writes its own part
# of docs/performance.md. The native program is built in $build_dir.
run_peak_memory() {
  local program=$build_dir/bench/xferdb_peak_memory
  local results=$build_dir/bench-results peak_status=0
  mkdir -p "$results"
  local scratch=${XFERDB_BENCH_SCRATCH:-}
  if [[ -z $scratch ]]; then
    if [[ -d /dev/shm ]]; then scratch=/dev/shm; else scratch=${TMPDIR:-/tmp}; fi
  fi
  scratch=$(realpath -m -- "$scratch/xferdb-peak-memory.$$")
  mkdir -p "$scratch"
  local limit=()
  if [[ -n $peak_max_records ]]; then
    limit=(--max-records "$peak_max_records")
  elif $quick; then
    limit=(--max-records 100000)
  fi
  local report=$results/peak-memory.md
  local commit=unknown
  if git -C "$root" rev-parse --short HEAD >/dev/null 2>&1; then
    commit=$(git -C "$root" rev-parse --short HEAD)
    [[ -z $(git -C "$root" status --porcelain -- xferdb) ]] || commit="$commit + uncommitted changes in xferdb/"
  fi
  printf 'Measured on %s with the library at commit `%s` by `xferdb_peak_memory` (bench/peak_memory.cpp), run by `scripts/run-bench.sh`.\n\n' \
    "$(date +%Y-%m-%d)" "$commit" >"$report"
  say "==> Peak memory per record, this build (scratch $scratch)"
  "$program" --scratch "$scratch" "${limit[@]}" | tee -a "$report" || peak_status=1
  if $run_windows; then
    local windows_build=$build_dir/windows
    say "==> Peak memory per record, the 32-bit Windows build under Wine ($windows_build)"
    if build_windows_targets xferdb_peak_memory; then
      local prefix=$windows_build/wine-prefix exe=$windows_build/bin/xferdb_peak_memory.exe
      # One wineserver for all the children, so that each starts fast.
      "$root/scripts/wine-run" --prefix "$prefix" --start-server
      # Each child is started by Wine from this shell, as scripts/wine-run
      # starts the tests.
      local wine_child=("--child-command" "$root/scripts/wine-run --prefix $prefix $exe" --windows-paths)
      printf '\n' >>"$report"
      "$program" --scratch "$scratch" "${limit[@]}" "${wine_child[@]}" \
          --label "32-bit DLL under Wine" | tee -a "$report" || peak_status=1
      if ! $quick && [[ -z $peak_max_records ]]; then
        say "==> The 32-bit DLL on files of objects without attributes, up to 20,000,000 (440 MB)"
        {
          printf '\nFiles of objects without attributes under Wine, up to the 20,000,000 objects (440 MB) that the 32-bit DLL is to open; each child started by Wine from a shell (as the tests are), and below by a Windows process (CreateProcess), which leaves the program more of its address space:\n\n'
        } >>"$report"
        "$program" --scratch "$scratch" --shapes 1 --records 8e6,9e6,1e7,1.4e7,2e7 --plain-list 0 \
            "${wine_child[@]}" --label "32-bit, started from a shell" | tee -a "$report" || peak_status=1
        printf '\n' >>"$report"
        "$root/scripts/wine-run" --prefix "$prefix" "$exe" --scratch "Z:${scratch//\//\\}" \
            --shapes 1 --records 8e6,9e6,1e7,1.4e7,2e7 --plain-list 0 \
            --label "32-bit, started by CreateProcess" | tr -d '\r' | tee -a "$report" || peak_status=1
      fi
      "$root/scripts/wine-run" --prefix "$prefix" --stop-server
    else
      say "(the Windows build of the peak memory program failed: see $windows_build.build.log)"
      peak_status=1
    fi
  fi
  rm -rf -- "$scratch"
  if $write_docs; then
    replace_doc_part '<!-- BEGIN PEAK MEMORY: written by scripts/run-bench.sh -->' \
      '<!-- END PEAK MEMORY -->' "$report"
    say "Wrote docs/performance.md (the peak memory part)"
  else
    say "Results in $report"
  fi
  return $peak_status
}

if $peak_only; then
  say "==> Building the peak memory program (Release) in $build_dir"
  build_bench_targets xferdb_peak_memory
  status=0
  run_peak_memory || status=1
  exit $status
fi

if $durable; then
  say "==> Building the durable commit benchmark (Release) in $build_dir"
  build_bench_targets xferdb_durable_bench
  program=$build_dir/bench/xferdb_durable_bench
  disk=${XFERDB_BENCH_DURABLE_DIR:-$build_dir/durable-scratch}
  mkdir -p "$disk"
  fs_type=$(stat -f -c %T "$disk")
  case $fs_type in
    tmpfs|ramfs) die "$disk is on $fs_type, in memory: a sync costs nothing there" ;;
  esac
  results=$build_dir/bench-results
  mkdir -p "$results"
  rounds=11
  say "==> Timing the durable commits on $disk ($fs_type), $rounds rounds"
  "$program" --dir "$disk" --rounds "$rounds" | tee "$results/durable-times.md"
  # The syncs of one engine's sessions: fsync and fdatasync calls, and the
  # writes through a descriptor opened with O_SYNC or O_DSYNC (LMDB writes
  # its meta page so), each of which waits for the disk as a sync does.
  count_syncs() {
    local trace=$results/durable-$1-$2.strace
    strace -f -qq -o "$trace" -e trace=openat,close,write,pwrite64,pwritev,fsync,fdatasync,msync,sync_file_range \
      "$program" --dir "$disk" --rounds 3 --engines "$1" --workloads "$2" >/dev/null
    awk '
      { pid = $1 }
      /openat\(/ && /O_D?SYNC/ { n = split($0, f, "= "); fd = f[n] + 0; if (fd >= 0) sync_fd[pid, fd] = 1 }
      /close\(/ { match($0, /close\([0-9]+/); fd = substr($0, RSTART + 6, RLENGTH - 6) + 0; delete sync_fd[pid, fd] }
      /(pwrite64|pwritev|write)\(/ { match($0, /write[v64]*\([0-9]+/); s = substr($0, RSTART, RLENGTH); sub(/.*\(/, "", s); if ((pid, s + 0) in sync_fd) syncs++ }
      /(fsync|fdatasync|msync|sync_file_range)\(/ { syncs++ }
      END { printf "%.1f\n", syncs / 3 }' "$trace"
  }
  {
    printf '| Workload | Engine | Syncs per commit |\n| --- | --- | ---: |\n'
    for workload in build update; do
      for engine in xferdb lmdb sqlite; do
        printf '| %s | %s | %s |\n' "$workload" "$engine" "$(count_syncs "$engine" "$workload")"
      done
    done
  } | tee "$results/durable-syncs.md"
  report=$results/durable.md
  {
    printf 'Measured on %s (%s), %s, commit %s; median of %s rounds, the engines in turn.\n\n' \
      "$disk" "$fs_type" "$(date +%Y-%m-%d)" "$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)" "$rounds"
    cat "$results/durable-times.md"
    printf '\nSyncs per commit (strace of 3 rounds per engine and workload; fsync, fdatasync, and writes through a descriptor opened with O_SYNC or O_DSYNC):\n\n'
    cat "$results/durable-syncs.md"
  } >"$report"
  if $write_docs; then
    replace_doc_part '<!-- BEGIN DURABLE: written by scripts/run-bench.sh --durable -->' \
      '<!-- END DURABLE -->' "$report"
    say "Wrote the durable part of docs/performance.md"
  else
    say "Results in $report"
  fi
  exit 0
fi

say "==> Building the benchmark (Release) in $build_dir"
mkdir -p "$build_dir"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DXFERDB_BUILD_BENCH=ON \
  -DXFERDB_BUILD_TESTS=OFF -DXFERDB_BUILD_EXAMPLES=OFF -DXFERDB_PYTHON_PACKAGE=ON \
  >"$build_dir/configure.log" 2>&1 ||
  { tail -n 30 "$build_dir/configure.log"; die "configure failed (log: $build_dir/configure.log)"; }
cmake --build "$build_dir" -j "$jobs" --target xferdb_bench xferdb_index_memory xferdb_peak_memory \
  xferdb_python_package \
  >"$build_dir/build.log" 2>&1 ||
  { grep -E -A5 'error' "$build_dir/build.log" | head -n 60; die "build failed (log: $build_dir/build.log)"; }

commit=unknown
if git -C "$root" rev-parse --short HEAD >/dev/null 2>&1; then
  commit=$(git -C "$root" rev-parse --short HEAD)
  if [[ -n $(git -C "$root" status --porcelain -- xferdb) ]]; then
    commit="$commit + uncommitted changes in xferdb/"
  fi
fi
results=$build_dir/bench-results
scratch_args=()
if [[ -n ${XFERDB_BENCH_SCRATCH:-} ]]; then
  scratch_args=(--scratch "$XFERDB_BENCH_SCRATCH")
fi

# The Python benchmark, first: its own part of docs/performance.md, between
# its own two lines.
python_status=0
if $run_python; then
  python_report=$build_dir/python-bench.md
  python_scratch=()
  [[ -n ${XFERDB_BENCH_SCRATCH:-} ]] && python_scratch=(--scratch "$XFERDB_BENCH_SCRATCH")
  python_sizes=10000,100000
  [[ " ${bench_args[*]-} " == *" --quick "* ]] && python_sizes=10000
  say "==> The Python benchmark (Debian's python3, N = $python_sizes, $python_rounds rounds)"
  if /usr/bin/python3 "$root/bench/python_bench.py" --package "$build_dir/python" \
       --sizes "$python_sizes" --rounds "$python_rounds" "${python_scratch[@]}" \
       --out "$python_report.table"; then
    {
      printf 'From `bench/python_bench.py` (library commit %s, %s), run by this script.\n\n' \
        "$commit" "$(date +%Y-%m-%d)"
      cat "$python_report.table"
    } >"$python_report"
    if $write_docs; then
      doc=$root/docs/performance.md
      begin='<!-- BEGIN PYTHON: written by scripts/run-bench.sh -->'
      end='<!-- END PYTHON -->'
      grep -qxF "$begin" "$doc" && grep -qxF "$end" "$doc" ||
        die "$doc has no Python part to replace (the lines '$begin' and '$end')"
      awk -v begin="$begin" -v end="$end" -v report="$python_report" '
        $0 == begin { print; while ((getline line < report) > 0) print line; skipping = 1; next }
        $0 == end { skipping = 0 }
        !skipping { print }' "$doc" >"$doc.new"
      mv "$doc.new" "$doc"
      say "Wrote docs/performance.md (the Python part)"
    fi
  else
    say "(the Python benchmark failed: see above)"
    python_status=1
  fi
fi
$run_c || exit $python_status

say "==> Running the benchmark (library commit $commit)"
"$build_dir/bench/xferdb_bench" --out "$results" --timeout "$timeout" \
  --commit "$commit" --date "$(date +%Y-%m-%d)" "${scratch_args[@]}" "${bench_args[@]}" ||
  say "(some measurement failed: see above and $results/report.md)"
status=$python_status
grep -q 'No check failed' "$results/report.md" || status=1

# The index memory per record, once more with the fixed part of a handle
# apart, on this build and on the 32-bit Windows build under Wine.
memory_sizes=1000,10000,100000,1000000
[[ " ${bench_args[*]-} " == *" --quick "* ]] && memory_sizes=1000,10000,100000
memory_scratch=${XFERDB_BENCH_SCRATCH:-}
if [[ -z $memory_scratch ]]; then
  if [[ -d /dev/shm ]]; then memory_scratch=/dev/shm; else memory_scratch=${TMPDIR:-/tmp}; fi
fi
memory_report=$results/index-memory.md
{
  printf '\n#### Index memory with the fixed part of a handle apart\n\n'
  printf 'From `xferdb_index_memory` (bench/index_memory.cpp): the heap of a handle opened read-only, with the blocks it maps beside the heap on Linux, per record (the bytes of its file that it holds in memory lie outside the heap and are shown apart: the file'"'"'s length up to ODB_FILE_BYTES_HELD_MAX, 256 MiB on 64-bit builds and 32 MiB on 32-bit ones), against the plain list measured the same way; the last column leaves out what a handle holds on an empty database (the stream'"'"'s buffers and the first table slots).\n\n'
} >"$memory_report"
say "==> Index memory, this build"
"$build_dir/bench/xferdb_index_memory" --sizes "$memory_sizes" --scratch "$memory_scratch" |
  tee -a "$memory_report" || status=1
if $run_windows; then
  windows_build=$build_dir/windows
  say "==> Index memory, the 32-bit Windows build under Wine ($windows_build)"
  if build_windows_targets xferdb_index_memory; then
    printf '\n' >>"$memory_report"
    "$root/scripts/wine-run" --prefix "$windows_build/wine-prefix" \
        "$windows_build/bin/xferdb_index_memory.exe" --sizes "$memory_sizes" \
        --scratch "Z:${memory_scratch//\//\\}" | tr -d '\r' |
      tee -a "$memory_report" || status=1
    printf '\nOn Windows the heap is counted by a walk of the C runtime'"'"'s heap, which under Wine reports each block'"'"'s requested size without the heap'"'"'s own overhead: the plain list counts at its bare 36 bytes there, and at the 48 bytes of glibc'"'"'s chunks on Linux.\n' >>"$memory_report"
  else
    say "(the Windows build of the memory probe failed: see $windows_build.build.log)"
    status=1
  fi
fi
cat "$memory_report" >>"$results/report.md"
if $run_peak; then
  run_peak_memory || status=1
fi

say "==> Plotting"
subtitle=" (commit ${commit%% *}, $(date +%Y-%m-%d))"
gnuplot -e "datafile='$results/performance.dat'; outfile='$results/performance.png'; subtitle='$subtitle'" \
  "$root/bench/plot.gp"

if $write_docs; then
  replace_doc_part '<!-- BEGIN MEASURED: written by scripts/run-bench.sh -->' \
    '<!-- END MEASURED -->' "$results/report.md"
  cp "$results/performance.dat" "$root/docs/performance.dat"
  cp "$results/performance.png" "$root/docs/performance.png"
  say "Wrote docs/performance.md (measured part), docs/performance.dat, docs/performance.png"
else
  say "Results in $results (report.md, performance.dat, performance.png, results.tsv)"
fi
exit $status
