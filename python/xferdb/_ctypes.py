# SPDX-License-Identifier: MIT
"""The package's ctypes backend: the library loaded with ctypes, and the two
base classes that xferdb/__init__.py completes into Database and Object.

It is the fallback for where the native backend (xferdb._native, a C
extension with the same two classes and the same behaviour) is not there or
cannot be loaded: the Windows DLL's package, a Python without the extension.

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
from typing import (Any, Callable, Dict, ItemsView, Iterable, Iterator, KeysView, List,
                    Literal, Mapping, Optional, Set, Tuple, Type, TypeVar, Union, ValuesView)

from ._common import (_ATTRIBUTE_NOT_FOUND, _INIT_QUERY, _MAX_U32, _NO_MORE, _OBJECT_NOT_FOUND,
                      _OK, LIBRARY_ENV, ObjectNotFoundError, XferdbError, _attribute_key,
                      _attribute_not_found, _is_attribute_key, _lookup_key, _u32)

_DatabaseT = TypeVar("_DatabaseT", bound="DatabaseBase")

#: A value as the write methods take it.
Value = Union[bytes, bytearray, memoryview]
#: The attributes given to insert(): a mapping or (attribute id, value) pairs.
Values = Union[Mapping[int, Value], Iterable[Tuple[int, Value]]]

# Set by _setup(): the class of the objects handed out, and the function that
# makes the exception of a failed call.
_object_class: Optional[Callable[..., "ObjectBase"]] = None
_error: Callable[..., BaseException] = XferdbError


def _setup(object_class: Callable[..., "ObjectBase"],
           error_factory: Callable[..., BaseException]) -> None:
    """The class of the objects that databases hand out, and the function
    (code, function name[, key]) -> exception."""
    global _object_class, _error
    _object_class = object_class
    _error = error_factory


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


def _raise(code: int, function: str, key: Optional[object] = None) -> None:
    if key is None:
        raise _error(code, function)
    raise _error(code, function, key)


def _call(function: str, *args: Any) -> None:
    code = getattr(_lib(), function)(*args)
    if code != _OK:
        _raise(code, function)


def api_level() -> int:
    """The interface level the loaded library reports (ODB_INIT_QUERY)."""
    level = ctypes.c_int32(-1)
    _call("ODB_init", _INIT_QUERY, None, ctypes.byref(level), None, 0)
    return level.value


def _value_buffer(value: Any) -> Tuple[Any, int]:
    """A value to write as (ctypes buffer, size): any bytes-like object but
    str. A zero-length value still gets a buffer: a null pointer deletes."""
    if isinstance(value, str):
        raise TypeError("attribute values are bytes; encode the str first")
    try:
        view = memoryview(value)
    except TypeError:
        raise TypeError("attribute values are bytes-like, not %s"
                        % type(value).__name__) from None
    size = view.nbytes
    if size > _MAX_U32:
        raise ValueError("an attribute value is at most 0xFFFFFFFF bytes")
    if size > 0 and not view.readonly and view.c_contiguous:
        # Writable memory is handed over as it is, without a copy.
        return (ctypes.c_char * size).from_buffer(view.cast("B")), size
    return ctypes.create_string_buffer(view.tobytes(), max(size, 1)), size


def _checked_values(values: Any) -> List[Tuple[int, Any, int]]:
    """insert()'s values as (attribute id, buffer, size), each checked."""
    try:
        pairs = list(values.items() if hasattr(values, "items") else values)
        checked = []
        for pair in pairs:
            attribute, value = pair
            checked.append((attribute, value))
    except (TypeError, ValueError):
        raise TypeError("values must be a mapping or (attribute id, value) pairs") from None
    return [(_attribute_key(attribute),) + _value_buffer(value) for attribute, value in checked]


# -- Databases ----------------------------------------------------------------

class _Context:
    """One object context of the library, owned by a database so that the
    database can close it before closing itself."""

    __slots__ = ("pointer", "database", "__weakref__")

    def __init__(self, database: "DatabaseBase", pointer: Optional[int]) -> None:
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


class DatabaseBase:
    """An open database file (see xferdb.Database)."""

    __slots__ = ("_handle", "_path", "_read_only", "_contexts")

    def __init__(self, _handle: Optional[int], path: Union[str, bytes],
                 read_only: bool) -> None:
        """Not for direct use: see Database.create() and open()."""
        self._handle = _handle
        self._path = path
        self._read_only = read_only
        self._contexts: Set[_Context] = set()

    @classmethod
    def _init(cls: Type[_DatabaseT], flags: int, path_argument: Union[str, bytes],
              path: Union[str, bytes], read_only: bool) -> _DatabaseT:
        """Opens or creates the database (path_argument: bytes for ODB_init,
        str for ODB_init_w); path is what the path property gives."""
        level = ctypes.c_int32(-1)
        handle = ctypes.c_void_p()
        function = "ODB_init_w" if isinstance(path_argument, str) else "ODB_init"
        _call(function, flags, path_argument, ctypes.byref(level), ctypes.byref(handle), 0)
        return cls(handle.value, path, read_only)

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

    def __enter__(self: _DatabaseT) -> _DatabaseT:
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

    def _open_context(self, function: str, *args: Any) -> _Context:
        """Calls one of the functions that make a context; returns it owned."""
        context = ctypes.c_void_p()
        _call(function, self._get(), *args, ctypes.byref(context))
        return _Context(self, context.value)

    def _object(self, context: _Context, object_type: int, object_id: int) -> "ObjectBase":
        assert _object_class is not None, "xferdb._ctypes is not set up"
        return _object_class(self, context, object_type, object_id)

    def new_object(self, object_type: int) -> Any:
        """Creates an object of the type with an id the library chooses (one
        more than the greatest id of the type) and returns it open."""
        _u32(object_type, "object type")
        object_id = ctypes.c_uint32()
        context = self._open_context("ODB_obj_new", object_type, ctypes.byref(object_id))
        return self._object(context, object_type, object_id.value)

    def import_object(self, object_type: int, object_id: int) -> Any:
        """Creates an object with the given type and id and returns it open.
        Raises ObjectExistsError when it exists."""
        _u32(object_type, "object type")
        _u32(object_id, "object id")
        context = self._open_context("ODB_obj_import", object_type, object_id)
        return self._object(context, object_type, object_id)

    def _find(self, object_type: int, object_id: int) -> _Context:
        """A context on an existing object; ObjectNotFoundError names it."""
        _u32(object_type, "object type")
        _u32(object_id, "object id")
        try:
            return self._open_context("ODB_obj_create_ctx", object_type, object_id, 0)
        except ObjectNotFoundError:
            _raise(_OBJECT_NOT_FOUND, "ODB_obj_create_ctx", (object_type, object_id))
            raise

    def get_object(self, object_type: int, object_id: int) -> Any:
        """Opens an existing object, as db[object_type, object_id] does.
        Raises ObjectNotFoundError (a KeyError) when there is none. Object id
        0 stands for every object of the type: reads and the walk reach all
        of them."""
        return self._object(self._find(object_type, object_id), object_type, object_id)

    def has_object(self, object_type: int, object_id: int) -> bool:
        """Whether the object exists."""
        _u32(object_type, "object type")
        _u32(object_id, "object id")
        try:
            self._open_context("ODB_obj_create_ctx", object_type, object_id, 0).close()
        except ObjectNotFoundError:
            return False
        return True

    def remove_object(self, object_type: int, object_id: int) -> None:
        """Deletes an object with all its attributes (object id 0: every
        object of the type). Raises ObjectNotFoundError (a KeyError) when
        there is none."""
        context = self._find(object_type, object_id)
        try:
            _call("ODB_obj_remove", context.get())
        finally:
            context.close()

    def read(self, object_type: int, object_id: int, attribute: int) -> bytes:
        """One attribute's value, in one call: db[object_type,
        object_id][attribute] without an object to close. ObjectNotFoundError
        or AttributeNotFoundError (both KeyErrors) when absent."""
        key = _lookup_key(attribute)
        context = self._find(object_type, object_id)
        try:
            return _read_value(context.get(), key)
        finally:
            context.close()

    def write(self, object_type: int, object_id: int, attribute: int, value: Value) -> None:
        """Writes one attribute of an existing object, in one call."""
        key = _attribute_key(attribute)
        context = self._find(object_type, object_id)
        try:
            _write_value(context.get(), key, value)
        finally:
            context.close()

    def insert(self, object_type: int, values: Values,
               object_id: Optional[int] = None) -> int:
        """Creates an object with its attributes in one call and returns its
        id: with object_id None the library chooses it (as new_object), else
        it is object_id (as import_object). values: a mapping of attribute id
        to value, or (attribute id, value) pairs. No object is left open."""
        _u32(object_type, "object type")
        if object_id is not None:
            _u32(object_id, "object id")
        self._get()
        # Everything checked first, so that nothing is written when one of
        # the attributes or values is refused.
        pairs = _checked_values(values)
        if object_id is None:
            chosen = ctypes.c_uint32()
            context = self._open_context("ODB_obj_new", object_type, ctypes.byref(chosen))
        else:
            context = self._open_context("ODB_obj_import", object_type, object_id)
        try:
            for attribute, buffer, size in pairs:
                _call("ODB_obj_set_attribute", context.get(), attribute, 0, buffer, size)
        finally:
            context.close()
        return chosen.value if object_id is None else object_id

    def objects(self, object_type: int) -> Iterator[int]:
        """Iterates over the ids of the objects of a type in the library's
        walk order (see xferdb.Database.objects)."""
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
                _raise(code, "ODB_obj_enum")
            yield object_id.value


# -- Objects ------------------------------------------------------------------

# Values up to this size are read in one call.
_SMALL_VALUE = 512


def _read_value(pointer: int, key: int) -> bytes:
    """An attribute's value, read in one call when it is small."""
    lib = _lib()
    buffer = ctypes.create_string_buffer(_SMALL_VALUE)
    size = ctypes.c_uint32(_SMALL_VALUE)
    code = lib.ODB_obj_get_attribute(pointer, key, 0, buffer, ctypes.byref(size))
    if code == _ATTRIBUTE_NOT_FOUND:
        raise _attribute_not_found(key)
    if code != _OK:
        _raise(code, "ODB_obj_get_attribute")
    if size.value <= _SMALL_VALUE:
        return buffer.raw[:size.value]
    whole = size.value
    buffer = ctypes.create_string_buffer(whole)
    code = lib.ODB_obj_get_attribute(pointer, key, 0, buffer, ctypes.byref(size))
    if code == _ATTRIBUTE_NOT_FOUND:
        raise _attribute_not_found(key)
    if code != _OK:
        _raise(code, "ODB_obj_get_attribute")
    if size.value != whole:
        _raise(0xDB000014, "ODB_obj_get_attribute")
    return buffer.raw


def _write_value(pointer: int, key: int, value: Any) -> None:
    buffer, size = _value_buffer(value)
    _call("ODB_obj_set_attribute", pointer, key, 0, buffer, size)


class ObjectBase:
    """An open object of a database (see xferdb.Object)."""

    __slots__ = ("_database", "_context", "_type", "_id", "_finalizer", "__weakref__")

    def __init__(self, database: DatabaseBase, context: _Context, object_type: int,
                 object_id: int) -> None:
        """Not for direct use: see Database.new_object(), import_object()
        and get_object()."""
        self._database = database
        self._context = context
        self._type = object_type
        self._id = object_id
        self._finalizer = weakref.finalize(self, _Context.close, context)

    @property
    def database(self) -> Any:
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

    def __enter__(self) -> Any:
        self._context.get()
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]],
                 exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> Literal[False]:
        self.close()
        return False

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
            _raise(code, "ODB_obj_get_attribute")
        return size.value

    def __getitem__(self, key: int) -> bytes:
        pointer = self._context.get()
        return _read_value(pointer, _lookup_key(key))

    def get(self, key: int, default: Any = None) -> Any:
        """The value of an attribute, or default when it is absent."""
        pointer = self._context.get()
        if not _is_attribute_key(key):
            _u32(key, "attribute id")  # TypeError and ValueError as for obj[key]
            return default
        try:
            return _read_value(pointer, key)
        except KeyError:
            return default

    def readinto(self, key: int, buffer: Any) -> int:
        """Reads an attribute's value into a writable bytes-like buffer and
        returns the value's size: when that is more than len(buffer), only
        the first len(buffer) bytes were written. AttributeNotFoundError
        when absent."""
        pointer = self._context.get()
        key = _lookup_key(key)
        try:
            view = memoryview(buffer).cast("B")
        except (TypeError, ValueError):
            view = None
        if view is None or view.readonly:
            raise TypeError("readinto() needs a writable bytes-like buffer, not %s"
                            % type(buffer).__name__)
        capacity = min(view.nbytes, _MAX_U32)
        target = (ctypes.c_char * max(capacity, 1)).from_buffer(view) if capacity else \
            ctypes.create_string_buffer(1)
        size = ctypes.c_uint32(capacity)
        code = _lib().ODB_obj_get_attribute(pointer, key, 0, target, ctypes.byref(size))
        if code == _ATTRIBUTE_NOT_FOUND:
            raise _attribute_not_found(key)
        if code != _OK:
            _raise(code, "ODB_obj_get_attribute")
        return size.value

    def __setitem__(self, key: int, value: Value) -> None:
        pointer = self._context.get()
        _write_value(pointer, _attribute_key(key), value)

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
            _raise(code, "ODB_obj_get_attribute")
        return True

    def sizes(self) -> Iterator[Tuple[int, int]]:
        """Iterates over (attribute id, size) pairs in walk order."""
        self._context.get()
        return iter(self._walk_attributes(False))

    def _walk_attributes(self, read: bool) -> List[Tuple[int, Any]]:
        """(attribute id, size) of each attribute in walk order, or with read
        (attribute id, value). The walk has a context of its own: the library
        keeps the walk's position in the context, and a walk left early must
        not make the next one start in the middle. An object that is gone
        (removed through this or another handle) has nothing to list."""
        try:
            walker = self._database._open_context(
                "ODB_obj_create_ctx", self._type, self._id, 0)
        except ObjectNotFoundError:
            return []
        found: List[Tuple[int, Any]] = []
        try:
            attribute = ctypes.c_uint32()
            size = ctypes.c_uint32()
            lib = _lib()
            while True:
                code = lib.ODB_obj_attribute_enum(walker.get(), ctypes.byref(attribute),
                                                  ctypes.byref(size))
                if code == _NO_MORE:
                    return found
                if code != _OK:
                    _raise(code, "ODB_obj_attribute_enum")
                if read:
                    found.append((attribute.value, _read_value(walker.get(), attribute.value)))
                else:
                    found.append((attribute.value, size.value))
        finally:
            walker.close()

    def to_dict(self) -> Dict[int, bytes]:
        """Every attribute with its value, read in one walk, as a dict in walk
        order (where an id comes more than once, through object id 0, the
        first one)."""
        self._context.get()
        snapshot: Dict[int, bytes] = {}
        for attribute, value in self._walk_attributes(True):
            snapshot.setdefault(attribute, value)
        return snapshot

    def keys(self) -> KeysView[int]:
        """The attribute ids, taken in one walk (a view of that snapshot)."""
        self._context.get()
        return dict.fromkeys(attribute for attribute, _ in self._walk_attributes(False)).keys()

    def values(self) -> ValuesView[bytes]:
        """The values, read in one walk (a view of that snapshot)."""
        return self.to_dict().values()

    def items(self) -> ItemsView[int, bytes]:
        """The (attribute id, value) pairs, read in one walk (a view of that
        snapshot)."""
        return self.to_dict().items()

    def __iter__(self) -> Iterator[int]:
        # The walk is taken at the first step; each step checks that the
        # object is still open.
        self._context.get()
        return self._iterate()

    def _iterate(self) -> Iterator[int]:
        self._context.get()
        for attribute, _ in self._walk_attributes(False):
            self._context.get()
            yield attribute
        self._context.get()

    def __len__(self) -> int:
        self._context.get()
        return len(self._walk_attributes(False))
