#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that a build needs, when they are missing.
#
#   scripts/install-deps.sh native     cmake, make, g++, binutils, GoogleTest,
#                                      pkg-config, python3 with pip,
#                                      setuptools, wheel, venv and mypy,
#                                      its headers and its debug build,
#                                      dpkg-dev, file, lintian, chromium,
#                                      groff-base, man-db, bash-completion
#   scripts/install-deps.sh windows    mingw-w64 i686 (posix), GoogleTest's
#                                      sources, Wine with its 32-bit part,
#                                      llvm-dlltool, clang and lld
#   scripts/install-deps.sh checks     clang with its sanitizer and libFuzzer
#                                      runtimes, valgrind
#   scripts/install-deps.sh python     what the Python package's build and
#                                      its install into a virtual
#                                      environment need: cmake, make, g++,
#                                      python3 with pip, setuptools, wheel,
#                                      venv and its headers (the native
#                                      backend)
#   scripts/install-deps.sh s390x      the s390x Linux cross compiler,
#                                      GoogleTest's sources, qemu-user
#   scripts/install-deps.sh native windows
#
# Runs apt-get as root, through sudo when not root. Says what it installs and
# installs nothing when everything is there.
set -euo pipefail

# pkgconf and python3 (Debian's, /usr/bin/python3): the install check and
# the Python package's tests, with pip, setuptools and wheel to build its
# wheel, venv to install it and mypy to check its type hints, python3-dev for
# the headers of its native backend and python3-dbg (the debug Python) for the
# check of its reference counts; dpkg-dev (dpkg-shlibdeps), file and lintian:
# the Debian packages made by cpack and their check; chromium (headless): the
# test of xferdb view's page in a browser; groff-base, man-db and
# bash-completion: the test of the tool's manual page and its completion.
native_packages=(cmake make g++ binutils libgtest-dev pkgconf python3
                 python3-pip python3-setuptools python3-wheel python3-venv python3-mypy
                 python3-dev python3-dbg dpkg-dev file lintian chromium
                 groff-base man-db bash-completion)
# llvm (llvm-dlltool) makes xferdb.lib; clang and lld build the MSVC-ABI
# program of the install check.
windows_packages=(cmake make g++-mingw-w64-i686-posix binutils-mingw-w64-i686 googletest wine wine32:i386
                  llvm clang lld)
python_packages=(cmake make g++ python3 python3-pip python3-setuptools python3-wheel python3-venv
                 python3-dev)
checks_packages=(cmake make clang libclang-rt-14-dev libgtest-dev valgrind)
s390x_packages=(cmake make g++-s390x-linux-gnu googletest qemu-user)

say() { printf '%s\n' "$*"; }
die() { printf 'install-deps: %s\n' "$*" >&2; exit 1; }

as_root() {
  if [[ $(id -u) -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo -- "$@"
  else
    die "not root and no sudo: run as root: $*"
  fi
}

apt_quiet() {
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -qq -y \
    -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=600 "$@"
}

installed() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) || return 1
  [[ $status == ii* ]]
}

[[ $# -ge 1 ]] || die "usage: install-deps.sh native|python|windows|checks|s390x..."
command -v dpkg-query >/dev/null || die "this script needs a Debian system (dpkg, apt-get)"

wanted=()
need_i386=false
for target in "$@"; do
  case $target in
    native) wanted+=("${native_packages[@]}") ;;
    python) wanted+=("${python_packages[@]}") ;;
    windows) wanted+=("${windows_packages[@]}"); need_i386=true ;;
    checks) wanted+=("${checks_packages[@]}") ;;
    s390x) wanted+=("${s390x_packages[@]}") ;;
    *) die "unknown target '$target' (native, python, windows, checks or s390x)" ;;
  esac
done

missing=()
for package in "${wanted[@]}"; do
  if ! installed "$package" && [[ " ${missing[*]-} " != *" $package "* ]]; then
    missing+=("$package")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  say "All needed packages are installed ($*)."
  exit 0
fi

if $need_i386 && [[ $(dpkg --print-architecture) != i386 ]] &&
   ! dpkg --print-foreign-architectures | grep -qx i386; then
  say "Adding the i386 architecture (Wine runs 32-bit Windows programs with it)."
  as_root dpkg --add-architecture i386
fi

say "Updating the package lists (apt-get update)."
apt_quiet update
say "Installing: ${missing[*]}"
say "(this can take a few minutes the first time)"
# Wine's recommended packages (fonts, sound, graphics drivers) are not needed
# to run console programs.
apt_quiet install --no-install-recommends "${missing[@]}" >/dev/null
for package in "${missing[@]}"; do
  installed "$package" || die "$package did not install"
done
say "Installed."
