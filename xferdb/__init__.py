# SPDX-License-Identifier: MIT
"""Not the Python package: this folder holds the library's C++ sources.

Python started in the top folder of the source tree finds this folder first
when it imports xferdb. Without this file it would take the folder for an
empty namespace package, hide the installed package behind it, and fail later
with an AttributeError that does not say why. With it, the import loads the
installed package (the first one on the path after the source tree), or fails
at once saying that the package is not installed.
"""

import importlib.abc
import importlib.machinery
import importlib.util
import os
import sys


def _same_file(first: str, second: str) -> bool:
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


def _is_source_tree(entry: str) -> bool:
    """Whether a path entry is the top of this source tree."""
    return _same_file(entry or os.curdir, os.path.dirname(os.path.dirname(__file__)))


def _installed_spec() -> "importlib.machinery.ModuleSpec | None":
    """The import record of the xferdb package found elsewhere than in this tree."""
    others = [entry for entry in sys.path if not _is_source_tree(entry)]
    found = importlib.machinery.PathFinder.find_spec(__name__, others)
    if found is not None and found.origin is not None and found.loader is not None:
        return found
    # Finders of their own, such as those of editable installs, come after
    # the path's (which found this file).
    for finder in sys.meta_path:
        if finder is importlib.machinery.PathFinder or not hasattr(finder, "find_spec"):
            continue
        found = finder.find_spec(__name__, None)
        if (found is not None and found.origin is not None and found.loader is not None
                and not _same_file(found.origin, __file__)):
            return found
    return None


def _load_installed() -> None:
    found = _installed_spec()
    if found is None:
        raise ModuleNotFoundError(
            "the Python package xferdb is not installed for %s (%s); the folder %s, "
            "found first on the path, holds the C++ sources of the library, not the "
            "package. Install the package (README.md, section Python), or put the "
            "folder python/ of the source tree on PYTHONPATH"
            % (sys.executable, sys.version.split()[0], os.path.dirname(__file__)),
            name=__name__)
    module = importlib.util.module_from_spec(found)
    # The import statement hands out what sys.modules holds once this file has
    # run: the installed package.
    sys.modules[__name__] = module
    assert isinstance(found.loader, importlib.abc.Loader)
    found.loader.exec_module(module)


_load_installed()
