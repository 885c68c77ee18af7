#!/usr/bin/env bash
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
# the build's toolchain both ways, run under Wine with the installed DLL.
#
#   scripts/check-install.sh --build DIR [--static] [--keep]
#
# --static also configures and builds the library alone with
# XFERDB_BUILD_STATIC=ON (in the temporary folder), checks its installed tree,
# and links the outside program with xferdb::xferdb_static. --keep leaves the
# temporary folder in place. Exits non-zero when a check fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=""
with_static=false
keep=false
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift ;;
    --static) with_static=true ;;
    --keep) keep=true ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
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

# expected_files BUILD: the manifest's files for that build, one per line.
expected_files() {
  local dir=$1 system version config static libdir includedir bindir
  system=linux
  if is_windows "$dir"; then system=windows; fi
  version=$(cache_value "$dir" CMAKE_PROJECT_VERSION)
  config=$(cache_value "$dir" CMAKE_BUILD_TYPE | tr '[:upper:]' '[:lower:]')
  [[ -n $config ]] || config=noconfig
  static=$(cache_value "$dir" XFERDB_BUILD_STATIC)
  libdir=$(cache_value "$dir" CMAKE_INSTALL_LIBDIR)
  includedir=$(cache_value "$dir" CMAKE_INSTALL_INCLUDEDIR)
  bindir=$(cache_value "$dir" CMAKE_INSTALL_BINDIR)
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
    line=${line//\{version\}/$version}
    line=${line//\{major\}/${version%%.*}}
    line=${line//\{config\}/$config}
    echo "$line"
  done <"$root/cmake/install-manifest.txt" | LC_ALL=C sort -u
}

# check_tree BUILD PREFIX: installs BUILD into PREFIX and compares the tree
# with the manifest.
check_tree() {
  local dir=$1 prefix=$2 label=$3
  if ! quiet "$work/$label-install.log" cmake --install "$dir" --prefix "$prefix"; then
    bad "$label: cmake --install"
    return 1
  fi
  local expected actual
  expected=$(expected_files "$dir")
  actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
  local missing extra
  missing=$(LC_ALL=C comm -23 <(echo "$expected") <(echo "$actual"))
  extra=$(LC_ALL=C comm -13 <(echo "$expected") <(echo "$actual"))
  if [[ -z $missing && -z $extra ]]; then
    ok "$label: the installed tree is the manifest's ($(wc -l <<<"$actual") files)"
  else
    [[ -z $missing ]] || bad "$label: missing from the installed tree:" $missing
    [[ -z $extra ]] || bad "$label: installed but not in the manifest:" $extra
  fi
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
    resolved=$(env -u LD_LIBRARY_PATH ldd "$tool" |
      sed -n -E 's/^[[:space:]]*libxferdb\.so[^ ]* => ([^ ]+).*/\1/p')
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
  resolved=$(ldd "$program" | sed -n -E 's/^[[:space:]]*libxferdb\.so[^ ]* => ([^ ]+).*/\1/p')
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

echo "install checks: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
