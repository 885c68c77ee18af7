# SPDX-License-Identifier: MIT
"""Python access to xferdb databases, through ctypes.

An xferdb database is one file holding objects. An object is named by two
unsigned 32-bit numbers, its type and its id, and carries attributes: byte
strings of any length named by an unsigned 32-bit attribute id.

    import xferdb

    with xferdb.Database.create("people.xdb") as db:
        with db.new_object(2) as person:
            person[10] = b"Alice"
            person[11] = (42).to_bytes(4, "little")
        for object_id in db.objects(2):
            with db.get_object(2, object_id) as person:
                print(object_id, dict(person))

    with xferdb.Database.open("people.xdb", read_only=True) as db:
        ...

``db[type, id]`` opens an object (ObjectNotFoundError, a KeyError, when there
is none), ``db.get(type, id)`` gives None instead, and ``(type, id) in db``
tells whether it exists.

Every failure of the library raises a subclass of XferdbError, one per result
code (ERRORS lists them: WriteError for ODB_E_WRITE and so on), which carries
the code (``.code``) and its name (``.name``, such as ``"ODB_E_WRITE"``).
ObjectNotFoundError and AttributeNotFoundError are KeyErrors as well.
Arguments of the wrong type raise TypeError, numbers out of range ValueError,
and using a closed database or object ValueError, before anything reaches the
library.

Both walks, db.objects(type) and the iteration of an object's attributes, go
by the places of the records in the file, from its end towards its start: a
record appended to the file comes first, but one written into the free slot of
a deleted record (an object made after others were removed, an attribute
value whose size changed) comes at that slot's place. So the order is newest
first only while nothing has been deleted; after removing objects 1 to 5 of a
type and making three new ones, the walk gives 1, 2, 3.

The shared library is looked for, in this order: beside this file
(libxferdb.so.0 or libxferdb.so; xferdb.dll on Windows); the file named by the
environment variable XFERDB_LIBRARY; the system's library path. It is loaded
on first use; library_path() tells which file was loaded.
"""

import ctypes
import ctypes.util
import os
import sys
import threading
import weakref
from types import TracebackType
# typing's generic aliases rather than collections.abc's: Python 3.8 cannot
# subscript the latter.
from typing import (Any, Dict, Iterator, List, Literal, MutableMapping, Optional, Set,
                    Tuple, Type, Union)

#: What a database path may be given as.
PathArgument = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

#: The package's version, the project's (pyproject.toml reads it from here).
__version__ = "0.1.0"

__all__ = [
    "API_LEVEL",
    "ATTR_OBJECT",
    "CODES",
    "Database",
    "ERRORS",
    "ERROR_CLASSES",
    "Object",
    "XferdbError",
    "LIBRARY_ENV",
    "api_level",
    "library_path",
]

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
globals().update(CODES)
__all__ += sorted(CODES)
__all__ += [cls.__name__ for _, _, cls in ERRORS]

_OK = CODES["ODB_OK"]
_NO_MORE = CODES["ODB_E_NO_MORE"]
_ATTRIBUTE_NOT_FOUND = CODES["ODB_E_ATTRIBUTE_NOT_FOUND"]
_OBJECT_NOT_FOUND = CODES["ODB_E_OBJECT_NOT_FOUND"]


# -- Loading the library ------------------------------------------------------

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None
_library_path: Optional[str] = None

if sys.platform == "win32":
    _BESIDE_NAMES = ("xferdb.dll",)
    _SYSTEM_NAMES = ("xferdb.dll",)
else:
    _BESIDE_NAMES = ("libxferdb.so.0", "libxferdb.so")
    _SYSTEM_NAMES = ("libxferdb.so.0",)


def _candidates() -> Iterator[Tuple[str, str]]:
    """The library files to try, in order: (path, where it came from)."""
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _BESIDE_NAMES:
        path = os.path.join(here, name)
        if os.path.exists(path):
            yield path, "beside the module"
            return
    named = os.environ.get(LIBRARY_ENV)
    if named:
        yield named, "named by " + LIBRARY_ENV
        return
    for name in _SYSTEM_NAMES:
        yield name, "on the system library path"
    found = ctypes.util.find_library("xferdb")
    if found:
        yield found, "on the system library path"


def _declare(lib: ctypes.CDLL) -> None:
    """Gives every function of the library its argument and result types."""
    p = ctypes.c_void_p
    u32 = ctypes.c_uint32
    pu32 = ctypes.POINTER(ctypes.c_uint32)
    signatures: Dict[str, Tuple[Any, ...]] = {
        "ODB_init": (u32, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32),
                     ctypes.POINTER(p), u32),
        "ODB_init_w": (u32, ctypes.c_wchar_p, ctypes.POINTER(ctypes.c_int32),
                       ctypes.POINTER(p), u32),
        "ODB_close": (p,),
        "ODB_destroy": (p,),
        "ODB_obj_new": (p, u32, pu32, ctypes.POINTER(p)),
        "ODB_obj_import": (p, u32, u32, ctypes.POINTER(p)),
        "ODB_obj_create_ctx": (p, u32, u32, u32, ctypes.POINTER(p)),
        "ODB_obj_change_mode": (p, u32),
        "ODB_obj_close_ctx": (p,),
        "ODB_obj_remove": (p,),
        "ODB_obj_get_attribute": (p, u32, u32, p, pu32),
        "ODB_obj_set_attribute": (p, u32, u32, p, u32),
        "ODB_obj_enum": (p, ctypes.POINTER(p), u32, pu32),
        "ODB_obj_attribute_enum": (p, pu32, pu32),
    }
    for name, argtypes in signatures.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = u32


def _lib() -> ctypes.CDLL:
    """The loaded library, loading it on first use."""
    global _library, _library_path
    if _library is not None:
        return _library
    with _lock:
        if _library is not None:
            return _library
        tried: List[str] = []
        for path, where in _candidates():
            try:
                lib = ctypes.CDLL(path)
            except OSError as error:
                tried.append("%s (%s): %s" % (path, where, error))
                continue
            _declare(lib)
            _library_path = path
            _library = lib
            return lib
        raise OSError("the xferdb library cannot be loaded; tried:\n  " +
                      "\n  ".join(tried) +
                      "\nput it beside the module, name it in %s, or install it"
                      % LIBRARY_ENV)


def library_path() -> str:
    """The library file in use (loading it if need be), as it was opened:
    a full path when it was found beside the module or through the
    environment variable, a bare name when found on the system path."""
    _lib()
    assert _library_path is not None
    return _library_path


def _call(function: str, *args: Any) -> None:
    code = getattr(_lib(), function)(*args)
    if code != _OK:
        raise XferdbError(code, function)


def api_level() -> int:
    """The interface level the loaded library reports (ODB_INIT_QUERY)."""
    level = ctypes.c_int32(-1)
    _call("ODB_init", _INIT_QUERY, None, ctypes.byref(level), None, 0)
    return level.value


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


def _path_argument(path: PathArgument) -> Tuple[str, Union[str, bytes]]:
    """The path as the library's open functions take it: (function, value)."""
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
        return "ODB_init_w", given
    return "ODB_init", os.fsencode(given)


# -- Databases ----------------------------------------------------------------

class _Context:
    """One object context of the library, owned by a Database so that the
    database can close it before closing itself."""

    __slots__ = ("pointer", "database", "__weakref__")

    def __init__(self, database: "Database", pointer: Optional[int]) -> None:
        self.pointer = pointer
        self.database = database
        database._contexts.add(self)

    def close(self) -> None:
        pointer = self.pointer
        if pointer is None:
            return
        self.pointer = None
        self.database._contexts.discard(self)
        _call("ODB_obj_close_ctx", pointer)

    def get(self) -> int:
        if self.pointer is None or self.database._handle is None:
            raise ValueError("the object is closed")
        return self.pointer


class Database:
    """An open xferdb database file.

    Make one with Database.create() or Database.open(). A database is a
    context manager: leaving the ``with`` block closes it, also when an
    exception leaves it. Closing a database closes its open objects first.
    One thread at a time may use a database and its objects.
    """

    def __init__(self, _handle: Optional[int], path: Union[str, bytes],
                 read_only: bool) -> None:
        """Not for direct use: see create() and open()."""
        self._handle = _handle
        self._path = path
        self._read_only = read_only
        self._contexts: Set[_Context] = set()

    @classmethod
    def _init(cls, flags: int, path: PathArgument) -> "Database":
        function, value = _path_argument(path)
        level = ctypes.c_int32(-1)
        handle = ctypes.c_void_p()
        _call(function, flags, value, ctypes.byref(level), ctypes.byref(handle), 0)
        return cls(handle.value, os.path.abspath(os.fspath(path)),
                   bool(flags & _INIT_READ_ONLY) and not flags & _INIT_CREATE)

    @classmethod
    def create(cls, path: PathArgument) -> "Database":
        """Creates a new, empty database file at path and opens it; an
        existing file there is emptied. A relative path is taken from the
        current folder."""
        return cls._init(_INIT_CREATE, path)

    @classmethod
    def open(cls, path: PathArgument, read_only: bool = False) -> "Database":
        """Opens an existing database file. With read_only=True every write
        fails with ODB_E_WRITE and the file is not changed."""
        if not isinstance(read_only, bool):
            raise TypeError("read_only must be a bool")
        return cls._init(_INIT_READ_ONLY if read_only else 0, path)

    @property
    def path(self) -> Union[str, bytes]:
        """The database file's full path (str, or bytes if given as bytes)."""
        return self._path

    @property
    def read_only(self) -> bool:
        """Whether the database was opened for reading only."""
        return self._read_only

    @property
    def closed(self) -> bool:
        """Whether the database has been closed or destroyed."""
        return self._handle is None

    def _get(self) -> int:
        if self._handle is None:
            raise ValueError("the database is closed")
        return self._handle

    def _close_contexts(self) -> None:
        for context in list(self._contexts):
            try:
                context.close()
            except XferdbError:
                pass

    def close(self) -> None:
        """Closes the open objects and the file. Raises WriteError
        (ODB_E_WRITE) when buffered writes could not reach the file; the
        database is closed all the same. Closing a closed database does
        nothing."""
        if self._handle is None:
            return
        self._close_contexts()
        handle, self._handle = self._handle, None
        _call("ODB_close", handle)

    def destroy(self) -> None:
        """Closes the database and deletes its file. The database is closed
        afterwards even when the deletion fails (XferdbError)."""
        handle = self._get()
        self._close_contexts()
        self._handle = None
        try:
            _call("ODB_destroy", handle)
        finally:
            # A destroyed handle stays allocated until it is closed.
            _lib().ODB_close(handle)

    def __enter__(self) -> "Database":
        self._get()
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]],
                 exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> Literal[False]:
        if exc_type is None:
            self.close()
        else:
            # The exception that left the block is the one to see.
            try:
                self.close()
            except XferdbError:
                pass
        return False

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            try:
                self.close()
            except Exception:
                pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else ("read-only" if self._read_only else "open")
        return "<xferdb.Database %r %s>" % (self._path, state)

    def _open_context(self, function: str, *args: Any) -> _Context:
        """Calls one of the functions that make a context; returns it owned."""
        context = ctypes.c_void_p()
        _call(function, self._get(), *args, ctypes.byref(context))
        return _Context(self, context.value)

    def new_object(self, object_type: int) -> "Object":
        """Creates an object of the type with an id the library chooses (one
        more than the greatest id of the type) and returns it open."""
        _u32(object_type, "object type")
        object_id = ctypes.c_uint32()
        context = self._open_context("ODB_obj_new", object_type, ctypes.byref(object_id))
        return Object(self, context, object_type, object_id.value)

    def import_object(self, object_type: int, object_id: int) -> "Object":
        """Creates an object with the given type and id and returns it open.
        Raises ObjectExistsError when it exists."""
        _u32(object_type, "object type")
        _u32(object_id, "object id")
        context = self._open_context("ODB_obj_import", object_type, object_id)
        return Object(self, context, object_type, object_id)

    def get_object(self, object_type: int, object_id: int) -> "Object":
        """Opens an existing object, as db[object_type, object_id] does.
        Raises ObjectNotFoundError (a KeyError) when there is none. Object id
        0 stands for every object of the type: reads and the walk reach all
        of them."""
        _u32(object_type, "object type")
        _u32(object_id, "object id")
        try:
            context = self._open_context("ODB_obj_create_ctx", object_type, object_id, 0)
        except ObjectNotFoundError:
            raise XferdbError(_OBJECT_NOT_FOUND, "ODB_obj_create_ctx",
                              (object_type, object_id)) from None
        return Object(self, context, object_type, object_id)

    def __getitem__(self, key: Tuple[int, int]) -> "Object":
        """db[object_type, object_id]: the object, open (close it, or use it
        in a with block). ObjectNotFoundError (a KeyError) when there is
        none; TypeError when the key is not a pair of ints."""
        return self.get_object(*_object_key(key))

    def get(self, object_type: int, object_id: int) -> Optional["Object"]:
        """The object, open, or None when there is none."""
        try:
            return self.get_object(object_type, object_id)
        except ObjectNotFoundError:
            return None

    def __contains__(self, key: object) -> bool:
        """(object_type, object_id) in db: whether the object exists (with
        object id 0: whether any object of the type does). Anything but a
        pair of 32-bit numbers is never in a database."""
        try:
            object_type, object_id = _object_key(key)
        except (TypeError, ValueError):
            return False
        return self.has_object(object_type, object_id)

    def has_object(self, object_type: int, object_id: int) -> bool:
        """Whether the object exists."""
        found = self.get(object_type, object_id)
        if found is None:
            return False
        found.close()
        return True

    def remove_object(self, object_type: int, object_id: int) -> None:
        """Deletes an object with all its attributes (object id 0: every
        object of the type). Raises ObjectNotFoundError (a KeyError) when
        there is none."""
        with self.get_object(object_type, object_id) as target:
            target.remove()

    def objects(self, object_type: int) -> Iterator[int]:
        """Iterates over the ids of the objects of a type in the library's
        walk order, which goes by the places of the objects' records in the
        file, from its end towards its start. An object appended to the file
        comes first; one written into the free slot of a removed object
        comes at that slot's place, so after removing objects 1 to 5 and
        making three new ones the walk gives [1, 2, 3]. The order is newest
        first only while no object of any type has been removed, and it is
        the same after the database is opened again. Objects appended during
        the walk are not listed; see the README for the rest."""
        _u32(object_type, "object type")
        self._get()
        return self._walk_objects(object_type)

    def _walk_objects(self, object_type: int) -> Iterator[int]:
        cursor = ctypes.c_void_p()
        object_id = ctypes.c_uint32()
        lib = _lib()
        while True:
            code = lib.ODB_obj_enum(self._get(), ctypes.byref(cursor), object_type,
                                    ctypes.byref(object_id))
            if code == _NO_MORE:
                return
            if code != _OK:
                raise XferdbError(code, "ODB_obj_enum")
            yield object_id.value


class Object(MutableMapping[int, bytes]):
    """An open object of a database: a mapping of attribute id (int) to value
    (bytes).

    ``obj[id]`` reads a value, ``obj[id] = data`` writes one (any bytes-like
    data, of any length), ``del obj[id]`` deletes one; reading or deleting an
    absent one raises AttributeNotFoundError, a KeyError. ``len``, ``in``,
    iteration, keys(), items(), get() and the rest of a mapping work as
    usual. Attribute ids are 1..0xFFFFFFFE.

    Iteration is the library's attribute walk: by the places of the
    attributes' records in the file, from its end towards its start. A new
    attribute comes first, a value rewritten with its size keeps its place,
    and a value of a new size comes first when it is appended, or at the
    place of the free slot it was written into.

    An object is a context manager; close() releases it, and closing its
    database closes it too.
    """

    def __init__(self, database: Database, context: _Context, object_type: int,
                 object_id: int) -> None:
        """Not for direct use: see Database.new_object(), import_object()
        and get_object()."""
        self._database = database
        self._context = context
        self._type = object_type
        self._id = object_id
        self._finalizer = weakref.finalize(self, _Context.close, context)

    @property
    def database(self) -> Database:
        """The database the object belongs to."""
        return self._database

    @property
    def type(self) -> int:
        """The object's type."""
        return self._type

    @property
    def id(self) -> int:
        """The object's id."""
        return self._id

    @property
    def closed(self) -> bool:
        """Whether the object (or its database) has been closed."""
        return self._context.pointer is None or self._database.closed

    def close(self) -> None:
        """Releases the object. Closing a closed object does nothing."""
        self._finalizer.detach()
        if self._database.closed:
            self._context.pointer = None
            return
        self._context.close()

    def __enter__(self) -> "Object":
        self._context.get()
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]],
                 exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> Literal[False]:
        self.close()
        return False

    def __repr__(self) -> str:
        return "<xferdb.Object type %d id %d%s>" % (
            self._type, self._id, " closed" if self.closed else "")

    def remove(self) -> None:
        """Deletes the object and all its attributes. The object stays open
        (with nothing left to read) until it is closed."""
        _call("ODB_obj_remove", self._context.get())

    def size(self, key: int) -> int:
        """The size in bytes of an attribute's value; AttributeNotFoundError
        (a KeyError) when absent."""
        pointer = self._context.get()
        key = _lookup_key(key)
        size = ctypes.c_uint32(0)
        code = _lib().ODB_obj_get_attribute(pointer, key, 0, None, ctypes.byref(size))
        if code == _ATTRIBUTE_NOT_FOUND:
            raise _attribute_not_found(key)
        if code != _OK:
            raise XferdbError(code, "ODB_obj_get_attribute")
        return size.value

    def __getitem__(self, key: int) -> bytes:
        pointer = self._context.get()
        size = self.size(key)
        buffer = ctypes.create_string_buffer(max(size, 1))
        got = ctypes.c_uint32(size)
        code = _lib().ODB_obj_get_attribute(pointer, key, 0, buffer, ctypes.byref(got))
        if code == _ATTRIBUTE_NOT_FOUND:
            raise _attribute_not_found(key)
        if code != _OK:
            raise XferdbError(code, "ODB_obj_get_attribute")
        if got.value != size:
            raise XferdbError(CODES["ODB_E_READ"], "ODB_obj_get_attribute")
        return buffer.raw[:size]

    def __setitem__(self, key: int, value: Any) -> None:
        pointer = self._context.get()
        key = _attribute_key(key)
        if isinstance(value, str):
            raise TypeError("attribute values are bytes; encode the str first")
        try:
            view = memoryview(value)
        except TypeError:
            raise TypeError("attribute values are bytes-like, not %s"
                            % type(value).__name__) from None
        data = view.tobytes()
        if len(data) > _MAX_U32:
            raise ValueError("an attribute value is at most 0xFFFFFFFF bytes")
        # A zero-length value still needs a pointer: a null one deletes.
        buffer = ctypes.create_string_buffer(data, max(len(data), 1))
        _call("ODB_obj_set_attribute", pointer, key, 0, buffer, len(data))

    def __delitem__(self, key: int) -> None:
        self._context.get()
        key = _lookup_key(key)
        if key not in self:
            raise _attribute_not_found(key)
        _call("ODB_obj_set_attribute", self._context.get(), key, 0, None, 0)

    def __contains__(self, key: object) -> bool:
        pointer = self._context.get()
        if not _is_attribute_key(key):
            return False
        size = ctypes.c_uint32(0)
        code = _lib().ODB_obj_get_attribute(pointer, key, 0, None, ctypes.byref(size))
        if code == _ATTRIBUTE_NOT_FOUND:
            return False
        if code != _OK:
            raise XferdbError(code, "ODB_obj_get_attribute")
        return True

    def sizes(self) -> Iterator[Tuple[int, int]]:
        """Iterates over (attribute id, size) pairs in walk order."""
        self._context.get()
        return self._walk_attributes()

    def _walk_attributes(self) -> Iterator[Tuple[int, int]]:
        # Each walk has a context of its own: the library keeps the walk's
        # position in the context, and a walk left early must not make the
        # next one start in the middle.
        # An object that is gone (removed through this or another handle)
        # has nothing to list.
        try:
            walker = self._database._open_context(
                "ODB_obj_create_ctx", self._type, self._id, 0)
        except ObjectNotFoundError:
            return
        try:
            attribute = ctypes.c_uint32()
            size = ctypes.c_uint32()
            lib = _lib()
            while True:
                code = lib.ODB_obj_attribute_enum(walker.get(), ctypes.byref(attribute),
                                                  ctypes.byref(size))
                if code == _NO_MORE:
                    return
                if code != _OK:
                    raise XferdbError(code, "ODB_obj_attribute_enum")
                yield attribute.value, size.value
        finally:
            # Closing the database closes the walker too.
            walker.close()

    def __iter__(self) -> Iterator[int]:
        for attribute, _ in self.sizes():
            yield attribute

    def __len__(self) -> int:
        return sum(1 for _ in self.sizes())
