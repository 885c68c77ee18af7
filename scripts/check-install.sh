#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a built xferdb into a temporary prefix and checks what users get:
#   - the installed tree holds exactly the files of cmake/install-manifest.txt;
#   - the soname links, the soname, and the version in the CMake package and
#     in xferdb.pc are the project's;
#   - the outside programs (tests/consumer/: one in C, one in C++ over
#     xferdb.hpp) build against the installed tree with find_package(xferdb
#     CONFIG) and with pkg-config, and all the builds run, on the installed
#     library;
#   - find_package refuses a version of another major number or a newer one;
#   - the command-line tool, when installed, runs on the installed library.
# For a Windows build: the installed tree, and the outside programs built with
# the build's toolchain both ways, run under Wine with the installed DLL; and a
# program of the MSVC ABI (tests/consumer/msvc/, clang and lld-link) built
# through the CMake package against xferdb.lib and run under Wine.
#
#   scripts/check-install.sh --build DIR [--static] [--package] [--keep]
#
# --static also configures and builds the library alone with
# XFERDB_BUILD_STATIC=ON (in the temporary folder), checks its installed tree,
# and links the outside program with xferdb::xferdb_static. --package makes
# the build's release packages with cpack and checks them: the .zip holds the
# manifest's files; the three .deb (libxferdb0, libxferdb-dev, xferdb-tools)
# hold them split by package with their copyright files and changelogs, carry
# the dependencies and the shlibs file, pass lintian (no error, each warning
# listed in the README), and unpacked give the outside program, built against
# libxferdb-dev, and the tool, both run; and the Python wheel the build made
# (with XFERDB_PYTHON_PACKAGE=ON) is tagged for its library's platform and
# carries the licence. --keep leaves the temporary folder in place. Exits
# non-zero when a check fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=""
with_static=false
with_package=false
keep=false
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift ;;
    --static) with_static=true ;;
    --package) with_package=true ;;
    --keep) keep=true ;;
    -h|--help) sed -n '3,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "check-install.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done
[[ -n $build ]] || { echo "check-install.sh: --build DIR is required" >&2; exit 2; }
[[ -f $build/CMakeCache.txt ]] || { echo "check-install.sh: $build is not a CMake build folder" >&2; exit 2; }
build=$(cd "$build" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/xferdb-install.XXXXXX")
if $keep; then
  echo "temporary folder: $work"
else
  trap 'rm -rf "$work"' EXIT
fi

passed=0
failed=0
ok() { printf '    ok: %s\n' "$*"; passed=$((passed + 1)); }
bad() { printf '    FAILED: %s\n' "$*"; failed=$((failed + 1)); }
# Runs a command quietly into a log; on failure shows the end of the log.
quiet() {
  local log=$1; shift
  if "$@" >"$log" 2>&1; then return 0; fi
  sed 's/^/      | /' "$log" | tail -n 30
  return 1
}

# cache_value BUILD NAME: a variable of a build's CMakeCache.txt.
cache_value() {
  sed -n -E "s/^$2:[A-Z]+=(.*)$/\1/p" "$1/CMakeCache.txt" | head -n 1
}

# build_compiler BUILD VARIABLE FILE DEFAULT: the build's compiler of one
# language, from the cache or, when a toolchain file sets it outside the cache,
# from the file CMake wrote of it.
build_compiler() {
  local compiler
  compiler=$(cache_value "$1" "$2")
  if [[ -z $compiler ]]; then
    compiler=$(sed -n -E "s/^set\\($2 \"(.*)\"\\)\$/\\1/p" "$1"/CMakeFiles/*/"$3" | head -n 1)
  fi
  echo "${compiler:-$4}"
}

# c_compiler BUILD, cxx_compiler BUILD: the build's C and C++ compilers.
c_compiler() { build_compiler "$1" CMAKE_C_COMPILER CMakeCCompiler.cmake cc; }
cxx_compiler() { build_compiler "$1" CMAKE_CXX_COMPILER CMakeCXXCompiler.cmake c++; }

# loaded_libxferdb PROGRAM: the libxferdb file the loader gives the program.
loaded_libxferdb() {
  ldd "$1" | sed -n -E 's/^[[:space:]]*libxferdb\.so[^ ]* => ([^ ]+).*/\1/p'
}

# expected_files BUILD: the manifest's files for that build, one per line.
expected_files() {
  local dir=$1 system version config static libdir includedir bindir mandir datarootdir
  system=linux
  if is_windows "$dir"; then system=windows; fi
  version=$(cache_value "$dir" CMAKE_PROJECT_VERSION)
  config=$(cache_value "$dir" CMAKE_BUILD_TYPE | tr '[:upper:]' '[:lower:]')
  [[ -n $config ]] || config=noconfig
  static=$(cache_value "$dir" XFERDB_BUILD_STATIC)
  libdir=$(cache_value "$dir" CMAKE_INSTALL_LIBDIR)
  includedir=$(cache_value "$dir" CMAKE_INSTALL_INCLUDEDIR)
  bindir=$(cache_value "$dir" CMAKE_INSTALL_BINDIR)
  datarootdir=$(cache_value "$dir" CMAKE_INSTALL_DATAROOTDIR)
  datarootdir=${datarootdir:-share}
  # GNUInstallDirs leaves the cached folders of DATAROOTDIR empty for their
  # defaults.
  mandir=$(cache_value "$dir" CMAKE_INSTALL_MANDIR)
  mandir=${mandir:-$datarootdir/man}
  local have="$system"
  case ${static^^} in ON|TRUE|YES|1) have="$have static" ;; esac
  case $(cache_value "$dir" XFERDB_BUILD_TOOLS | tr '[:lower:]' '[:upper:]') in
    ON|TRUE|YES|1) have="$have tool" ;;
  esac
  local section="" wanted line word
  while IFS= read -r line || [[ -n $line ]]; do
    line=${line%%#*}
    line=$(sed -E 's/^[[:space:]]+|[[:space:]]+$//g' <<<"$line")
    [[ -n $line ]] || continue
    if [[ $line =~ ^\[(.*)\]$ ]]; then
      section=${BASH_REMATCH[1]}
      continue
    fi
    wanted=true
    for word in $section; do
      [[ " $have " == *" $word "* ]] || wanted=false
    done
    $wanted || continue
    line=${line//\{libdir\}/$libdir}
    line=${line//\{includedir\}/$includedir}
    line=${line//\{bindir\}/$bindir}
    line=${line//\{mandir\}/$mandir}
    line=${line//\{datarootdir\}/$datarootdir}
    line=${line//\{version\}/$version}
    line=${line//\{major\}/${version%%.*}}
    line=${line//\{config\}/$config}
    echo "$line"
  done <"$root/cmake/install-manifest.txt" | LC_ALL=C sort -u
}

# files_below DIR: the files and links below DIR, relative to it, sorted.
files_below() {
  (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
}

# compare_with_manifest LABEL WHAT EXPECTED ACTUAL: the two lists of files
# (one per line) must be the same.
compare_with_manifest() {
  local label=$1 what=$2 expected=$3 actual=$4 missing extra
  missing=$(LC_ALL=C comm -23 <(echo "$expected") <(echo "$actual"))
  extra=$(LC_ALL=C comm -13 <(echo "$expected") <(echo "$actual"))
  if [[ -z $missing && -z $extra ]]; then
    ok "$label: $what is the manifest's ($(wc -l <<<"$actual") files)"
  else
    [[ -z $missing ]] || bad "$label: missing from $what:" $missing
    [[ -z $extra ]] || bad "$label: in $what but not in the manifest:" $extra
  fi
}

# check_tree BUILD PREFIX: installs BUILD into PREFIX and compares the tree
# with the manifest.
check_tree() {
  local dir=$1 prefix=$2 label=$3
  if ! quiet "$work/$label-install.log" cmake --install "$dir" --prefix "$prefix"; then
    bad "$label: cmake --install"
    return 1
  fi
  compare_with_manifest "$label" "the installed tree" "$(expected_files "$dir")" \
    "$(files_below "$prefix")"
  # Nothing but files and links: no empty folder left behind either.
  local stray
  stray=$(cd "$prefix" && find . -mindepth 1 -type d -empty | sed 's|^\./||')
  [[ -z $stray ]] || bad "$label: empty folders installed:" $stray
}

native_checks() {
  local dir=$1 prefix=$2
  local version major libdir includedir resolved out
  version=$(cache_value "$dir" CMAKE_PROJECT_VERSION)
  major=${version%%.*}
  libdir=$prefix/$(cache_value "$dir" CMAKE_INSTALL_LIBDIR)
  includedir=$prefix/$(cache_value "$dir" CMAKE_INSTALL_INCLUDEDIR)

  # The soname links and the soname itself.
  local dev_link soname_link
  dev_link=$(readlink "$libdir/libxferdb.so" || true)
  soname_link=$(readlink "$libdir/libxferdb.so.$major" || true)
  if [[ $dev_link == "libxferdb.so.$major" && $soname_link == "libxferdb.so.$version" &&
        -f $libdir/libxferdb.so.$version && ! -L $libdir/libxferdb.so.$version ]]; then
    ok "links: libxferdb.so -> libxferdb.so.$major -> libxferdb.so.$version"
  else
    bad "links: libxferdb.so -> '$dev_link', libxferdb.so.$major -> '$soname_link'"
  fi
  local soname
  soname=$(objdump -p "$libdir/libxferdb.so.$version" | sed -n -E 's/^ *SONAME +//p')
  if [[ $soname == "libxferdb.so.$major" ]]; then
    ok "soname $soname"
  else
    bad "soname is '$soname', expected libxferdb.so.$major"
  fi

  # pkg-config: the version, Cflags of the include folder alone, Libs.
  local pc=(env PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_LIBDIR= pkg-config)
  local got
  got=$("${pc[@]}" --modversion xferdb 2>&1 || true)
  [[ $got == "$version" ]] && ok "pkg-config version $got" ||
    bad "pkg-config --modversion: '$got', expected $version"
  got=$("${pc[@]}" --cflags xferdb 2>&1 || true)
  got=$(sed -E 's/[[:space:]]+$//' <<<"$got")
  [[ $got == "-I$includedir" ]] && ok "pkg-config --cflags: $got" ||
    bad "pkg-config --cflags: '$got', expected '-I$includedir'"
  got=$("${pc[@]}" --libs xferdb 2>&1 || true)
  got=$(sed -E 's/[[:space:]]+$//' <<<"$got")
  [[ $got == "-L$libdir -lxferdb" ]] && ok "pkg-config --libs: $got" ||
    bad "pkg-config --libs: '$got', expected '-L$libdir -lxferdb'"

  # The outside program, built with find_package.
  local consumer_build=$work/consumer-cmake
  if quiet "$work/consumer-cmake.log" cmake -S "$root/tests/consumer" -B "$consumer_build" \
        -DCMAKE_PREFIX_PATH="$prefix" -DXFERDB_WANTED_VERSION="$version" &&
     quiet "$work/consumer-cmake-build.log" cmake --build "$consumer_build"; then
    ok "find_package(xferdb $version CONFIG): the outside program builds"
    run_consumer "find_package build" "$consumer_build/consumer" "$libdir"
    run_consumer "find_package build (C++)" "$consumer_build/consumer_cpp" "$libdir"
  else
    bad "find_package(xferdb $version CONFIG): the outside program does not build"
  fi

  # The outside program, built with pkg-config.
  local cc
  cc=$(c_compiler "$dir")
  mkdir -p "$work/consumer-pc"
  # shellcheck disable=SC2046
  if quiet "$work/consumer-pc.log" "$cc" -std=c99 -Wall -Wextra -Werror \
        -o "$work/consumer-pc/consumer" "$root/tests/consumer/consumer.c" \
        $("${pc[@]}" --cflags --libs xferdb); then
    ok "pkg-config: the outside program builds"
    LD_LIBRARY_PATH="$libdir" run_consumer "pkg-config build" "$work/consumer-pc/consumer" "$libdir"
  else
    bad "pkg-config: the outside program does not build"
  fi
  local cxx
  cxx=$(cxx_compiler "$dir")
  # shellcheck disable=SC2046
  if quiet "$work/consumer-pc-cpp.log" "$cxx" -std=c++17 -Wall -Wextra -pedantic -Werror \
        -o "$work/consumer-pc/consumer_cpp" "$root/tests/consumer/consumer_cpp.cpp" \
        $("${pc[@]}" --cflags --libs xferdb); then
    ok "pkg-config: the outside C++ program builds"
    LD_LIBRARY_PATH="$libdir" run_consumer "pkg-config build (C++)" \
      "$work/consumer-pc/consumer_cpp" "$libdir"
  else
    bad "pkg-config: the outside C++ program does not build"
  fi

  # The command-line tool, when it is installed: it finds the installed
  # library by itself and checks an empty database file.
  local tool=$prefix/$(cache_value "$dir" CMAKE_INSTALL_BINDIR)/xferdb
  if [[ -e $tool ]]; then
    local empty=$work/empty.xdb
    { printf 'Morvanel Xfer DB\x94\x00\x00\x01'; head -c 128 /dev/zero; } >"$empty"
    resolved=$(unset LD_LIBRARY_PATH; loaded_libxferdb "$tool")
    if [[ -n $resolved && $(realpath "$resolved") == "$(realpath "$libdir")"/* ]]; then
      ok "tool: loads the installed $resolved"
    else
      bad "tool: loads '$resolved', not the installed library in $libdir"
    fi
    if out=$(env -u LD_LIBRARY_PATH "$tool" check "$empty" 2>&1); then
      ok "tool: checks an empty database"
    else
      bad "tool: 'xferdb check' of an empty database says:"
      sed 's/^/      | /' <<<"$out"
    fi
  fi

  # The version file: same major number, and not older than asked for.
  local next_minor next_major
  next_minor="$major.$(( $(cut -d. -f2 <<<"$version") + 1 ))"
  next_major="$((major + 1)).0"
  local wanted
  for wanted in "$next_minor" "$next_major"; do
    if cmake -S "$root/tests/consumer" -B "$work/consumer-version-$wanted" \
         -DCMAKE_PREFIX_PATH="$prefix" -DXFERDB_WANTED_VERSION="$wanted" \
         >"$work/consumer-version-$wanted.log" 2>&1; then
      bad "find_package(xferdb $wanted) accepted version $version"
    elif grep -q "$version" "$work/consumer-version-$wanted.log"; then
      ok "find_package(xferdb $wanted) refuses version $version"
    else
      bad "find_package(xferdb $wanted) failed without naming version $version:"
      tail -n 20 "$work/consumer-version-$wanted.log" | sed 's/^/      | /'
    fi
  done
}

# run_consumer LABEL PROGRAM LIBDIR: runs the program, which must say it is
# fine and must have loaded the installed library.
run_consumer() {
  local label=$1 program=$2 libdir=$3
  local resolved
  resolved=$(loaded_libxferdb "$program")
  if [[ -z $resolved ]]; then
    bad "$label: the program does not load libxferdb"
    return
  fi
  if [[ $(realpath "$resolved") == "$(realpath "$libdir")"/* ]]; then
    ok "$label: loads the installed $resolved"
  else
    bad "$label: loads $resolved, not the installed library in $libdir"
  fi
  local out
  if out=$("$program" "$work/consumer.xdb" 2>&1) && [[ $out == "consumer: ok" ]]; then
    ok "$label: the outside program runs"
  else
    bad "$label: the outside program says:"
    sed 's/^/      | /' <<<"$out"
  fi
}

# The outside program against an installed Windows tree: cross-built with the
# build's toolchain through the CMake package and through pkg-config, run
# under Wine with the installed xferdb.dll beside it.
windows_checks() {
  local dir=$1 prefix=$2
  local libdir includedir bindir toolchain cc
  libdir=$prefix/$(cache_value "$dir" CMAKE_INSTALL_LIBDIR)
  includedir=$prefix/$(cache_value "$dir" CMAKE_INSTALL_INCLUDEDIR)
  bindir=$prefix/$(cache_value "$dir" CMAKE_INSTALL_BINDIR)
  toolchain=$(cache_value "$dir" CMAKE_TOOLCHAIN_FILE)
  cc=$(c_compiler "$dir")
  if ! command -v wine >/dev/null; then
    bad "windows: wine is not installed"
    return
  fi

  local consumer_build=$work/consumer-cmake
  # The toolchain searches packages below the target's root alone: name the
  # package's folder itself.
  if quiet "$work/consumer-cmake.log" cmake -S "$root/tests/consumer" -B "$consumer_build" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dxferdb_DIR="$libdir/cmake/xferdb" &&
     quiet "$work/consumer-cmake-build.log" cmake --build "$consumer_build"; then
    ok "windows: find_package(xferdb CONFIG): the outside program builds"
    run_windows_consumer "windows find_package build" "$consumer_build/consumer.exe"
    run_windows_consumer "windows find_package build (C++)" "$consumer_build/consumer_cpp.exe"
  else
    bad "windows: find_package(xferdb CONFIG): the outside program does not build"
  fi

  # A program of the MSVC ABI (clang for i686-pc-windows-msvc, lld-link),
  # through the same CMake package, which must hand it xferdb.lib.
  local msvc_build=$work/consumer-msvc
  if quiet "$work/consumer-msvc.log" cmake -S "$root/tests/consumer/msvc" -B "$msvc_build" \
        -DCMAKE_TOOLCHAIN_FILE="$root/tests/consumer/msvc/toolchain.cmake" \
        -Dxferdb_DIR="$libdir/cmake/xferdb" &&
     quiet "$work/consumer-msvc-build.log" cmake --build "$msvc_build" --verbose; then
    ok "windows: MSVC ABI (clang, lld-link): the outside program builds"
    # The link command, with its response files.
    if grep -r -q -F "$libdir/xferdb.lib" "$msvc_build/CMakeFiles/consumer_msvc.dir"; then
      ok "windows: MSVC ABI: find_package links it against $libdir/xferdb.lib"
    else
      bad "windows: MSVC ABI: the link line does not name $libdir/xferdb.lib"
    fi
    run_windows_consumer "windows MSVC ABI build" "$msvc_build/consumer_msvc.exe"
  else
    bad "windows: MSVC ABI (clang, lld-link): the outside program does not build"
  fi

  local pc=(env PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_LIBDIR= pkg-config)
  local got
  got=$("${pc[@]}" --cflags xferdb 2>&1 | sed -E 's/[[:space:]]+$//' || true)
  [[ $got == "-I$includedir" ]] && ok "windows: pkg-config --cflags: $got" ||
    bad "windows: pkg-config --cflags: '$got', expected '-I$includedir'"
  mkdir -p "$work/consumer-pc"
  # shellcheck disable=SC2046
  if quiet "$work/consumer-pc.log" "$cc" -std=c99 -Wall -Wextra -Werror \
        -o "$work/consumer-pc/consumer.exe" "$root/tests/consumer/consumer.c" \
        $("${pc[@]}" --cflags --libs xferdb); then
    ok "windows: pkg-config: the outside program builds"
    run_windows_consumer "windows pkg-config build" "$work/consumer-pc/consumer.exe"
  else
    bad "windows: pkg-config: the outside program does not build"
  fi
  local cxx
  cxx=$(cxx_compiler "$dir")
  # The C++ runtime linked in (-static): xferdb.dll and system DLLs alone.
  # shellcheck disable=SC2046
  if quiet "$work/consumer-pc-cpp.log" "$cxx" -std=c++17 -Wall -Wextra -pedantic -Werror -static \
        -o "$work/consumer-pc/consumer_cpp.exe" "$root/tests/consumer/consumer_cpp.cpp" \
        $("${pc[@]}" --cflags --libs xferdb); then
    ok "windows: pkg-config: the outside C++ program builds"
    run_windows_consumer "windows pkg-config build (C++)" "$work/consumer-pc/consumer_cpp.exe"
  else
    bad "windows: pkg-config: the outside C++ program does not build"
  fi
}

# run_windows_consumer LABEL PROGRAM: the program must import the installed
# DLL (copied beside it) and say it is fine.
run_windows_consumer() {
  local label=$1 program=$2 cc
  # The toolchain's objdump: i686-w64-mingw32-gcc-posix -> i686-w64-mingw32-objdump.
  cc=$(c_compiler "$build")
  local imports
  imports=$("${cc%-gcc*}-objdump" -p "$program" | sed -n -E 's/^[[:space:]]*DLL Name: +//p')
  if grep -q -i -x 'xferdb\.dll' <<<"$imports"; then
    ok "$label: imports xferdb.dll"
  else
    bad "$label: does not import xferdb.dll"
  fi
  cp "$work/prefix/$(cache_value "$build" CMAKE_INSTALL_BINDIR)/xferdb.dll" "$(dirname "$program")/"
  local out
  if out=$(cd "$(dirname "$program")" &&
           "$root/scripts/wine-run" --prefix "$build/wine-prefix" "$program" \
             "$(dirname "$program")/consumer.xdb" 2>&1) &&
     [[ ${out//$'\r'/} == "consumer: ok" ]]; then
    ok "$label: the outside program runs under Wine"
  else
    bad "$label: the outside program says:"
    sed 's/^/      | /' <<<"$out"
  fi
}

static_checks() {
  local static_build=$work/static-build prefix=$work/static-prefix
  local cc cxx
  cc=$(c_compiler "$build")
  cxx=$(cache_value "$build" CMAKE_CXX_COMPILER)
  if ! quiet "$work/static-configure.log" cmake -S "$root" -B "$static_build" \
        -DCMAKE_BUILD_TYPE=Release -DXFERDB_BUILD_STATIC=ON \
        -DXFERDB_BUILD_TESTS=OFF -DXFERDB_BUILD_EXAMPLES=OFF \
        ${cc:+-DCMAKE_C_COMPILER="$cc"} ${cxx:+-DCMAKE_CXX_COMPILER="$cxx"} ||
     ! quiet "$work/static-build.log" cmake --build "$static_build" -j "${CHECK_INSTALL_JOBS:-8}"; then
    bad "static: the library does not build with XFERDB_BUILD_STATIC=ON"
    return
  fi
  check_tree "$static_build" "$prefix" static || return 0
  local consumer_build=$work/consumer-static
  if quiet "$work/consumer-static.log" cmake -S "$root/tests/consumer" -B "$consumer_build" \
        -DCMAKE_PREFIX_PATH="$prefix" -DXFERDB_LINK_STATIC=ON &&
     quiet "$work/consumer-static-build.log" cmake --build "$consumer_build"; then
    ok "static: the outside program builds with xferdb::xferdb_static"
    local needed
    needed=$(ldd "$consumer_build/consumer")
    if grep -q libxferdb <<<"$needed"; then
      bad "static: the program still loads a shared libxferdb"
    else
      ok "static: the program needs no shared libxferdb"
    fi
    local out
    if out=$("$consumer_build/consumer" "$work/consumer-static.xdb" 2>&1) &&
       [[ $out == "consumer: ok" ]]; then
      ok "static: the outside program runs"
    else
      bad "static: the outside program says:"
      sed 's/^/      | /' <<<"$out"
    fi
    if out=$("$consumer_build/consumer_cpp" "$work/consumer-static-cpp.xdb" 2>&1) &&
       [[ $out == "consumer: ok" ]]; then
      ok "static: the outside C++ program runs"
    else
      bad "static: the outside C++ program says:"
      sed 's/^/      | /' <<<"$out"
    fi
  else
    bad "static: the outside program does not build with xferdb::xferdb_static"
  fi
}

# The release packages of the build (cpack: three .deb on Linux, a .zip on
# Windows) hold the manifest's files: the .zip in one top folder, the .deb as
# deb_checks says.
package_checks() {
  local out=$work/package package
  if ! quiet "$work/cpack.log" cpack --config "$build/CPackConfig.cmake" -B "$out"; then
    bad "package: cpack fails"
    return
  fi
  if is_windows "$build"; then
    package=$(ls "$out"/*.zip 2>/dev/null | head -n 1)
    [[ -n $package ]] || { bad "package: cpack made no .zip"; return; }
    # One top folder, named as the package.
    local top listing
    top=$(basename "$package" .zip)
    listing=$(cd "$out" && cmake -E tar tf "$package" | grep -v '/$')
    if grep -q -v "^$top/" <<<"$listing"; then
      bad "package: $(basename "$package") has files outside its top folder $top/"
    fi
    compare_with_manifest package "$(basename "$package")" "$(expected_files "$build")" \
      "$(sed "s|^$top/||" <<<"$listing" | LC_ALL=C sort)"
    mkdir -p "$work/zip"
    if (cd "$work/zip" && cmake -E tar xf "$package") && cmp -s "$work/zip/$top/LICENSE" "$root/LICENSE"; then
      ok "package: $(basename "$package") holds the licence, $top/LICENSE"
    else
      bad "package: $(basename "$package") lacks $top/LICENSE or holds another text"
    fi
    return
  fi
  deb_checks "$out"
}

# package_of FILE: the Debian package that must hold an installed file (a path
# below the prefix), by the split of the install components.
package_of() {
  local major=$1 file=$2
  case $file in
    */libxferdb.so.*) echo "libxferdb$major" ;;
    "$(cache_value "$build" CMAKE_INSTALL_BINDIR)"/* | share/*) echo xferdb-tools ;;
    *) echo libxferdb-dev ;;
  esac
}

# lintian_allowed: the lintian tags that the README lists, with their reason,
# as warnings the packages keep.
lintian_allowed() {
  sed -n '/^<!-- lintian warnings kept: begin -->$/,/^<!-- lintian warnings kept: end -->$/p' \
    "$root/README.md" | sed -n -E 's/^- `([a-z0-9-]+)`.*/\1/p'
}

# deb_checks DIR: the three Debian packages that cpack made in DIR. Each holds
# its share of the manifest's files below /usr, with its copyright file and
# changelog; the control fields name the soname's package, the shlibs file and
# the dependencies; lintian finds no error and no warning that the README does
# not list. Unpacked together (dpkg -x) they give the outside program, built
# through find_package against libxferdb-dev, and the packaged tool, both run
# on the packaged library.
deb_checks() {
  local out=$1 version major arch
  version=$(cache_value "$build" CMAKE_PROJECT_VERSION)
  major=${version%%.*}
  arch=$(dpkg --print-architecture)
  local runtime=libxferdb$major names=("libxferdb$major" libxferdb-dev xferdb-tools)
  local name deb_root=$work/deb-root
  local -A deb
  for name in "${names[@]}"; do
    deb[$name]=$out/${name}_${version}_$arch.deb
    if [[ ! -f ${deb[$name]} ]]; then
      bad "package: cpack made no $(basename "${deb[$name]}") (made: $(cd "$out" && echo *.deb))"
      return
    fi
  done
  local extra
  extra=$(cd "$out" && ls -- *.deb | grep -v -x -F "$(for name in "${names[@]}"; do basename "${deb[$name]}"; done)" || true)
  [[ -z $extra ]] || bad "package: cpack made other packages as well:" $extra

  # The files of each package: its share of the manifest, its documents.
  local expected file all_files=""
  expected=$(expected_files "$build")
  for name in "${names[@]}"; do
    local root_of=$work/deb-$name
    if ! quiet "$work/dpkg-x-$name.log" dpkg -x "${deb[$name]}" "$root_of"; then
      bad "package: dpkg -x $(basename "${deb[$name]}") fails"
      continue
    fi
    local top
    top=$(cd "$root_of" && find . -mindepth 1 -maxdepth 1 | sed 's|^\./||')
    [[ $top == usr ]] || bad "package: $name installs outside /usr:" $top
    local wanted
    wanted=$({ while IFS= read -r file; do
                 [[ $(package_of "$major" "$file") == "$name" ]] && echo "$file"
               done <<<"$expected"
               echo "share/doc/$name/copyright"
               echo "share/doc/$name/changelog.gz"; } | LC_ALL=C sort)
    compare_with_manifest "package $name" "$(basename "${deb[$name]}") (below /usr)" \
      "$wanted" "$(files_below "$root_of/usr")"
    # The machine-readable copyright file, with the text of LICENSE.
    local copyright=$root_of/usr/share/doc/$name/copyright
    if [[ -f $copyright ]] &&
       head -n 1 "$copyright" | grep -q -F 'https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' &&
       grep -q -x 'License: Expat' "$copyright" &&
       diff <(sed -n '/^Permission/,$p' "$root/LICENSE" | sed 's/^$/./') \
            <(sed -n '/^ Permission/,$p' "$copyright" | sed 's/^ //') >/dev/null; then
      ok "package $name: copyright file in Debian's format, with the licence of LICENSE"
    else
      bad "package $name: share/doc/$name/copyright is missing or not LICENSE's licence in Debian's format"
    fi
    if gzip -t "$root_of/usr/share/doc/$name/changelog.gz" 2>/dev/null &&
       zcat "$root_of/usr/share/doc/$name/changelog.gz" | head -n 1 | grep -q -F "($version)"; then
      ok "package $name: changelog.gz, its latest entry for $version"
    else
      bad "package $name: share/doc/$name/changelog.gz is missing or not for $version"
    fi
  done

  # Control fields: the library's package is named after its soname, has
  # dependencies from dpkg-shlibdeps and a shlibs file; -dev wants that very
  # version of it, the tool some version of it.
  local depends
  depends=$(dpkg-deb -f "${deb[$runtime]}" Depends)
  if grep -q -E '(^|, )libc6 \(>= [0-9.]+\)' <<<"$depends" &&
     grep -q -E '(^|, )libstdc\+\+6 \(>= [0-9.]+\)' <<<"$depends"; then
    ok "package $runtime: Depends from dpkg-shlibdeps: $depends"
  else
    bad "package $runtime: Depends is '$depends', not dpkg-shlibdeps' versioned libc6 and libstdc++6"
  fi
  local shlibs
  shlibs=$(dpkg-deb --ctrl-tarfile "${deb[$runtime]}" | tar -xO ./shlibs 2>/dev/null || true)
  if [[ $shlibs == "libxferdb $major $runtime (>= $version)" ]]; then
    ok "package $runtime: shlibs: $shlibs"
  else
    bad "package $runtime: shlibs is '$shlibs', expected 'libxferdb $major $runtime (>= $version)'"
  fi
  local soname
  soname=$(objdump -p "$work/deb-$runtime/usr/$(cache_value "$build" CMAKE_INSTALL_LIBDIR)/libxferdb.so.$version" 2>/dev/null |
    sed -n -E 's/^ *SONAME +//p')
  [[ $soname == "libxferdb.so.$major" ]] && ok "package $runtime: soname $soname" ||
    bad "package $runtime: soname is '$soname', expected libxferdb.so.$major"
  depends=$(dpkg-deb -f "${deb[libxferdb-dev]}" Depends)
  if [[ ", $depends, " == *", $runtime (= $version), "* ]]; then
    ok "package libxferdb-dev: Depends: $depends"
  else
    bad "package libxferdb-dev: Depends is '$depends', without '$runtime (= $version)'"
  fi
  depends=$(dpkg-deb -f "${deb[xferdb-tools]}" Depends)
  if grep -q -E "(^|, )$runtime( \\(|,|$)" <<<"$depends" &&
     grep -q -E '(^|, )libc6 \(>= [0-9.]+\)' <<<"$depends"; then
    ok "package xferdb-tools: Depends: $depends"
  else
    bad "package xferdb-tools: Depends is '$depends', without $runtime or dpkg-shlibdeps' libc6"
  fi

  # lintian: no error, and each warning listed in the README.
  if command -v lintian >/dev/null; then
    local lint=$work/lintian.log allowed tag unlisted=""
    lintian --pedantic --display-info "${deb[@]}" >"$lint" 2>&1 || true
    allowed=$(lintian_allowed)
    if grep -q '^E: ' "$lint"; then
      bad "package: lintian reports errors:"
      grep '^E: ' "$lint" | sed 's/^/      | /'
    else
      ok "package: lintian reports no error"
    fi
    while read -r tag; do
      [[ -n $tag ]] || continue
      grep -q -x -F "$tag" <<<"$allowed" || unlisted="$unlisted $tag"
    done < <(sed -n -E 's/^W: [^:]+: ([a-z0-9-]+).*/\1/p' "$lint" | sort -u)
    if [[ -z $unlisted ]]; then
      ok "package: each lintian warning is listed in the README ($(grep -c '^W: ' "$lint" || true) warnings)"
    else
      bad "package: lintian warnings the README does not list:$unlisted"
      grep '^W: ' "$lint" | sed 's/^/      | /'
    fi
    sed -n -E '/^[EWIP]: /s/^/      lintian: /p' "$lint"
  else
    bad "package: lintian is not installed"
  fi

  # All three unpacked together: the outside program against -dev, the tool.
  for name in "${names[@]}"; do
    dpkg -x "${deb[$name]}" "$deb_root"
  done
  local libdir=$deb_root/usr/$(cache_value "$build" CMAKE_INSTALL_LIBDIR)
  local consumer_build=$work/consumer-deb
  if quiet "$work/consumer-deb.log" cmake -S "$root/tests/consumer" -B "$consumer_build" \
        -DCMAKE_PREFIX_PATH="$deb_root/usr" -DXFERDB_WANTED_VERSION="$version" &&
     quiet "$work/consumer-deb-build.log" cmake --build "$consumer_build"; then
    ok "package: the outside program builds against the unpacked libxferdb-dev"
    run_consumer "package build" "$consumer_build/consumer" "$libdir"
    run_consumer "package build (C++)" "$consumer_build/consumer_cpp" "$libdir"
  else
    bad "package: the outside program does not build against the unpacked libxferdb-dev"
  fi
  # Below /usr the tool needs no search path of its own: the packaged one has
  # none, and finds the library where the loader looks (here: through
  # LD_LIBRARY_PATH, the unpacked /usr/lib/<multiarch>).
  local tool=$deb_root/usr/$(cache_value "$build" CMAKE_INSTALL_BINDIR)/xferdb out
  if [[ -e $tool ]]; then
    if objdump -p "$tool" | grep -q -E '^ *(RPATH|RUNPATH) '; then
      bad "package: the packaged tool carries a library search path:" \
        "$(objdump -p "$tool" | sed -n -E 's/^ *(RPATH|RUNPATH) +//p')"
    else
      ok "package: the packaged tool carries no library search path"
    fi
    { printf 'Morvanel Xfer DB\x94\x00\x00\x01'; head -c 128 /dev/zero; } >"$work/empty-deb.xdb"
    local resolved
    resolved=$(LD_LIBRARY_PATH=$libdir loaded_libxferdb "$tool")
    [[ -n $resolved && $(realpath "$resolved") == "$(realpath "$libdir")"/* ]] ||
      bad "package: the packaged tool loads '$resolved', not the library in $libdir"
    if out=$(LD_LIBRARY_PATH=$libdir "$tool" check "$work/empty-deb.xdb" 2>&1); then
      ok "package: the packaged tool runs on the packaged library"
    else
      bad "package: the packaged tool says:"
      sed 's/^/      | /' <<<"$out"
    fi
  else
    bad "package: xferdb-tools holds no usr/$(cache_value "$build" CMAKE_INSTALL_BINDIR)/xferdb"
  fi
}

# The wheel of the build's Python package (BUILD/python/dist, when the build
# made one): tagged for the platform of the library it carries, which it
# holds under the name the module loads, with the licence in its metadata.
wheel_checks() {
  local wheel name platform library
  wheel=$(ls "$build"/python/dist/xferdb-*.whl 2>/dev/null | head -n 1)
  [[ -n $wheel ]] || return 0
  name=$(basename "$wheel")
  if is_windows "$build"; then
    platform=win32 library=xferdb.dll
  else
    platform=linux_$(objdump -f "$build/xferdb/libxferdb.so" |
      sed -n -E 's/^architecture: i386:x86-64.*/x86_64/p; s/^architecture: s390:64-bit.*/s390x/p')
    library=libxferdb.so.$(cache_value "$build" CMAKE_PROJECT_VERSION | cut -d. -f1)
  fi
  local unpacked=$work/wheel
  mkdir -p "$unpacked"
  if ! (cd "$unpacked" && cmake -E tar xf "$wheel"); then
    bad "wheel: $name does not unpack"
    return
  fi
  local info
  info=$(ls -d "$unpacked"/xferdb-*.dist-info 2>/dev/null | head -n 1)
  local tag
  tag=$(sed -n -E 's/^Tag: //p' "$info/WHEEL" 2>/dev/null)
  if [[ $tag =~ ^(py3-none|cp3[0-9]+-abi3)-$platform$ && $name == *-$tag.whl ]] &&
     grep -q -x 'Root-Is-Purelib: false' "$info/WHEEL"; then
    ok "wheel: $name is tagged $tag, for the platform of its library, installed into platlib"
  else
    bad "wheel: $name is tagged '$tag', not for the platform $platform of its library"
  fi
  [[ -f $unpacked/xferdb/$library && -f $unpacked/xferdb/__init__.py && -f $unpacked/xferdb/py.typed &&
     -f $unpacked/xferdb/_ctypes.py && -f $unpacked/xferdb/_common.py ]] &&
    ok "wheel: holds the module with its ctypes backend, py.typed and the library as xferdb/$library" ||
    bad "wheel: lacks xferdb/$library, the module, its ctypes backend or py.typed"
  # The native backend, where the build made one, with the tag of the
  # limited API it is built for; a wheel without it is py3-none.
  if [[ -f $build/python/xferdb/_native.abi3.so ]]; then
    [[ -f $unpacked/xferdb/_native.abi3.so && $tag == cp38-abi3-* ]] &&
      ok "wheel: carries the native backend (xferdb/_native.abi3.so) and is tagged $tag" ||
      bad "wheel: lacks xferdb/_native.abi3.so or is tagged '$tag', not cp38-abi3"
  else
    [[ ! -e $unpacked/xferdb/_native.abi3.so && $tag == py3-none-* ]] &&
      ok "wheel: without a native backend, tagged $tag" ||
      bad "wheel: tagged '$tag' without the native backend, or holds one the build did not make"
  fi
  if grep -q -x 'License: MIT' "$info/METADATA" && cmp -s "$info/LICENSE" "$root/LICENSE"; then
    ok "wheel: its metadata names the licence (License: MIT) and holds LICENSE"
  else
    bad "wheel: its metadata lacks 'License: MIT' or LICENSE"
  fi
}

is_windows() { grep -qs 'CMAKE_SYSTEM_NAME "Windows"' "$1"/CMakeFiles/*/CMakeSystem.cmake; }

if is_windows "$build" && $with_static; then
  echo "check-install.sh: --static is for a Linux build" >&2
  exit 2
fi
echo "Installing $build into $work/prefix"
# The checks that use the tree need it installed.
if check_tree "$build" "$work/prefix" install; then
  if is_windows "$build"; then
    windows_checks "$build" "$work/prefix"
  else
    native_checks "$build" "$work/prefix"
  fi
fi
if $with_static; then
  echo "Building the static library alone in $work/static-build"
  static_checks
fi
if $with_package; then
  echo "Making the release package with cpack in $work/package"
  package_checks
  wheel_checks
fi

echo "install checks: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
