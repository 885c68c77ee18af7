# SPDX-License-Identifier: MIT
"""Python access to xferdb databases.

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

A few calls do in one step what takes several through objects:
``db.read(type, id, attribute)`` and ``db.write(type, id, attribute, value)``
for one value, ``db.insert(type, {attribute: value, ...})`` to make an object
with its attributes (it returns the id), ``obj.to_dict()``, ``obj.items()``
and ``obj.values()`` to read all of an object at once, and
``obj.readinto(attribute, buffer)`` to read a value into a buffer of the
caller's. Values come out as bytes; values written may be any bytes-like
object (memoryview included), passed to the library without a copy.

Two backends carry the same interface: the native one, a C extension module
in the package (xferdb._native) that calls the library directly, and the
ctypes one (xferdb._ctypes), used where the extension is not there or cannot
be loaded (the Windows DLL's package among them), or when the environment
variable XFERDB_IMPLEMENTATION is "ctypes". ``xferdb.implementation`` says
which one is in use ("native" or "ctypes").

The native backend uses the library beside it in the package. The ctypes one
looks for the shared library, in this order: beside this file
(libxferdb.so.0 or libxferdb.so; xferdb.dll on Windows); the file named by the
environment variable XFERDB_LIBRARY; the system's library path. It is loaded
on first use. library_path() tells which file is in use.
"""

import os
import sys
from typing import TYPE_CHECKING, Optional, Tuple, Type, TypeVar
# typing's generic aliases rather than collections.abc's: Python 3.8 cannot
# subscript the latter.
from typing import MutableMapping

from ._common import (_INIT_CREATE, _INIT_READ_ONLY, API_LEVEL,
                      ATTR_OBJECT, CODES, ERROR_CLASSES, ERRORS, LIBRARY_ENV,
                      AttributeNotFoundError, BadFormatError, BadHandleError,
                      BadObjectError, BadParameterError, BadRecordError,
                      CreateFailedError, NoMemoryError, NoMoreError,
                      ObjectExistsError, ObjectNotFoundError, OpenFailedError,
                      PathArgument, ReadError, WriteError, XferdbError,
                      _object_key, _path_argument)

#: The environment variable that chooses the backend: "ctypes" for the
#: ctypes one; anything else (or nothing) for the native one where it loads.
IMPLEMENTATION_ENV = "XFERDB_IMPLEMENTATION"

if TYPE_CHECKING:
    from . import _ctypes as _backend
    implementation = "ctypes"
elif os.environ.get(IMPLEMENTATION_ENV) == "ctypes":
    from . import _ctypes as _backend
    implementation = "ctypes"
else:
    try:
        from . import _native as _backend
        implementation = "native"
    except ImportError:
        from . import _ctypes as _backend
        implementation = "ctypes"

#: The package's version, the project's (pyproject.toml reads it from here).
__version__ = "0.1.0"

__all__ = [
    "API_LEVEL",
    "ATTR_OBJECT",
    "CODES",
    "Database",
    "ERRORS",
    "ERROR_CLASSES",
    "IMPLEMENTATION_ENV",
    "Object",
    "XferdbError",
    "LIBRARY_ENV",
    "api_level",
    "implementation",
    "library_path",
]
globals().update(CODES)
__all__ += sorted(CODES)
__all__ += [cls.__name__ for _, _, cls in ERRORS]

_DatabaseT = TypeVar("_DatabaseT", bound="Database")


def library_path() -> str:
    """The library file in use. With the ctypes backend it is loaded if need
    be and given as it was opened: a full path when it was found beside the
    module or through XFERDB_LIBRARY, a bare name when found on the system
    path. With the native backend it is the file the extension is linked to,
    in full."""
    return _backend.library_path()


def api_level() -> int:
    """The interface level the loaded library reports (ODB_INIT_QUERY)."""
    return _backend.api_level()


class Database(_backend.DatabaseBase):
    """An open xferdb database file.

    Make one with Database.create() or Database.open(). A database is a
    context manager: leaving the ``with`` block closes it, also when an
    exception leaves it. Closing a database closes its open objects first.
    One thread at a time may use a database and its objects.

    ``db[type, id]`` opens an object (ObjectNotFoundError, a KeyError, when
    there is none), ``db.get(type, id)`` gives None instead, ``(type, id) in
    db`` tells whether it exists. objects(type) walks the ids of a type: by
    the places of the objects' records in the file, from its end towards its
    start. An object appended to the file comes first; one written into the
    free slot of a removed object comes at that slot's place, so after
    removing objects 1 to 5 and making three new ones the walk gives
    [1, 2, 3]. The order is newest first only while no object of any type has
    been removed, and it is the same after the database is opened again.
    Objects appended during the walk are not listed.
    """

    __slots__ = ()

    @classmethod
    def _open_path(cls: Type[_DatabaseT], flags: int, path: PathArgument,
                   read_only: bool) -> _DatabaseT:
        argument = _path_argument(path)
        return cls._init(flags, argument, os.path.abspath(os.fspath(path)), read_only)

    @classmethod
    def create(cls: Type[_DatabaseT], path: PathArgument) -> _DatabaseT:
        """Creates a new, empty database file at path and opens it; an
        existing file there is emptied. A relative path is taken from the
        current folder."""
        return cls._open_path(_INIT_CREATE, path, False)

    @classmethod
    def open(cls: Type[_DatabaseT], path: PathArgument,
             read_only: bool = False) -> _DatabaseT:
        """Opens an existing database file. With read_only=True every write
        fails with WriteError (ODB_E_WRITE) and the file is not changed."""
        if not isinstance(read_only, bool):
            raise TypeError("read_only must be a bool")
        return cls._open_path(_INIT_READ_ONLY if read_only else 0, path, read_only)

    def __repr__(self) -> str:
        state = "closed" if self.closed else ("read-only" if self.read_only else "open")
        return "<xferdb.Database %r %s>" % (self.path, state)

    def __getitem__(self, key: Tuple[int, int]) -> "Object":
        """db[object_type, object_id]: the object, open (close it, or use it
        in a with block). ObjectNotFoundError (a KeyError) when there is
        none; TypeError when the key is not a pair of ints."""
        found: Object = self.get_object(*_object_key(key))
        return found

    def get(self, object_type: int, object_id: int) -> Optional["Object"]:
        """The object, open, or None when there is none."""
        try:
            found: Object = self.get_object(object_type, object_id)
        except ObjectNotFoundError:
            return None
        return found

    def __contains__(self, key: object) -> bool:
        """(object_type, object_id) in db: whether the object exists (with
        object id 0: whether any object of the type does). Anything but a
        pair of 32-bit numbers is never in a database."""
        try:
            object_type, object_id = _object_key(key)
        except (TypeError, ValueError):
            return False
        return self.has_object(object_type, object_id)


class Object(_backend.ObjectBase, MutableMapping[int, bytes]):
    """An open object of a database: a mapping of attribute id (int) to value
    (bytes).

    ``obj[id]`` reads a value, ``obj[id] = data`` writes one (any bytes-like
    data, of any length), ``del obj[id]`` deletes one; reading or deleting an
    absent one raises AttributeNotFoundError, a KeyError. ``len``, ``in``,
    iteration, keys(), items(), get() and the rest of a mapping work as
    usual. Attribute ids are 1..0xFFFFFFFE. keys(), values() and items() read
    the whole object in one walk and are views of that snapshot; to_dict()
    gives it as a dict.

    Iteration is the library's attribute walk: by the places of the
    attributes' records in the file, from its end towards its start. A new
    attribute comes first, a value rewritten with its size keeps its place,
    and a value of a new size comes first when it is appended, or at the
    place of the free slot it was written into. The walk is taken at its
    first step.

    An object is a context manager; close() releases it, and closing its
    database closes it too.
    """

    __slots__ = ()

    def __repr__(self) -> str:
        return "<xferdb.Object type %d id %d%s>" % (
            self.type, self.id, " closed" if self.closed else "")


_backend._setup(Object, XferdbError)
