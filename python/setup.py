# SPDX-License-Identifier: MIT
"""The wheel's tag. pyproject.toml holds everything else.

Built from python/ alone the package is the module alone, pure Python: the
wheel is py3-none-any. The build's package (BUILD/python) carries the shared
library, and its setup.cfg, written by cmake/python_package.cmake (the one
place that chooses the tag), names the platform of that library: the wheel is
then py3-none-<platform> (for instance linux_x86_64, or win32 for the DLL),
or cp38-abi3-<platform> when py_limited_api names the CPython limited API of
an extension module it carries; and it installs into platlib.
"""

from setuptools import setup

try:  # setuptools 70.1 and later have it; before, the wheel package does.
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:
    from wheel.bdist_wheel import bdist_wheel


class platform_wheel(bdist_wheel):
    """bdist_wheel that tags a wheel with a library inside for the platform
    given (plat_name), though the package has no extension built here."""

    def finalize_options(self) -> None:
        super().finalize_options()
        if self.plat_name_supplied:
            # Files for one platform: installed into platlib, from the top of
            # the wheel.
            self.root_is_pure = False
            self.distribution.has_ext_modules = lambda: True

    def get_tag(self) -> "tuple[str, str, str]":
        if not self.plat_name_supplied:
            return super().get_tag()
        platform = self.plat_name.replace("-", "_").replace(".", "_")
        if self.py_limited_api:
            return self.py_limited_api, "abi3", platform
        return "py3", "none", platform


setup(cmdclass={"bdist_wheel": platform_wheel})
