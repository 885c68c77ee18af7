#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a built xferdb into a temporary prefix and checks what users get:
#   - the installed tree holds exactly the files of cmake/install-manifest.txt;
#   - the soname links, the soname, and the version in the CMake package and
#     in xferdb.pc are the project's;
#   - an outside program (tests/consumer/) builds against the installed tree
#     with find_package(xferdb CONFIG) and with pkg-config, and both builds
#     run, on the installed library;
#   - find_package refuses a version of another major number or a newer one;
#   - the command-line tool, when installed, runs on the installed library.
# For a Windows build: the installed tree, and the outside program built with
# the build's toolchain both ways, run under Wine with the installed DLL; and a
# program of the MSVC ABI (tests/consumer/msvc/, clang and lld-link) built
# through the CMake package against xferdb.lib and run under Wine.
#
#   scripts/check-install.sh --build DIR [--static] [--package] [--keep]
#
# --static also configures and builds the library alone with
# XFERDB_BUILD_STATIC=ON (in the temporary folder), checks its installed tree,
# and links the outside program with xferdb::xferdb_static. --package makes
# the build's release package with cpack (.deb or .zip) and checks it: its
# files are the manifest's, and the outside program builds against the
# unpacked .deb and runs. --keep leaves the
# temporary folder in place. Exits non-zero when a check fails.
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

# c_compiler BUILD: the build's C compiler (a toolchain file sets it outside
# the cache).
c_compiler() {
  local cc
  cc=$(cache_value "$1" CMAKE_C_COMPILER)
  if [[ -z $cc ]]; then
    cc=$(sed -n -E 's/^set\(CMAKE_C_COMPILER "(.*)"\)$/\1/p' "$1"/CMakeFiles/*/CMakeCCompiler.cmake |
      head -n 1)
  fi
  echo "${cc:-cc}"
}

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
  else
    bad "static: the outside program does not build with xferdb::xferdb_static"
  fi
}

# The release package of the build (cpack: a .deb on Linux, a .zip on
# Windows) holds the manifest's files. The .deb, unpacked into a scratch root
# (dpkg -x), installs below /usr alone; the outside program builds against
# that tree through find_package and runs on its library, and so does the
# packaged tool.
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
    return
  fi
  package=$(ls "$out"/*.deb 2>/dev/null | head -n 1)
  [[ -n $package ]] || { bad "package: cpack made no .deb"; return; }
  local deb_root=$work/deb-root
  if ! quiet "$work/dpkg-x.log" dpkg -x "$package" "$deb_root"; then
    bad "package: dpkg -x $(basename "$package") fails"
    return
  fi
  local top
  top=$(cd "$deb_root" && find . -mindepth 1 -maxdepth 1 | sed 's|^\./||')
  [[ $top == usr ]] || bad "package: $(basename "$package") installs outside /usr:" $top
  compare_with_manifest package "$(basename "$package") (below /usr)" \
    "$(expected_files "$build")" "$(files_below "$deb_root/usr")"
  local libdir=$deb_root/usr/$(cache_value "$build" CMAKE_INSTALL_LIBDIR)
  local consumer_build=$work/consumer-deb
  if quiet "$work/consumer-deb.log" cmake -S "$root/tests/consumer" -B "$consumer_build" \
        -DCMAKE_PREFIX_PATH="$deb_root/usr" &&
     quiet "$work/consumer-deb-build.log" cmake --build "$consumer_build"; then
    ok "package: the outside program builds against the unpacked .deb"
    run_consumer "package build" "$consumer_build/consumer" "$libdir"
  else
    bad "package: the outside program does not build against the unpacked .deb"
  fi
  local tool=$deb_root/usr/$(cache_value "$build" CMAKE_INSTALL_BINDIR)/xferdb out
  if [[ -e $tool ]]; then
    { printf 'Morvanel Xfer DB\x94\x00\x00\x01'; head -c 128 /dev/zero; } >"$work/empty-deb.xdb"
    local resolved
    resolved=$(unset LD_LIBRARY_PATH; loaded_libxferdb "$tool")
    [[ -n $resolved && $(realpath "$resolved") == "$(realpath "$libdir")"/* ]] ||
      bad "package: the packaged tool loads '$resolved', not the library in $libdir"
    if out=$(env -u LD_LIBRARY_PATH "$tool" check "$work/empty-deb.xdb" 2>&1); then
      ok "package: the packaged tool runs on the packaged library"
    else
      bad "package: the packaged tool says:"
      sed 's/^/      | /' <<<"$out"
    fi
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
fi

echo "install checks: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
