# SPDX-License-Identifier: MIT
"""What both backends of the package share (xferdb/__init__.py re-exports the
public part): the constants, the exceptions with their table of result codes,
and the checks of arguments made before anything reaches the library."""

import os
import sys
from typing import Dict, Optional, Tuple, Type, Union

#: What a database path may be given as.
PathArgument = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

#: The environment variable that names the library file to load.
LIBRARY_ENV = "XFERDB_LIBRARY"

#: The attribute id of the record that stands for an object itself; it is
#: never a key of an Object's mapping.
ATTR_OBJECT = 0xFFFFFFFF

#: The interface level this module was written for.
API_LEVEL = 3

_INIT_CREATE = 0x1
_INIT_QUERY = 0x2
_INIT_READ_ONLY = 0x4

_MAX_U32 = 0xFFFFFFFF


class XferdbError(Exception):
    """A call into the library failed.

    ``code`` is the 32-bit result code, ``name`` its ODB_E_ name (or
    ``"0x........"`` for a code this module does not know), ``function`` the
    library function that returned it, ``key`` what was looked up when that
    is what failed (``(type, id)`` of an object, or an attribute id), else
    None.

    Each code has a subclass of its own (see ERRORS); XferdbError(code, ...)
    itself makes an instance of the code's class, so that code which turns a
    result code into an exception (a C extension included) needs no table of
    its own. A code without a class of its own gives a plain XferdbError.
    """

    code: int
    name: str
    function: str
    key: Optional[object]

    def __new__(cls, code: int, function: str = "",
                key: Optional[object] = None) -> "XferdbError":
        made = ERROR_CLASSES.get(code, cls) if cls is XferdbError else cls
        return super().__new__(made)

    def __init__(self, code: int, function: str = "",
                 key: Optional[object] = None) -> None:
        if isinstance(code, bool) or not isinstance(code, int):
            raise TypeError("the result code must be an int")
        self.code = code
        self.name = _NAMES.get(code, "0x%08X" % code)
        self.function = function
        self.key = key
        # The arguments again, so that copies and pickles make the same error.
        if key is None:
            super().__init__(code, function)
        else:
            super().__init__(code, function, key)

    # (KeyError, a base of the not-found classes, has a __str__ of its own.)
    def __str__(self) -> str:
        text = "%s (0x%08X)" % (self.name, self.code)
        if self.function:
            text = "%s: %s" % (self.function, text)
        if isinstance(self.key, tuple):
            text += ": object %r" % (self.key,)
        elif self.key is not None:
            text += ": attribute %r" % (self.key,)
        return text


class NoMoreError(XferdbError):
    """ODB_E_NO_MORE: a walk has no further item (the walks of this module
    end instead of raising it)."""


class OpenFailedError(XferdbError):
    """ODB_E_OPEN_FAILED: the database file cannot be opened."""


class BadObjectError(XferdbError):
    """ODB_E_BAD_OBJECT: not an open object context of the library."""


class BadFormatError(XferdbError):
    """ODB_E_BAD_FORMAT: the file is not an xferdb database of a known
    version."""


class CreateFailedError(XferdbError):
    """ODB_E_CREATE_FAILED: the database file cannot be created."""


class BadHandleError(XferdbError):
    """ODB_E_BAD_HANDLE: not an open database handle of the library."""


class ReadError(XferdbError):
    """ODB_E_READ: reading the file failed or ended early."""


class WriteError(XferdbError):
    """ODB_E_WRITE: writing the file failed, or the database is read-only."""


class BadRecordError(XferdbError):
    """ODB_E_BAD_RECORD: a record of the file is damaged."""


class ObjectExistsError(XferdbError):
    """ODB_E_OBJECT_EXISTS: an object of that type and id exists already."""


class ObjectNotFoundError(XferdbError, KeyError):
    """ODB_E_OBJECT_NOT_FOUND: there is no such object; a KeyError too."""


class AttributeNotFoundError(XferdbError, KeyError):
    """ODB_E_ATTRIBUTE_NOT_FOUND: the object has no such attribute; a
    KeyError too."""


class BadParameterError(XferdbError):
    """ODB_E_BAD_PARAMETER: an argument the library refuses."""


class NoMemoryError(XferdbError):
    """ODB_E_NO_MEMORY: the library ran out of memory."""


#: The library's failure codes: (name, code, exception class) each. The one
#: table of them: CODES, ERROR_CLASSES and the names of the errors come from
#: it, and a C extension looks the classes up here (or calls XferdbError).
ERRORS: Tuple[Tuple[str, int, Type[XferdbError]], ...] = (
    ("ODB_E_NO_MORE", 0xDB000001, NoMoreError),
    ("ODB_E_OPEN_FAILED", 0xDB000002, OpenFailedError),
    ("ODB_E_BAD_OBJECT", 0xDB000003, BadObjectError),
    ("ODB_E_BAD_FORMAT", 0xDB000007, BadFormatError),
    ("ODB_E_CREATE_FAILED", 0xDB00000A, CreateFailedError),
    ("ODB_E_BAD_HANDLE", 0xDB00000B, BadHandleError),
    ("ODB_E_READ", 0xDB000014, ReadError),
    ("ODB_E_WRITE", 0xDB000016, WriteError),
    ("ODB_E_BAD_RECORD", 0xDB000017, BadRecordError),
    ("ODB_E_OBJECT_EXISTS", 0xDB010008, ObjectExistsError),
    ("ODB_E_OBJECT_NOT_FOUND", 0xDB010010, ObjectNotFoundError),
    ("ODB_E_ATTRIBUTE_NOT_FOUND", 0xDB020000, AttributeNotFoundError),
    ("ODB_E_BAD_PARAMETER", 0xDB020003, BadParameterError),
    ("ODB_E_NO_MEMORY", 0xE0000001, NoMemoryError),
)

#: Result codes by name, ODB_OK included.
CODES: Dict[str, int] = {"ODB_OK": 0x00000000}
CODES.update((name, code) for name, code, _ in ERRORS)

#: The exception class of each failure code.
ERROR_CLASSES: Dict[int, Type[XferdbError]] = {code: cls for _, code, cls in ERRORS}

_NAMES = {code: name for name, code in CODES.items()}


_OK = CODES["ODB_OK"]
_NO_MORE = CODES["ODB_E_NO_MORE"]
_ATTRIBUTE_NOT_FOUND = CODES["ODB_E_ATTRIBUTE_NOT_FOUND"]
_OBJECT_NOT_FOUND = CODES["ODB_E_OBJECT_NOT_FOUND"]

# -- Argument checks ----------------------------------------------------------

def _u32(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not 0 <= value <= _MAX_U32:
        raise ValueError("%s must be in 0..0xFFFFFFFF, not %d" % (what, value))
    return value


def _is_attribute_key(key: object) -> bool:
    """Whether key can name a stored attribute: an int other than 0 and
    ATTR_OBJECT, which the mapping does not offer."""
    return (isinstance(key, int) and not isinstance(key, bool)
            and 0 < key < ATTR_OBJECT)


def _attribute_not_found(key: int) -> XferdbError:
    return XferdbError(_ATTRIBUTE_NOT_FOUND, "ODB_obj_get_attribute", key)


def _lookup_key(key: object) -> int:
    """Checks a key that is looked up: TypeError when it is no int,
    ValueError when it is out of range, AttributeNotFoundError (a KeyError)
    for 0 and ATTR_OBJECT, which are never keys."""
    checked = _u32(key, "attribute id")
    if not _is_attribute_key(checked):
        raise _attribute_not_found(checked)
    return checked


def _object_key(key: object) -> Tuple[int, int]:
    """Checks the key of db[key]: a (type, id) pair of 32-bit numbers."""
    if not isinstance(key, tuple) or len(key) != 2:
        raise TypeError("a database is indexed by (type, id), not %r" % (key,))
    return _u32(key[0], "object type"), _u32(key[1], "object id")


def _attribute_key(key: object) -> int:
    checked = _u32(key, "attribute id")
    if checked == 0 or checked == ATTR_OBJECT:
        raise ValueError("attribute id %#x cannot be written" % checked)
    return checked


def _path_argument(path: PathArgument) -> Union[str, bytes]:
    """The path as the library's open functions take it: str for ODB_init_w
    (on Windows), bytes for ODB_init."""
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError("path must be str, bytes or os.PathLike, not %s"
                        % type(path).__name__)
    given: Union[str, bytes] = os.fspath(path)
    if isinstance(given, bytes) and sys.platform == "win32":
        given = os.fsdecode(given)
    if not given:
        raise ValueError("path is empty")
    # The library puts a bare file name beside the running program, which for
    # Python is the interpreter; a Python user means the current folder.
    given = os.path.abspath(given)
    if ("\0" in given) if isinstance(given, str) else (b"\0" in given):
        raise ValueError("path contains a NUL character")
    if sys.platform == "win32":
        return given
    return os.fsencode(given)


