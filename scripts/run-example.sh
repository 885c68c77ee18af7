#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds xferdb natively and runs the example programs, the C one and the C++
# one: each creates a database, fills it, closes it, opens it again and shows
# what it holds. Installs the Debian packages it needs when they are missing.
#
#   scripts/run-example.sh [DATABASE-PATH]
#
# Build folder: build/ in the source tree, or XFERDB_NATIVE_BUILD_DIR. The C
# example's database goes to example.xdb in the build folder unless a path is
# given; the C++ example's goes beside it, its name ending in -cpp.xdb.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${XFERDB_NATIVE_BUILD_DIR:-$root/build}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
database=${1:-$build_dir/example.xdb}
cpp_database=${database%.xdb}-cpp.xdb

step() { printf '\n==> %s\n' "$*"; }

step "Checking the packages"
"$root/scripts/install-deps.sh" native

step "Configuring $build_dir"
if ! cmake --preset native -S "$root" -B "$build_dir" >"$build_dir/configure.log" 2>&1; then
  tail -n 40 "$build_dir/configure.log" >&2
  exit 1
fi

step "Building the library and the examples (-j$(nproc))"
if ! cmake --build "$build_dir" -j "$(nproc)" --target xferdb_example xferdb_example_cpp \
     >"$build_dir/build-example.log" 2>&1; then
  grep -E -A5 'error' "$build_dir/build-example.log" | head -n 60 >&2 || true
  tail -n 40 "$build_dir/build-example.log" >&2
  exit 1
fi
example=$build_dir/examples/xferdb_example
cpp_example=$build_dir/examples/xferdb_example_cpp
for program in "$example" "$cpp_example"; do
  [[ -x $program ]] || { echo "run-example.sh: $program was not built" >&2; exit 1; }
  echo "    built $program"
done

step "Running the C example: $example $database"
rm -f -- "$database"
"$example" "$database"

step "Running the C++ example: $cpp_example $cpp_database"
rm -f -- "$cpp_database"
"$cpp_example" "$cpp_database"
