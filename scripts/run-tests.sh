#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds xferdb and runs every test: the Linux build, an install of it with an
# outside program built against it, and the Python package's tests (its
# native backend and its ctypes one, and reference counts under the debug
# Python); the same
# suite under AddressSanitizer and UndefinedBehaviorSanitizer (clang), with
# each fuzz target run for a bounded time; the tests of the flush at exit,
# threads among them, and the writer's lock taken by two threads at once,
# under ThreadSanitizer (clang); the Linux suite under
# valgrind memcheck; the 32-bit Windows build, whose programs run under Wine,
# with the same install check; and the big-endian s390x Linux build, whose
# suite runs under qemu-user. Installs the Debian packages it needs when they are
# missing. Exits non-zero when anything fails.
#
#   scripts/run-tests.sh [--native-only | --windows-only | --s390x-only]
#                        [--no-checks] [-j N]
#
# --no-checks leaves out the sanitizer, fuzz, ThreadSanitizer and valgrind
# runs. FUZZ_SECONDS
# (default 60) bounds each fuzz target's run.
#
# Build folders: build/, build-sanitize/, build-tsan/, build-windows/ and
# build-s390x/ in the source tree, or XFERDB_NATIVE_BUILD_DIR,
# XFERDB_SANITIZE_BUILD_DIR, XFERDB_TSAN_BUILD_DIR, XFERDB_WINDOWS_BUILD_DIR
# and XFERDB_S390X_BUILD_DIR.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
native_dir=${XFERDB_NATIVE_BUILD_DIR:-$root/build}
windows_dir=${XFERDB_WINDOWS_BUILD_DIR:-$root/build-windows}
sanitize_dir=${XFERDB_SANITIZE_BUILD_DIR:-$root/build-sanitize}
s390x_dir=${XFERDB_S390X_BUILD_DIR:-$root/build-s390x}
tsan_dir=${XFERDB_TSAN_BUILD_DIR:-$root/build-tsan}
fuzz_seconds=${FUZZ_SECONDS:-60}
jobs=$(nproc)
run_native=true
run_windows=true
run_checks=true
run_s390x=true

while [[ $# -gt 0 ]]; do
  case $1 in
    --native-only) run_windows=false; run_s390x=false ;;
    --windows-only) run_native=false; run_checks=false; run_s390x=false ;;
    --s390x-only) run_native=false; run_checks=false; run_windows=false ;;
    --no-checks) run_checks=false ;;
    -j) jobs=$2; shift ;;
    -j*) jobs=${1#-j} ;;
    -h|--help) sed -n '3,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-tests.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done
mkdir -p "$native_dir" "$windows_dir" "$sanitize_dir" "$tsan_dir" "$s390x_dir"
native_dir=$(cd "$native_dir" && pwd)
s390x_dir=$(cd "$s390x_dir" && pwd)
windows_dir=$(cd "$windows_dir" && pwd)
sanitize_dir=$(cd "$sanitize_dir" && pwd)
tsan_dir=$(cd "$tsan_dir" && pwd)

start_time=$SECONDS
failed_steps=()
summaries=()
total_passed=0
total_failed=0

step() { printf '\n==> %s\n' "$*"; }
note() { printf '    %s\n' "$*"; }
elapsed() { printf '%ds' $((SECONDS - $1)); }

# Runs a command with its output going to a log file; shows the warnings, and
# on failure the errors and the end of the log.
logged() {
  local log=$1; shift
  local t0=$SECONDS
  if "$@" >"$log" 2>&1; then
    local warnings
    warnings=$(grep -c -E 'warning:' "$log" || true)
    if [[ $warnings -gt 0 ]]; then
      note "$warnings warning(s):"
      grep -E -A3 'warning:' "$log" | head -n 60 | sed 's/^/    | /'
    fi
    note "ok in $(elapsed "$t0") (log: $log)"
    return 0
  fi
  note "FAILED after $(elapsed "$t0"); errors:"
  grep -E -A5 '(error|Error|ERROR)' "$log" | head -n 80 | sed 's/^/    | /' || true
  note "end of the log ($log):"
  tail -n 40 "$log" | sed 's/^/    | /'
  return 1
}

# Runs ctest; prints failures with their output and the closing summary, but
# not the line of every test that passed (they stay in the log).
run_ctest() {
  local label=$1 dir=$2; shift 2
  local log=$dir/ctest.log t0=$SECONDS status
  set +e
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error "$@" 2>&1 |
    tee "$log" |
    grep --line-buffered -v -E '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$'
  status=${PIPESTATUS[0]}
  set -e
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [[ -n $summary ]]; then
    summaries+=("$label: $summary")
    local failed_count total_count
    failed_count=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
    total_count=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")
    total_passed=$((total_passed + total_count - failed_count))
    total_failed=$((total_failed + failed_count))
  else
    summaries+=("$label: no test summary (ctest exit status $status)")
  fi
  note "$label tests took $(elapsed "$t0") (log: $log)"
  return "$status"
}

fail() { failed_steps+=("$1"); }

# python_install PYTHON VENV WHEEL: a scratch virtual environment of that
# Python with the wheel installed by pip, offline.
python_install() {
  local python=$1 venv=$2 wheel=$3
  rm -rf "$venv"
  "$python" -m venv "$venv" &&
    "$venv/bin/python" -m pip install --no-index --no-deps --disable-pip-version-check "$wheel"
}

# python_suite LABEL LOG PATTERN COMMAND...: the Python tests matching
# PATTERN run against the installed package by COMMAND (an interpreter,
# perhaps after env settings or valgrind), counted under LABEL.
python_suite() {
  local label=$1 log=$2 pattern=$3; shift 3
  local status=0
  (cd "$root" && env -u XFERDB_LIBRARY -u XFERDB_IMPLEMENTATION -u PYTHONPATH XFERDB_TEST_INSTALLED=1 \
      "$@" -m unittest discover -s "$root/python/tests" -p "$pattern") >"$log" 2>&1 || status=1
  if [[ $status -eq 0 ]]; then
    note "$label ok: $(grep -E '^Ran [0-9]+ tests?' "$log") (log: $log)"
  else
    tail -n 60 "$log" | sed 's/^/    | /'
  fi
  local ran failed
  ran=$(sed -n -E 's/^Ran ([0-9]+) tests? in .*/\1/p' "$log")
  failed=$(sed -n -E 's/^FAILED \((.*)\)$/\1/p' "$log" |
    { grep -o -E '(failures|errors)=[0-9]+' || true; } | awk -F= '{ n += $2 } END { print n + 0 }')
  # A run that died before its result line counts as one failure.
  [[ $status -ne 0 && $failed -eq 0 ]] && failed=1
  add_counts "$label" $(( ${ran:-0} - failed )) "$failed"
  return $status
}

# Adds a step's counts of passed and failed checks to the summary and totals.
add_counts() {
  local label=$1 passed_count=${2:-} failed_count=${3:-}
  if [[ -z $passed_count || -z $failed_count ]]; then
    summaries+=("$label: no result line")
    return
  fi
  summaries+=("$label: $passed_count passed, $failed_count failed")
  total_passed=$((total_passed + passed_count))
  total_failed=$((total_failed + failed_count))
}

step "Checking the packages"
targets=()
$run_native && targets+=(native)
$run_windows && targets+=(windows)
$run_checks && targets+=(checks)
$run_s390x && targets+=(s390x)
"$root/scripts/install-deps.sh" "${targets[@]}"

if $run_native; then
  step "Native build: configuring $native_dir"
  if logged "$native_dir/configure.log" \
      cmake --preset native -S "$root" -B "$native_dir" -DXFERDB_BUILD_TESTS=ON \
        -DXFERDB_PYTHON_PACKAGE=ON; then
    step "Native build: building (-j$jobs)"
    if logged "$native_dir/build.log" cmake --build "$native_dir" -j "$jobs"; then
      step "Native build: running the tests"
      # The differential run goes to a million operations here; the other
      # builds keep its shorter default.
      XFERDB_DIFF_OPS=${XFERDB_DIFF_OPS:-1000000} run_ctest native "$native_dir" || fail "native tests"
      # The installed tree and the programs built against it.
      step "Install check: the installed tree and the .deb, and an outside program built against them"
      "$root/scripts/check-install.sh" --build "$native_dir" --static --package 2>&1 |
        tee "$native_dir/check-install.log" || fail "install check"
      add_counts install $(sed -n -E \
        's/^install checks: ([0-9]+) passed, ([0-9]+) failed$/\1 \2/p' "$native_dir/check-install.log")
      # The Python package: its type hints checked (Debian's mypy), then the
      # wheel the build made (the library and the native backend inside)
      # installed with pip into a scratch virtual environment of each Python
      # to test: Debian's python3 and the python3 that comes first on PATH,
      # when that is another one; the tests run there on the installed copy,
      # from the top of the source tree (whose xferdb/ folder must not hide
      # the package), once with the native backend and once with the ctypes
      # one. Nothing is downloaded.
      step "Python package: mypy --strict, the wheel installed with pip into scratch venvs, unittest (both backends)"
      if (cd "$root/python" && /usr/bin/python3 -m mypy --strict --cache-dir "$native_dir/mypy-cache" xferdb) \
          >"$native_dir/python-mypy.log" 2>&1 &&
         (cd "$root" && /usr/bin/python3 -m mypy --strict --cache-dir "$native_dir/mypy-cache" xferdb/__init__.py) \
          >>"$native_dir/python-mypy.log" 2>&1; then
        note "type hints: $(tail -n 1 "$native_dir/python-mypy.log")"
      else
        sed 's/^/    | /' "$native_dir/python-mypy.log" | tail -n 40
        fail "Python type hints"
      fi
      wheel=$(ls "$native_dir"/python/dist/xferdb-*.whl 2>/dev/null | head -n 1)
      native_backend=ctypes
      [[ -f $native_dir/python/xferdb/_native.abi3.so ]] && native_backend=native
      pythons=(/usr/bin/python3)
      path_python=$(command -v python3 || true)
      if [[ -n $path_python ]] &&
         "$path_python" -c 'import sys; sys.exit(sys.version_info < (3, 8))' 2>/dev/null &&
         [[ $("$path_python" -c 'import sys; print(sys.executable)' 2>/dev/null) != \
            "$(/usr/bin/python3 -c 'import sys; print(sys.executable)')" ]]; then
        pythons+=("$path_python")
      fi
      python_index=0
      for python in "${pythons[@]}"; do
        python_index=$((python_index + 1))
        python_version=$("$python" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')
        label="python $python_version ($python)"
        python_venv=$native_dir/python-venv-$python_index
        if [[ -z $wheel ]]; then
          note "$label: the build made no wheel in $native_dir/python/dist"
          fail "Python wheel"
        elif ! python_install "$python" "$python_venv" "$wheel" \
                 >"$native_dir/python-install-$python_index.log" 2>&1; then
          tail -n 30 "$native_dir/python-install-$python_index.log" | sed 's/^/    | /'
          fail "Python pip install ($label)"
        else
          python_suite "$label, $native_backend" "$native_dir/python-tests-$python_index.log" \
            'test_*.py' env XFERDB_TEST_EXPECT_IMPLEMENTATION=$native_backend \
            "$python_venv/bin/python" || fail "Python tests ($label, $native_backend)"
          if [[ $native_backend == native ]]; then
            python_suite "$label, ctypes" "$native_dir/python-tests-$python_index-ctypes.log" \
              'test_*.py' env XFERDB_IMPLEMENTATION=ctypes XFERDB_TEST_EXPECT_IMPLEMENTATION=ctypes \
              "$python_venv/bin/python" || fail "Python tests ($label, ctypes)"
          fi
        fi
      done
      # The count of every reference under Debian's debug Python: an
      # extension counts its references into that total only when built
      # against the debug build's headers, so the native backend is built
      # once more that way, into a copy of the package, for this check.
      if [[ $native_backend == native ]]; then
        step "Python package: reference counts under the debug Python (python3-dbg)"
        debug_package=$native_dir/python-dbg
        rm -rf "$debug_package"
        mkdir -p "$debug_package"
        if cp -r "$native_dir/python/xferdb" "$debug_package/" &&
           logged "$native_dir/python-dbg-build.log" \
             cc -shared -fPIC -O1 -g -Wall -Wextra $(python3-dbg-config --includes) -I"$root" \
               -DPy_LIMITED_API=0x03080000 "$root/python/native/_native.c" \
               -o "$debug_package/xferdb/_native.abi3.so" -L"$debug_package/xferdb" \
               -l:libxferdb.so.0 -Wl,--disable-new-dtags,-rpath,'$ORIGIN'; then
          python_suite "python debug refcounts" "$native_dir/python-dbg-tests.log" 'test_leaks.py' \
            env PYTHONPATH="$debug_package" XFERDB_TEST_EXPECT_IMPLEMENTATION=native python3-dbg ||
            fail "Python reference counts"
        else
          fail "Python debug build of the native backend"
        fi
      fi
    else
      fail "native build"
    fi
  else
    fail "native configure"
  fi
fi

if $run_checks; then
  step "Sanitizer build (clang, ASan + UBSan, libFuzzer): configuring $sanitize_dir"
  if logged "$sanitize_dir/configure.log" \
      env CC=clang CXX=clang++ cmake -S "$root" -B "$sanitize_dir" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXFERDB_FUZZ=ON -DXFERDB_BUILD_TESTS=ON \
        -DXFERDB_PYTHON_PACKAGE=ON; then
    step "Sanitizer build: building (-j$jobs)"
    if logged "$sanitize_dir/build.log" cmake --build "$sanitize_dir" -j "$jobs"; then
      step "Sanitizer build: running the tests under ASan + UBSan"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        run_ctest sanitizers "$sanitize_dir" || fail "sanitizer tests"
      # The Python tests with the sanitized library and native backend
      # loaded into Debian's python3 (not itself instrumented: the runtime is
      # preloaded, and Python's own allocator is set aside so that ASan sees
      # every block; leaks are the C tests' and the reference check's part).
      step "Sanitizer build: the Python tests with the native backend under ASan + UBSan"
      sanitize_wheel=$(ls "$sanitize_dir"/python/dist/xferdb-*.whl 2>/dev/null | head -n 1)
      if [[ -n $sanitize_wheel ]] &&
         python_install /usr/bin/python3 "$sanitize_dir/python-venv" "$sanitize_wheel" \
           >"$sanitize_dir/python-install.log" 2>&1; then
        python_suite "python (ASan)" "$sanitize_dir/python-tests.log" 'test_*.py' \
          env LD_PRELOAD="$(clang -print-file-name=libclang_rt.asan-x86_64.so)" PYTHONMALLOC=malloc \
            ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            XFERDB_TEST_EXPECT_IMPLEMENTATION=native "$sanitize_dir/python-venv/bin/python" ||
          fail "Python tests under ASan"
      else
        tail -n 30 "$sanitize_dir/python-install.log" | sed 's/^/    | /'
        fail "Python pip install (sanitizer build)"
      fi
      step "Fuzzing: each target for ${fuzz_seconds}s from its seed corpus"
      "$root/scripts/run-fuzz.sh" --build "$sanitize_dir" --seconds "$fuzz_seconds" ||
        fail "fuzzing"
    else
      fail "sanitizer build"
    fi
  else
    fail "sanitizer configure"
  fi
  # Only the tests of the flush at exit, where threads open and close
  # databases while the process exits, and those of the writer's lock, where
  # two threads open one file at once. The library and those programs alone
  # are built.
  step "ThreadSanitizer build (clang): configuring $tsan_dir"
  if logged "$tsan_dir/configure.log" \
      env CC=clang CXX=clang++ cmake -S "$root" -B "$tsan_dir" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXFERDB_TSAN=ON -DXFERDB_BUILD_TESTS=ON \
        -DXFERDB_BUILD_TOOLS=OFF -DXFERDB_BUILD_EXAMPLES=OFF; then
    step "ThreadSanitizer build: building the tests of the flush at exit and of the writer's lock (-j$jobs)"
    if logged "$tsan_dir/build.log" cmake --build "$tsan_dir" -j "$jobs" \
        --target exit_flush_test writer_lock_test; then
      step "ThreadSanitizer build: running them"
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        run_ctest tsan "$tsan_dir" -R '^(ExitFlushTest\.|WriterLock\.TwoThreads)' ||
        fail "ThreadSanitizer tests"
    else
      fail "ThreadSanitizer build"
    fi
  else
    fail "ThreadSanitizer configure"
  fi
  if $run_native && [[ -d $native_dir/tests ]]; then
    step "Valgrind memcheck: every native test program"
    "$root/scripts/run-valgrind.sh" --build "$native_dir" -j "$jobs" || fail "valgrind"
    if [[ -x $native_dir/python-venv-1/bin/python && -f $native_dir/python/xferdb/_native.abi3.so ]]; then
      # Memory errors of the native backend (its buffers, its objects'
      # lifetimes) under memcheck, with Python's own allocator set aside.
      step "Valgrind memcheck: the Python tests with the native backend"
      python_suite "python (valgrind)" "$native_dir/python-valgrind.log" 'test_*.py' \
        env PYTHONMALLOC=malloc XFERDB_TEST_EXPECT_IMPLEMENTATION=native \
          valgrind --quiet --error-exitcode=99 --leak-check=no --trace-children=no \
          "$native_dir/python-venv-1/bin/python" || fail "Python tests under valgrind"
    fi
  fi
fi

if $run_windows; then
  step "Windows build (mingw-w64 i686): configuring $windows_dir"
  if logged "$windows_dir/configure.log" \
      cmake --preset windows -S "$root" -B "$windows_dir" -DXFERDB_BUILD_TESTS=ON \
        -DXFERDB_PYTHON_PACKAGE=ON; then
    step "Windows build: building (-j$jobs)"
    if logged "$windows_dir/build.log" cmake --build "$windows_dir" -j "$jobs"; then
      wine_start=$SECONDS
      wine_run=("$root/scripts/wine-run" --prefix "$windows_dir/wine-prefix")
      step "Windows build: starting Wine (prefix $windows_dir/wine-prefix)"
      if [[ ! -f $windows_dir/wine-prefix/.xferdb-prefix-ready ]]; then
        note "first run: creating the Wine prefix (about half a minute)"
      fi
      if "${wine_run[@]}" --start-server; then
        trap '"${wine_run[@]}" --stop-server' EXIT
        note "wineserver running ($(elapsed "$wine_start"))"
        step "Windows build: running the tests under Wine"
        run_ctest windows "$windows_dir" || fail "Windows tests"
        step "Windows install check: the installed tree, the .zip and the wheel, and outside programs (mingw, MSVC ABI) built against it"
        "$root/scripts/check-install.sh" --build "$windows_dir" --package 2>&1 |
          tee "$windows_dir/check-install.log" || fail "Windows install check"
        add_counts "windows install" $(sed -n -E \
          's/^install checks: ([0-9]+) passed, ([0-9]+) failed$/\1 \2/p' "$windows_dir/check-install.log")
        "${wine_run[@]}" --stop-server
        trap - EXIT
        note "the Wine part took $(elapsed "$wine_start") in all"
      else
        fail "Wine start"
      fi
    else
      fail "Windows build"
    fi
  else
    fail "Windows configure"
  fi
fi

if $run_s390x; then
  s390x_start=$SECONDS
  step "s390x build (big-endian, g++-s390x-linux-gnu): configuring $s390x_dir"
  if logged "$s390x_dir/configure.log" \
      cmake --preset s390x -S "$root" -B "$s390x_dir" -DXFERDB_BUILD_TESTS=ON; then
    step "s390x build: building (-j$jobs)"
    if logged "$s390x_dir/build.log" cmake --build "$s390x_dir" -j "$jobs"; then
      step "s390x build: running the tests under qemu-user"
      run_ctest s390x "$s390x_dir" || fail "s390x tests"
    else
      fail "s390x build"
    fi
  else
    fail "s390x configure"
  fi
  note "the s390x stage took $(elapsed "$s390x_start") in all"
fi

step "Summary ($(elapsed "$start_time") in all)"
for line in "${summaries[@]}"; do
  note "$line"
done
if [[ ${#failed_steps[@]} -gt 0 ]]; then
  note "FAILED: ${failed_steps[*]}"
fi
echo "total: $total_passed passed, $total_failed failed"
[[ ${#failed_steps[@]} -eq 0 ]]
