/* SPDX-License-Identifier: MIT */
/*
 * xferdb._native: the Python package's native backend. It calls the library's
 * functions directly, so that each Python operation is one trip into C: a
 * value is read in one call into a buffer that is usually big enough, an
 * object's attributes and values come back from one walk, and an object with
 * several attributes is written by one call.
 *
 * It defines the two base classes that xferdb/__init__.py completes into
 * Database and Object (the ctypes backend, xferdb/_ctypes.py, defines the
 * same two with the same behaviour). The package hands it, once, the class to
 * make objects of and the function that turns a result code into the
 * package's exception (_setup).
 *
 * Built against the stable ABI of Python 3.8, so one build serves every
 * Python 3 from 3.8 on.
 */
#define _GNU_SOURCE
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "xferdb/xferdb.h"

/* The buffer interface is part of the stable ABI from Python 3.11 on, with the
 * layout it has had since 3.3; earlier interpreters export the same two
 * functions. Declared here for the older ones so that memoryview and other
 * buffers are read and written in place, without a copy. */
#if !defined(Py_LIMITED_API) || Py_LIMITED_API + 0 < 0x030B0000
typedef struct {
  /* The fields must keep the order and types of the interpreter's own Py_buffer, because
     PyObject_GetBuffer fills the structure by that layout. The code below uses buf and len and
     hands the rest back to PyBuffer_Release untouched. */
  void *buf;
  PyObject *obj;
  Py_ssize_t len;
  Py_ssize_t itemsize;
  int readonly;
  int ndim;
  char *format;
  Py_ssize_t *shape;
  Py_ssize_t *strides;
  Py_ssize_t *suboffsets;
  void *internal;
} xferdb_buffer;
PyAPI_FUNC(int) PyObject_GetBuffer(PyObject *, xferdb_buffer *, int);
PyAPI_FUNC(void) PyBuffer_Release(xferdb_buffer *);
#define XFERDB_BUF_SIMPLE 0
#define XFERDB_BUF_WRITABLE 0x0001
#else
/* With a new enough limited API the header's own type is used under the same name, so the rest of
   the code needs no second version. */
typedef Py_buffer xferdb_buffer;
#define XFERDB_BUF_SIMPLE PyBUF_SIMPLE
#define XFERDB_BUF_WRITABLE PyBUF_WRITABLE
#endif

/* The flags of every type here. Interpreters before 3.10 keep their method
 * cache only for types with the version-tag flag, and on 3.8 a class made
 * with a metaclass of its own (an abstract base class, as xferdb.Object is)
 * from a base without it corrupts that cache: later classes of that
 * metaclass fail to be made. Newer headers leave the flag out of
 * Py_TPFLAGS_DEFAULT, as newer interpreters give it to every type. */
#define TYPE_FLAGS (Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VERSION_TAG)

/* Values up to this size are read in one call, into the stack. */
#define SMALL_VALUE 512

/* Set once by _setup(): the class whose instances the database hands out as
 * objects, and the function (code, function name) -> exception. */
static PyTypeObject *object_class;
/* Both globals are null until _setup() runs and hold a reference afterwards. raise_code() and
   wrap_context() test for null, so use before the set-up ends in a RuntimeError. */
static PyObject *error_factory;

/* Names looked up on Python objects, made once. */
static PyObject *name_items, *name_keys, *name_values, *name_tobytes, *name_name;

/* Filled by add_type() when the module is imported. The two base types also serve in subclass
   checks, which guarantee that a class handed in has the memory layout the C code expects. */
static PyTypeObject *database_base;
static PyTypeObject *object_base;
static PyTypeObject *walk_type;
static PyTypeObject *attribute_iter_type;

/* -- Errors ----------------------------------------------------------------- */

/* Raises the package's exception for a failed call; returns NULL. */
static PyObject *raise_code(uint32_t code, const char *function) {
  /* Without a factory the numeric code still reaches the user, in a plain RuntimeError. */
  if (error_factory == NULL) {
    char text[96];
    snprintf(text, sizeof text, "%s: 0x%08lX (xferdb._native is not set up)", function,
             (unsigned long)code);
    PyErr_SetString(PyExc_RuntimeError, text);
    return NULL;
  }
  /* The "k" format reads an unsigned long from the variable arguments, so the 32-bit code is cast
     to exactly that type. If the factory itself raises, its exception is left in place. */
  PyObject *exception = PyObject_CallFunction(error_factory, "ks", (unsigned long)code, function);
  if (exception == NULL) return NULL;
  /* The factory returns an instance, which is raised under its own class. PyErr_SetObject takes
     references of its own, so the local one is dropped. */
  PyErr_SetObject((PyObject *)Py_TYPE(exception), exception);
  Py_DECREF(exception);
  return NULL;
}

/* The same for a lookup that found nothing: key is what was looked up (an
 * attribute id, or the (type, id) pair of an object). */
static PyObject *raise_not_found(uint32_t code, const char *function, PyObject *key) {
  /* Without a factory there is no place for the key, so the plain form is raised. */
  if (error_factory == NULL) return raise_code(code, function);
  PyObject *exception = PyObject_CallFunction(error_factory, "ksO", (unsigned long)code, function, key);
  if (exception == NULL) return NULL;
  PyErr_SetObject((PyObject *)Py_TYPE(exception), exception);
  Py_DECREF(exception);
  return NULL;
}

static PyObject *raise_no_attribute(PyObject *key) {
  return raise_not_found(ODB_E_ATTRIBUTE_NOT_FOUND, "ODB_obj_get_attribute", key);
}

static PyObject *raise_no_object(uint32_t type, uint32_t id) {
  PyObject *key = Py_BuildValue("(kk)", (unsigned long)type, (unsigned long)id);
  if (key == NULL) return NULL;
  /* The call leaves the exception set and its NULL is not needed. The key can be released
     afterwards because the exception keeps what it uses. */
  raise_not_found(ODB_E_OBJECT_NOT_FOUND, "ODB_obj_create_ctx", key);
  Py_DECREF(key);
  return NULL;
}

static PyObject *raise_closed(const char *what) {
  PyErr_Format(PyExc_ValueError, "the %s is closed", what);
  return NULL;
}

/* -- Argument checks -------------------------------------------------------- */

/* TypeError with a text that names what was wanted (%s) and the type of the
 * value given (%U). */
static void set_type_error(const char *format, const char *what, PyObject *value) {
  /* The name is read as an attribute because the stable ABI hides the fields of a type. If that
     fails, the error of the lookup stays set, so a caller can return its failure value in both
     cases. */
  PyObject *name = PyObject_GetAttr((PyObject *)Py_TYPE(value), name_name);
  if (name == NULL) return;
  PyErr_Format(PyExc_TypeError, format, what, name);
  Py_DECREF(name);
}

/* An unsigned 32-bit number: TypeError when value is no int (or a bool),
 * ValueError when out of range. Returns 0 on success, -1 with an exception. */
static int to_u32(PyObject *value, const char *what, uint32_t *out) {
  /* In Python bool is a subclass of int, so without the second test True would pass as 1. */
  if (!PyLong_Check(value) || PyBool_Check(value)) {
    set_type_error("%s must be an int, not %U", what, value);
    return -1;
  }
  int overflow = 0;
  /* A long long holds the whole 32-bit range, so the bounds can be tested after the conversion.
     2**32 converts and is refused by the comparison; 2**70 does not fit and is refused through
     overflow. A result of -1 may be the real value, so it counts as an error only with an
     exception set. */
  long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (number == -1 && PyErr_Occurred()) return -1;
  if (overflow != 0 || number < 0 || number > 0xFFFFFFFFLL) {
    PyErr_Format(PyExc_ValueError, "%s must be in 0..0xFFFFFFFF, not %R", what, value);
    return -1;
  }
  *out = (uint32_t)number;
  return 0;
}

/* An attribute id that is looked up: KeyError for 0 and ODB_ATTR_OBJECT,
 * which are never keys. */
static int lookup_key(PyObject *key, uint32_t *out) {
  if (to_u32(key, "attribute id", out) < 0) return -1;
  if (*out == 0 || *out == ODB_ATTR_OBJECT) {
    raise_no_attribute(key);
    return -1;
  }
  return 0;
}

/* An attribute id that is written: ValueError for 0 and ODB_ATTR_OBJECT. */
static int written_key(PyObject *key, uint32_t *out) {
  if (to_u32(key, "attribute id", out) < 0) return -1;
  if (*out == 0 || *out == ODB_ATTR_OBJECT) {
    char text[64];
    snprintf(text, sizeof text, "attribute id %#lx cannot be written", (unsigned long)*out);
    PyErr_SetString(PyExc_ValueError, text);
    return -1;
  }
  return 0;
}

/* Whether key can name a stored attribute (an int other than 0 and
 * ODB_ATTR_OBJECT); no exception either way. */
static int is_attribute_key(PyObject *key, uint32_t *out) {
  if (!PyLong_Check(key) || PyBool_Check(key)) return 0;
  int overflow = 0;
  long long number = PyLong_AsLongLongAndOverflow(key, &overflow);
  if (number == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  /* Zero, negative numbers and numbers from ODB_ATTR_OBJECT upwards are answered with 0. The out
     value is written only when the answer is 1, so callers must not read it otherwise. */
  if (overflow != 0 || number <= 0 || number >= (long long)ODB_ATTR_OBJECT) return 0;
  *out = (uint32_t)number;
  return 1;
}

/* A value to write: any bytes-like object but str. Fills view (release it
 * with PyBuffer_Release); returns -1 with TypeError or ValueError. */
static int value_view(PyObject *value, xferdb_buffer *view) {
  /* A str offers no buffer and would fail below as well; testing it here gives a message that says
     what to do. */
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "attribute values are bytes; encode the str first");
    return -1;
  }
  if (PyObject_GetBuffer(value, view, XFERDB_BUF_SIMPLE) < 0) {
    /* A buffer that is not one run of bytes (a strided memoryview) is
     * copied into one. */
    PyErr_Clear();
    PyObject *memory = PyMemoryView_FromObject(value);
    /* Taking memoryview(b"abcdef")[::2] as an example, the simple request fails because the bytes
       are not adjacent, and tobytes() yields b"ace", which is used instead. */
    PyObject *copy = memory != NULL ? PyObject_CallMethodObjArgs(memory, name_tobytes, NULL) : NULL;
    Py_XDECREF(memory);
    if (copy == NULL) {
      PyErr_Clear();
      set_type_error("attribute values are %s, not %U", "bytes-like", value);
      return -1;
    }
    int result = PyObject_GetBuffer(copy, view, XFERDB_BUF_SIMPLE);
    Py_DECREF(copy); /* the view holds its own reference */
    if (result < 0) return -1;
  }
  /* The library takes a 32-bit length, and write_value() casts to it, so a longer buffer is
     refused here. The view is released on this path because a caller releases it only after a
     result of 0. */
  if ((unsigned long long)view->len > 0xFFFFFFFFull) {
    PyBuffer_Release(view);
    PyErr_SetString(PyExc_ValueError, "an attribute value is at most 0xFFFFFFFF bytes");
    return -1;
  }
  return 0;
}

/* -- Types ------------------------------------------------------------------ */

typedef struct NativeObject NativeObject;

/* The list of open objects holds no references: an object takes itself out when it is closed or
   freed. In the other direction an object owns a reference to its database, so the database
   structure outlives the objects made from it. */
typedef struct {
  PyObject_HEAD
  odb_database *handle; /* null once closed or destroyed */
  PyObject *path;
  int read_only;
  /* The open objects, so that closing the database closes them first. */
  NativeObject *objects;
} NativeDatabase;

/* The type and id are kept beside the context because walk_attributes() opens a second context for
   the same object. The two links place the object in its database's list while it is open. */
struct NativeObject {
  PyObject_HEAD
  NativeDatabase *database; /* owned reference */
  odb_object_ctx *context;  /* null once closed */
  uint32_t type;
  uint32_t id;
  NativeObject *previous;
  NativeObject *next;
};

/* An iterator over object ids. The cursor starts null and belongs to the library's enumeration;
   done is set at the end or after an error, so later steps make no further library call. */
typedef struct {
  PyObject_HEAD
  NativeDatabase *database; /* owned reference */
  void *cursor;
  uint32_t type;
  int done;
} ObjectWalk;

static void free_instance(PyObject *self) {
  /* An instance of a heap type owns a reference to that type. The type is fetched first, since
     self must not be read once its memory is released, and its reference is given up last, since
     the release function was taken from it. */
  PyTypeObject *type = Py_TYPE(self);
  freefunc release = (freefunc)PyType_GetSlot(type, Py_tp_free);
  release(self);
  Py_DECREF(type);
}

static int check_database(NativeDatabase *db) {
  if (db->handle == NULL) {
    raise_closed("database");
    return -1;
  }
  return 0;
}

/* The object's context, or NULL with ValueError when it or its database is
 * closed. */
static odb_object_ctx *object_context(NativeObject *obj) {
  if (obj->context == NULL || obj->database->handle == NULL) {
    raise_closed("object");
    return NULL;
  }
  return obj->context;
}

static void unlink_object(NativeObject *obj) {
  /* With a list A, B, C, taking out B joins A and C; taking out A makes B the head. An object that
     is in no list has no neighbours and is not the head, so a second call changes nothing. The
     database pointer must still be set. */
  if (obj->previous != NULL) {
    obj->previous->next = obj->next;
  } else if (obj->database->objects == obj) {
    obj->database->objects = obj->next;
  }
  if (obj->next != NULL) obj->next->previous = obj->previous;
  obj->previous = obj->next = NULL;
}

/* Wraps a context that was just opened into an object of the package's class;
 * closes the context when that fails. */
static PyObject *wrap_context(NativeDatabase *db, odb_object_ctx *context, uint32_t type,
                              uint32_t id) {
  /* The context belongs to this function from the call on: it ends up in the new object or is
     closed here, so callers do not close it after a failure. */
  if (object_class == NULL) {
    ODB_obj_close_ctx(context);
    PyErr_SetString(PyExc_RuntimeError, "xferdb._native is not set up");
    return NULL;
  }
  /* The instance is made through tp_alloc because the type's own constructor, object_new(),
     refuses with a TypeError. No __init__ is run. */
  allocfunc alloc = (allocfunc)PyType_GetSlot(object_class, Py_tp_alloc);
  NativeObject *obj = (NativeObject *)alloc(object_class, 0);
  if (obj == NULL) {
    ODB_obj_close_ctx(context);
    return NULL;
  }
  /* This reference keeps the database structure alive for as long as the object exists, even after
     the user has let go of the database. */
  Py_INCREF(db);
  obj->database = db;
  obj->context = context;
  obj->type = type;
  obj->id = id;
  obj->previous = NULL;
  /* The object goes in at the head, so the list runs from the newest to the oldest. */
  obj->next = db->objects;
  if (db->objects != NULL) db->objects->previous = obj;
  db->objects = obj;
  return (PyObject *)obj;
}

/* Closes every open object of the database (their contexts); errors of the
 * library are ignored, as the database is closed next. */
static void close_objects(NativeDatabase *db) {
  while (db->objects != NULL) {
    NativeObject *obj = db->objects;
    odb_object_ctx *context = obj->context;
    /* The pointer is cleared before the context is closed. The Python object may live on, and
       object_context() then finds null and raises instead of using a released context.
       unlink_object() moves the head on, so the loop ends. */
    obj->context = NULL;
    unlink_object(obj);
    if (context != NULL) ODB_obj_close_ctx(context);
  }
}

/* -- Reading a value -------------------------------------------------------- */

/* Reads an attribute's value as bytes. Sets *missing (and returns NULL
 * without an exception) when the attribute is absent. */
static PyObject *read_value(odb_object_ctx *context, uint32_t attribute, int *missing) {
  /* The size goes in as the capacity and comes back as the value's full size. A value of 300 bytes
     is finished after one call; for one of 2000 bytes the first call yields the size and a second
     one fetches the value. */
  char small[SMALL_VALUE];
  uint32_t size = sizeof small;
  uint32_t code = ODB_obj_get_attribute(context, attribute, 0, small, &size);
  *missing = 0;
  if (code == ODB_E_ATTRIBUTE_NOT_FOUND) {
    *missing = 1;
    return NULL;
  }
  if (code != ODB_OK) return raise_code(code, "ODB_obj_get_attribute");
  if (size <= sizeof small) return PyBytes_FromStringAndSize(small, size);
  /* A larger value: read again, straight into a bytes object of its size. */
  PyObject *value = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)size);
  if (value == NULL) return NULL;
  uint32_t got = size;
  code = ODB_obj_get_attribute(context, attribute, 0, PyBytes_AsString(value), &got);
  /* The bytes object was made for the size seen first. If the second read reports another one, the
     content would not fit the object's length, so it is treated as a read error. */
  if (code == ODB_OK && got != size) code = ODB_E_READ;
  if (code != ODB_OK) {
    Py_DECREF(value);
    if (code == ODB_E_ATTRIBUTE_NOT_FOUND) {
      *missing = 1;
      return NULL;
    }
    return raise_code(code, "ODB_obj_get_attribute");
  }
  return value;
}

static int write_value(odb_object_ctx *context, uint32_t attribute, PyObject *value) {
  xferdb_buffer view;
  if (value_view(value, &view) < 0) return -1;
  /* A zero-length value still needs a pointer: a null one deletes. */
  static const char empty = 0;
  /* The pointer is chosen by length: an empty bytes object is stored as a value of zero bytes,
     whatever pointer its buffer gave. */
  const void *data = view.len > 0 ? view.buf : &empty;
  uint32_t code = ODB_obj_set_attribute(context, attribute, 0, data, (uint32_t)view.len);
  /* The view is held until the library call has returned, as the library reads straight from the
     caller's memory, and it is released before an error is raised. */
  PyBuffer_Release(&view);
  if (code != ODB_OK) {
    raise_code(code, "ODB_obj_set_attribute");
    return -1;
  }
  return 0;
}

/* The (attribute, value) pairs of insert()'s values (a mapping, or an
 * iterable of pairs) as a list of 2-tuples, each attribute id and value
 * checked, so that nothing is written when one of them is refused. */
static PyObject *checked_values(PyObject *values) {
  PyObject *source;
  /* Whatever has an items attribute is treated as a mapping; anything else must be iterable. Both
     ways end in a new list, so a generator is used up just once and pairs added to the caller's
     mapping later have no effect. */
  if (PyDict_Check(values) || PyObject_HasAttr(values, name_items)) {
    PyObject *items = PyObject_CallMethodObjArgs(values, name_items, NULL);
    if (items == NULL) return NULL;
    source = PySequence_List(items);
    Py_DECREF(items);
  } else {
    source = PySequence_List(values);
  }
  if (source == NULL) return NULL;
  Py_ssize_t count = PyList_Size(source);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject *pair = PyList_GetItem(source, i);
    if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) {
      /* A pair may be another sequence of two, such as the list [10, b"x"]; it is turned into a
         tuple and put back, so write_values() can rely on tuples. */
      PyObject *as_tuple = PySequence_Check(pair) ? PySequence_Tuple(pair) : NULL;
      if (as_tuple == NULL || PyTuple_Size(as_tuple) != 2) {
        Py_XDECREF(as_tuple);
        Py_DECREF(source);
        /* The conversion may have left an exception of its own, which gives way to one text for
           every malformed pair. */
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "values must be a mapping or (attribute id, value) pairs");
        return NULL;
      }
      PyList_SetItem(source, i, as_tuple); /* takes as_tuple, releases pair */
      pair = as_tuple;
    }
    uint32_t attribute;
    xferdb_buffer view;
    /* The id is tested first, and the view is taken only if it passes, so there is none to release
       when this condition fails. */
    if (written_key(PyTuple_GetItem(pair, 0), &attribute) < 0 ||
        value_view(PyTuple_GetItem(pair, 1), &view) < 0) {
      Py_DECREF(source);
      return NULL;
    }
    /* The view served as a test and is let go; write_value() takes a new one when the value is
       written. */
    PyBuffer_Release(&view);
  }
  return source;
}

/* Writes the checked pairs through the context. */
static int write_values(odb_object_ctx *context, PyObject *pairs) {
  Py_ssize_t count = PyList_Size(pairs);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject *pair = PyList_GetItem(pairs, i);
    uint32_t attribute;
    if (written_key(PyTuple_GetItem(pair, 0), &attribute) < 0) return -1;
    /* Writing stops at the first failure. Pairs before it have already been handed to the library,
       and nothing here takes them back. */
    if (write_value(context, attribute, PyTuple_GetItem(pair, 1)) < 0) return -1;
  }
  return 0;
}

/* The attribute walk of an object, with a context of its own so that a walk
 * never starts in the middle of another. Calls visit(attribute, size, arg)
 * for each; an object that is gone has nothing to list. */
typedef int (*attribute_visitor)(odb_object_ctx *walker, uint32_t attribute, uint32_t size,
                                 void *arg);

static int walk_attributes(NativeObject *obj, attribute_visitor visit, void *arg) {
  /* An object that is closed raises here, before a new context is opened on it. */
  if (object_context(obj) == NULL) return -1;
  odb_object_ctx *walker = NULL;
  uint32_t code = ODB_obj_create_ctx(obj->database->handle, obj->type, obj->id, 0, &walker);
  /* The Python object can still be open after its record was removed. The walk then succeeds
     without a visit, so len() gives 0 and keys() is empty. */
  if (code == ODB_E_OBJECT_NOT_FOUND) return 0;
  if (code != ODB_OK) {
    raise_code(code, "ODB_obj_create_ctx");
    return -1;
  }
  int result = 0;
  for (;;) {
    uint32_t attribute = 0, size = 0;
    code = ODB_obj_attribute_enum(walker, &attribute, &size);
    if (code == ODB_E_NO_MORE) break;
    if (code != ODB_OK) {
      raise_code(code, "ODB_obj_attribute_enum");
      result = -1;
      break;
    }
    /* A visitor that returns a negative number has set the exception; the walk ends and passes the
       failure on. */
    if (visit(walker, attribute, size, arg) < 0) {
      result = -1;
      break;
    }
  }
  /* The end, the library's errors and the visitor's failures all leave the loop through break, so
     the walker is closed in this one place. */
  ODB_obj_close_ctx(walker);
  return result;
}

/* -- Database --------------------------------------------------------------- */

static PyObject *database_init(PyObject *cls, PyObject *args) {
  unsigned long flags;
  PyObject *path_argument, *path;
  int read_only;
  /* Two forms of the path come in: path_argument goes to the library, and path is kept for the
     attribute that users read. */
  if (!PyArg_ParseTuple(args, "kOOp:_init", &flags, &path_argument, &path, &read_only)) return NULL;
  /* The instance is allocated from cls and then written as a NativeDatabase, so cls must derive
     from the base type that has this layout. */
  if (!PyType_Check(cls) || !PyType_IsSubtype((PyTypeObject *)cls, database_base)) {
    PyErr_SetString(PyExc_TypeError, "_init needs a Database class");
    return NULL;
  }
  int32_t level = -1;
  odb_database *handle = NULL;
  uint32_t code;
  const char *function;
  if (PyBytes_Check(path_argument)) {
    const char *text = PyBytes_AsString(path_argument);
    function = "ODB_init";
    /* The interpreter lock is released while the file is opened, so other threads can run. The
       text stays valid because the argument tuple holds the bytes object. */
    Py_BEGIN_ALLOW_THREADS
    code = ODB_init((uint32_t)flags, text, &level, &handle, 0);
    Py_END_ALLOW_THREADS
  } else if (PyUnicode_Check(path_argument)) {
    /* UTF-16, unpaired surrogates kept: the library refuses them itself. */
    PyObject *encoded = PyUnicode_AsEncodedString(path_argument, "utf-16-le", "surrogatepass");
    if (encoded == NULL) return NULL;
    Py_ssize_t length = PyBytes_Size(encoded);
    /* The encoded bytes are copied so that a terminator of the library's character type can follow
       them. With two-byte units "ab" takes 4 bytes, 6 are allocated, and the unit at index 2
       becomes 0. The utf-16-le codec writes no byte order mark. */
    odb_wchar *text = PyMem_Malloc((size_t)length + sizeof(odb_wchar));
    if (text == NULL) {
      Py_DECREF(encoded);
      return PyErr_NoMemory();
    }
    memcpy(text, PyBytes_AsString(encoded), (size_t)length);
    text[length / (Py_ssize_t)sizeof(odb_wchar)] = 0;
    Py_DECREF(encoded);
    function = "ODB_init_w";
    Py_BEGIN_ALLOW_THREADS
    code = ODB_init_w((uint32_t)flags, text, &level, &handle, 0);
    Py_END_ALLOW_THREADS
    PyMem_Free(text);
  } else {
    PyErr_SetString(PyExc_TypeError, "the path argument must be bytes or str");
    return NULL;
  }
  if (code != ODB_OK) return raise_code(code, function);
  allocfunc alloc = (allocfunc)PyType_GetSlot((PyTypeObject *)cls, Py_tp_alloc);
  NativeDatabase *db = (NativeDatabase *)alloc((PyTypeObject *)cls, 0);
  if (db == NULL) {
    /* Without an instance nobody would own the handle, so it is closed at once. */
    ODB_close(handle);
    return NULL;
  }
  db->handle = handle;
  Py_INCREF(path);
  db->path = path;
  db->read_only = read_only;
  db->objects = NULL;
  return (PyObject *)db;
}

static PyObject *database_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  (void)type;
  (void)args;
  (void)kwargs;
  /* Instances are made by _init() through tp_alloc, which does not come through here, so a
     database object exists only after its file was opened. */
  PyErr_SetString(PyExc_TypeError, "use Database.create() or Database.open()");
  return NULL;
}

static void database_dealloc(PyObject *self) {
  NativeDatabase *db = (NativeDatabase *)self;
  if (db->handle != NULL) {
    /* The contexts are closed before the handle they belong to. The result of ODB_close is dropped
       here, as a deallocator has no way to raise; a caller who needs it uses close(). */
    close_objects(db);
    odb_database *handle = db->handle;
    db->handle = NULL;
    ODB_close(handle);
  }
  Py_CLEAR(db->path);
  free_instance(self);
}

static PyObject *database_close(PyObject *self, PyObject *unused) {
  (void)unused;
  NativeDatabase *db = (NativeDatabase *)self;
  if (db->handle == NULL) Py_RETURN_NONE;
  close_objects(db);
  odb_database *handle = db->handle;
  /* The handle is cleared before the interpreter lock is released, so another thread that uses the
     database during the close finds it closed. It also stays closed when ODB_close reports an
     error. */
  db->handle = NULL;
  uint32_t code;
  Py_BEGIN_ALLOW_THREADS
  code = ODB_close(handle);
  Py_END_ALLOW_THREADS
  if (code != ODB_OK) return raise_code(code, "ODB_close");
  Py_RETURN_NONE;
}

static PyObject *database_destroy(PyObject *self, PyObject *unused) {
  (void)unused;
  NativeDatabase *db = (NativeDatabase *)self;
  /* Unlike close(), a second call is an error: it raises ValueError because there is no file left
     to act on. */
  if (check_database(db) < 0) return NULL;
  /* The order is that of close(): first the objects' contexts, then the handle cleared, then the
     library call without the lock. The code that is raised is that of ODB_destroy, and the result
     of the close that follows it is not used. */
  close_objects(db);
  odb_database *handle = db->handle;
  db->handle = NULL;
  uint32_t code;
  Py_BEGIN_ALLOW_THREADS
  code = ODB_destroy(handle);
  /* A destroyed handle stays allocated until it is closed. */
  ODB_close(handle);
  Py_END_ALLOW_THREADS
  if (code != ODB_OK) return raise_code(code, "ODB_destroy");
  Py_RETURN_NONE;
}

static PyObject *database_enter(PyObject *self, PyObject *unused) {
  (void)unused;
  if (check_database((NativeDatabase *)self) < 0) return NULL;
  Py_INCREF(self);
  return self;
}

static PyObject *database_exit(PyObject *self, PyObject *args) {
  PyObject *exc_type = Py_None;
  /* Called without arguments, it behaves as for a block that ended normally. */
  if (PyTuple_Size(args) > 0) exc_type = PyTuple_GetItem(args, 0);
  PyObject *result = database_close(self, NULL);
  if (result == NULL) {
    /* The exception that left the block is the one to see. */
    if (exc_type == Py_None) return NULL;
    PyErr_Clear();
  } else {
    Py_DECREF(result);
  }
  /* False tells Python not to swallow the exception of the block, if there was one. */
  Py_RETURN_FALSE;
}

static PyObject *database_get_path(PyObject *self, void *unused) {
  (void)unused;
  PyObject *path = ((NativeDatabase *)self)->path;
  Py_INCREF(path);
  return path;
}

static PyObject *database_get_read_only(PyObject *self, void *unused) {
  (void)unused;
  return PyBool_FromLong(((NativeDatabase *)self)->read_only);
}

static PyObject *database_get_closed(PyObject *self, void *unused) {
  (void)unused;
  return PyBool_FromLong(((NativeDatabase *)self)->handle == NULL);
}

/* Two u32 arguments: (type, id). */
static int type_and_id(PyObject *args, const char *name, uint32_t *type, uint32_t *id) {
  if (PyTuple_Size(args) != 2) {
    PyErr_Format(PyExc_TypeError, "%s() takes 2 arguments (object_type, object_id)", name);
    return -1;
  }
  if (to_u32(PyTuple_GetItem(args, 0), "object type", type) < 0) return -1;
  return to_u32(PyTuple_GetItem(args, 1), "object id", id);
}

static PyObject *database_new_object(PyObject *self, PyObject *arg) {
  NativeDatabase *db = (NativeDatabase *)self;
  uint32_t type, id = 0;
  /* The argument is checked before the database, so a wrong type gives TypeError even on a closed
     database. */
  if (to_u32(arg, "object type", &type) < 0 || check_database(db) < 0) return NULL;
  odb_object_ctx *context = NULL;
  uint32_t code = ODB_obj_new(db->handle, type, &id, &context);
  if (code != ODB_OK) return raise_code(code, "ODB_obj_new");
  /* From here on the context is wrap_context()'s to keep or close. */
  return wrap_context(db, context, type, id);
}

static PyObject *database_import_object(PyObject *self, PyObject *args) {
  NativeDatabase *db = (NativeDatabase *)self;
  uint32_t type, id;
  if (type_and_id(args, "import_object", &type, &id) < 0 || check_database(db) < 0) return NULL;
  odb_object_ctx *context = NULL;
  uint32_t code = ODB_obj_import(db->handle, type, id, &context);
  if (code != ODB_OK) return raise_code(code, "ODB_obj_import");
  return wrap_context(db, context, type, id);
}

static PyObject *database_get_object(PyObject *self, PyObject *args) {
  NativeDatabase *db = (NativeDatabase *)self;
  uint32_t type, id;
  if (type_and_id(args, "get_object", &type, &id) < 0 || check_database(db) < 0) return NULL;
  odb_object_ctx *context = NULL;
  uint32_t code = ODB_obj_create_ctx(db->handle, type, id, 0, &context);
  if (code == ODB_E_OBJECT_NOT_FOUND) return raise_no_object(type, id);
  if (code != ODB_OK) return raise_code(code, "ODB_obj_create_ctx");
  return wrap_context(db, context, type, id);
}

/* Opens a context on (type, id) for one call; NULL with an exception, or
 * with *missing set (no exception) when the object does not exist. */
static odb_object_ctx *open_for_call(NativeDatabase *db, PyObject *type_arg, PyObject *id_arg,
                                     int *missing, uint32_t *type_out, uint32_t *id_out) {
  uint32_t type = 0, id = 0;
  *missing = 0;
  /* There are three outcomes: a context, NULL with missing set, and NULL with an exception.
     Callers test missing first. The type and id are written before the library is called, so they
     are valid when missing is set and can go into the error. */
  if (to_u32(type_arg, "object type", &type) < 0 || to_u32(id_arg, "object id", &id) < 0 ||
      check_database(db) < 0)
    return NULL;
  odb_object_ctx *context = NULL;
  *type_out = type;
  *id_out = id;
  uint32_t code = ODB_obj_create_ctx(db->handle, type, id, 0, &context);
  if (code == ODB_E_OBJECT_NOT_FOUND) {
    *missing = 1;
    return NULL;
  }
  if (code != ODB_OK) raise_code(code, "ODB_obj_create_ctx");
  return context;
}

static PyObject *database_has_object(PyObject *self, PyObject *args) {
  if (PyTuple_Size(args) != 2) {
    PyErr_SetString(PyExc_TypeError, "has_object() takes 2 arguments (object_type, object_id)");
    return NULL;
  }
  int missing;
  uint32_t type, id;
  odb_object_ctx *context = open_for_call((NativeDatabase *)self, PyTuple_GetItem(args, 0),
                                          PyTuple_GetItem(args, 1), &missing, &type, &id);
  /* Absence is tested before NULL, since both come with a null context but absence has no
     exception set. */
  if (missing) Py_RETURN_FALSE;
  if (context == NULL) return NULL;
  ODB_obj_close_ctx(context);
  Py_RETURN_TRUE;
}

static PyObject *database_remove_object(PyObject *self, PyObject *args) {
  uint32_t type, id;
  NativeDatabase *db = (NativeDatabase *)self;
  if (type_and_id(args, "remove_object", &type, &id) < 0 || check_database(db) < 0) return NULL;
  odb_object_ctx *context = NULL;
  uint32_t code = ODB_obj_create_ctx(db->handle, type, id, 0, &context);
  if (code == ODB_E_OBJECT_NOT_FOUND) return raise_no_object(type, id);
  if (code != ODB_OK) return raise_code(code, "ODB_obj_create_ctx");
  code = ODB_obj_remove(context);
  /* The context is closed before the removal's code is examined, so a failed removal does not
     leave it open. */
  ODB_obj_close_ctx(context);
  if (code != ODB_OK) return raise_code(code, "ODB_obj_remove");
  Py_RETURN_NONE;
}

static PyObject *database_read(PyObject *self, PyObject *args) {
  if (PyTuple_Size(args) != 3) {
    PyErr_SetString(PyExc_TypeError, "read() takes 3 arguments (object_type, object_id, attribute)");
    return NULL;
  }
  PyObject *key = PyTuple_GetItem(args, 2);
  uint32_t attribute;
  /* The attribute id is checked before the object is looked up, so an id that cannot be read is
     reported even when the object is missing too. */
  if (lookup_key(key, &attribute) < 0) return NULL;
  int missing;
  uint32_t type, id;
  odb_object_ctx *context = open_for_call((NativeDatabase *)self, PyTuple_GetItem(args, 0),
                                          PyTuple_GetItem(args, 1), &missing, &type, &id);
  if (missing) return raise_no_object(type, id);
  if (context == NULL) return NULL;
  PyObject *value = read_value(context, attribute, &missing);
  ODB_obj_close_ctx(context);
  /* read_value() returned NULL without an exception in this case. The exception set here goes with
     the NULL that is returned below. */
  if (missing) raise_no_attribute(key);
  return value;
}

static PyObject *database_write(PyObject *self, PyObject *args) {
  if (PyTuple_Size(args) != 4) {
    PyErr_SetString(PyExc_TypeError,
                    "write() takes 4 arguments (object_type, object_id, attribute, value)");
    return NULL;
  }
  uint32_t attribute;
  if (written_key(PyTuple_GetItem(args, 2), &attribute) < 0) return NULL;
  int missing;
  uint32_t type, id;
  odb_object_ctx *context = open_for_call((NativeDatabase *)self, PyTuple_GetItem(args, 0),
                                          PyTuple_GetItem(args, 1), &missing, &type, &id);
  if (missing) return raise_no_object(type, id);
  if (context == NULL) return NULL;
  /* The value is checked inside write_value(), after the object was opened, so a missing object is
     reported ahead of a value of the wrong type. */
  int result = write_value(context, attribute, PyTuple_GetItem(args, 3));
  ODB_obj_close_ctx(context);
  if (result < 0) return NULL;
  Py_RETURN_NONE;
}

static PyObject *database_insert(PyObject *self, PyObject *args, PyObject *kwargs) {
  static char *keywords[] = {"object_type", "values", "object_id", NULL};
  NativeDatabase *db = (NativeDatabase *)self;
  PyObject *type_arg, *values, *id_arg = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:insert", keywords, &type_arg, &values,
                                   &id_arg))
    return NULL;
  uint32_t type, id = 0;
  if (to_u32(type_arg, "object type", &type) < 0) return NULL;
  if (id_arg != Py_None && to_u32(id_arg, "object id", &id) < 0) return NULL;
  if (check_database(db) < 0) return NULL;
  /* The pairs are checked before the object is created, so a refused id or value leaves the
     database as it was. */
  PyObject *pairs = checked_values(values);
  if (pairs == NULL) return NULL;
  odb_object_ctx *context = NULL;
  uint32_t code;
  if (id_arg == Py_None) {
    code = ODB_obj_new(db->handle, type, &id, &context);
  } else {
    code = ODB_obj_import(db->handle, type, id, &context);
  }
  if (code != ODB_OK) {
    Py_DECREF(pairs);
    return raise_code(code, id_arg == Py_None ? "ODB_obj_new" : "ODB_obj_import");
  }
  int result = write_values(context, pairs);
  Py_DECREF(pairs);
  /* The context is closed whether or not the writes succeeded; insert() returns the id instead of
     an open object, so nothing enters the database's list. */
  ODB_obj_close_ctx(context);
  if (result < 0) return NULL;
  return PyLong_FromUnsignedLong(id);
}

static PyObject *database_objects(PyObject *self, PyObject *arg) {
  NativeDatabase *db = (NativeDatabase *)self;
  uint32_t type;
  if (to_u32(arg, "object type", &type) < 0 || check_database(db) < 0) return NULL;
  /* No library call is made yet: the enumeration starts at the first step. PyObject_New leaves the
     fields uninitialised, so each one is set here, the cursor to null as the library expects for a
     start. */
  ObjectWalk *walk = PyObject_New(ObjectWalk, walk_type);
  if (walk == NULL) return NULL;
  Py_INCREF(db);
  walk->database = db;
  walk->cursor = NULL;
  walk->type = type;
  walk->done = 0;
  return (PyObject *)walk;
}

/* _init is a class method because no instance exists before a file is open. insert takes keywords
   and so has a third parameter; its cast goes through a neutral function type to the one the table
   holds. */
static PyMethodDef database_methods[] = {
    {"_init", (PyCFunction)database_init, METH_VARARGS | METH_CLASS,
     "_init(flags, path_argument, path, read_only): opens a database (see create and open)."},
    {"close", database_close, METH_NOARGS,
     "Closes the open objects and the file. Raises WriteError (ODB_E_WRITE) when buffered writes\n"
     "could not reach the file; the database is closed all the same. Closing a closed database\n"
     "does nothing."},
    {"destroy", database_destroy, METH_NOARGS,
     "Closes the database and deletes its file. The database is closed afterwards even when the\n"
     "deletion fails (XferdbError)."},
    {"__enter__", database_enter, METH_NOARGS, NULL},
    {"__exit__", database_exit, METH_VARARGS, NULL},
    {"new_object", database_new_object, METH_O,
     "new_object(object_type): creates an object of the type with an id the library chooses (one\n"
     "more than the greatest id of the type) and returns it open."},
    {"import_object", database_import_object, METH_VARARGS,
     "import_object(object_type, object_id): creates an object with the given type and id and\n"
     "returns it open. Raises ObjectExistsError when it exists."},
    {"get_object", database_get_object, METH_VARARGS,
     "get_object(object_type, object_id): opens an existing object, as db[object_type, object_id]\n"
     "does. Raises ObjectNotFoundError (a KeyError) when there is none. Object id 0 stands for\n"
     "every object of the type: reads and the walk reach all of them."},
    {"has_object", database_has_object, METH_VARARGS,
     "has_object(object_type, object_id): whether the object exists."},
    {"remove_object", database_remove_object, METH_VARARGS,
     "remove_object(object_type, object_id): deletes an object with all its attributes (object\n"
     "id 0: every object of the type). Raises ObjectNotFoundError (a KeyError) when there is none."},
    {"read", database_read, METH_VARARGS,
     "read(object_type, object_id, attribute): one attribute's value, in one call: db[object_type,\n"
     "object_id][attribute] without an object to close. ObjectNotFoundError or\n"
     "AttributeNotFoundError (both KeyErrors) when absent."},
    {"write", database_write, METH_VARARGS,
     "write(object_type, object_id, attribute, value): writes one attribute of an existing\n"
     "object, in one call."},
    {"insert", (PyCFunction)(void (*)(void))database_insert, METH_VARARGS | METH_KEYWORDS,
     "insert(object_type, values, object_id=None): creates an object with its attributes in one\n"
     "call and returns its id: with object_id None the library chooses it (as new_object), else\n"
     "it is object_id (as import_object). values: a mapping of attribute id to value, or\n"
     "(attribute id, value) pairs, all checked before anything is written. No object is left\n"
     "open."},
    {"objects", database_objects, METH_O,
     "objects(object_type): iterates over the ids of the objects of a type in the library's walk\n"
     "order (see xferdb.Database)."},
    {NULL, NULL, 0, NULL},
};

/* The open objects (for the tests: no walk leaves a context open). */
static PyObject *database_get_contexts(PyObject *self, void *unused) {
  (void)unused;
  PyObject *list = PyList_New(0);
  if (list == NULL) return NULL;
  /* The list is walked from its head, so the newest object comes first. Appending gives the Python
     list references of its own, which the linked list does not have. */
  for (NativeObject *obj = ((NativeDatabase *)self)->objects; obj != NULL; obj = obj->next) {
    if (PyList_Append(list, (PyObject *)obj) < 0) {
      Py_DECREF(list);
      return NULL;
    }
  }
  return list;
}

static PyGetSetDef database_getset[] = {
    {"_contexts", database_get_contexts, NULL, NULL, NULL},
    {"path", database_get_path, NULL,
     "The database file's full path (str, or bytes if given as bytes).", NULL},
    {"read_only", database_get_read_only, NULL, "Whether the database was opened for reading only.",
     NULL},
    {"closed", database_get_closed, NULL, "Whether the database has been closed or destroyed.",
     NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyType_Slot database_slots[] = {
    {Py_tp_new, database_new},
    {Py_tp_dealloc, database_dealloc},
    {Py_tp_methods, database_methods},
    {Py_tp_getset, database_getset},
    {0, NULL},
};

/* The base-type flag lets the package derive its Database from this type. The two iterator types
   are made without it and cannot be subclassed. */
static PyType_Spec database_spec = {
    "xferdb._native.DatabaseBase",
    sizeof(NativeDatabase),
    0,
    TYPE_FLAGS | Py_TPFLAGS_BASETYPE,
    database_slots,
};

/* -- The walk over the objects of a type ------------------------------------ */

static void walk_dealloc(PyObject *self) {
  ObjectWalk *walk = (ObjectWalk *)self;
  /* The walk gives back its reference, which may be the last one and so close the database. */
  Py_CLEAR(walk->database);
  free_instance(self);
}

static PyObject *walk_next(PyObject *self) {
  ObjectWalk *walk = (ObjectWalk *)self;
  /* NULL without an exception is how an iterator says that it has ended. Because done is tested
     before the database, a finished walk goes on ending quietly after the database was closed,
     while an unfinished one raises ValueError. */
  if (walk->done) return NULL;
  if (check_database(walk->database) < 0) return NULL;
  uint32_t id = 0;
  uint32_t code = ODB_obj_enum(walk->database->handle, &walk->cursor, walk->type, &id);
  if (code == ODB_E_NO_MORE) {
    walk->done = 1;
    return NULL;
  }
  if (code != ODB_OK) {
    /* An error ends the walk as well: the next step stops instead of calling the library again
       with the same cursor. */
    walk->done = 1;
    return raise_code(code, "ODB_obj_enum");
  }
  return PyLong_FromUnsignedLong(id);
}

/* An iterator returns itself from iter(). The attribute iterator uses this function too, as it
   does not depend on the type of self. */
static PyObject *walk_iter(PyObject *self) {
  Py_INCREF(self);
  return self;
}

static PyType_Slot walk_slots[] = {
    {Py_tp_dealloc, walk_dealloc},
    {Py_tp_iter, walk_iter},
    {Py_tp_iternext, walk_next},
    {0, NULL},
};

static PyType_Spec walk_spec = {
    "xferdb._native.ObjectWalk",
    sizeof(ObjectWalk),
    0,
    TYPE_FLAGS,
    walk_slots,
};

/* -- Object ----------------------------------------------------------------- */

static PyObject *object_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  (void)type;
  (void)args;
  (void)kwargs;
  PyErr_SetString(PyExc_TypeError,
                  "objects come from Database.new_object(), import_object() and get_object()");
  return NULL;
}

static void object_dealloc(PyObject *self) {
  NativeObject *obj = (NativeObject *)self;
  if (obj->database != NULL) {
    /* A context is closed only while its database is open, since closing the database has already
       closed the contexts in its list. */
    if (obj->context != NULL && obj->database->handle != NULL) {
      unlink_object(obj);
      ODB_obj_close_ctx(obj->context);
    }
    obj->context = NULL;
    /* This comes last because it may drop the final reference to the database, whose deallocator
       closes the file. By then the object has left the list and its context is closed. */
    Py_CLEAR(obj->database);
  }
  free_instance(self);
}

static PyObject *object_close(PyObject *self, PyObject *unused) {
  (void)unused;
  NativeObject *obj = (NativeObject *)self;
  odb_object_ctx *context = obj->context;
  if (context == NULL) Py_RETURN_NONE;
  /* Cleared before the library call, so the object counts as closed even when the call reports an
     error, and a later close() does nothing. */
  obj->context = NULL;
  if (obj->database->handle == NULL) Py_RETURN_NONE;
  unlink_object(obj);
  uint32_t code = ODB_obj_close_ctx(context);
  if (code != ODB_OK) return raise_code(code, "ODB_obj_close_ctx");
  Py_RETURN_NONE;
}

static PyObject *object_enter(PyObject *self, PyObject *unused) {
  (void)unused;
  if (object_context((NativeObject *)self) == NULL) return NULL;
  Py_INCREF(self);
  return self;
}

static PyObject *object_exit(PyObject *self, PyObject *args) {
  (void)args;
  PyObject *result = object_close(self, NULL);
  /* A failed close is raised here whether or not the block ended with an exception; the arguments
     of __exit__ are not looked at. */
  if (result == NULL) return NULL;
  Py_DECREF(result);
  Py_RETURN_FALSE;
}

static PyObject *object_get_database(PyObject *self, void *unused) {
  (void)unused;
  PyObject *db = (PyObject *)((NativeObject *)self)->database;
  Py_INCREF(db);
  return db;
}

static PyObject *object_get_type(PyObject *self, void *unused) {
  (void)unused;
  return PyLong_FromUnsignedLong(((NativeObject *)self)->type);
}

static PyObject *object_get_id(PyObject *self, void *unused) {
  (void)unused;
  return PyLong_FromUnsignedLong(((NativeObject *)self)->id);
}

static PyObject *object_get_closed(PyObject *self, void *unused) {
  (void)unused;
  NativeObject *obj = (NativeObject *)self;
  /* The object also counts as closed once its database is, which is the same rule that
     object_context() applies. */
  return PyBool_FromLong(obj->context == NULL || obj->database->handle == NULL);
}

static PyObject *object_remove(PyObject *self, PyObject *unused) {
  (void)unused;
  odb_object_ctx *context = object_context((NativeObject *)self);
  if (context == NULL) return NULL;
  uint32_t code = ODB_obj_remove(context);
  if (code != ODB_OK) return raise_code(code, "ODB_obj_remove");
  Py_RETURN_NONE;
}

static PyObject *object_size(PyObject *self, PyObject *key) {
  odb_object_ctx *context = object_context((NativeObject *)self);
  uint32_t attribute;
  if (context == NULL || lookup_key(key, &attribute) < 0) return NULL;
  uint32_t size = 0;
  /* A null buffer asks for the size alone, so a large value is not read. */
  uint32_t code = ODB_obj_get_attribute(context, attribute, 0, NULL, &size);
  if (code == ODB_E_ATTRIBUTE_NOT_FOUND) {
    raise_no_attribute(key);
    return NULL;
  }
  if (code != ODB_OK) return raise_code(code, "ODB_obj_get_attribute");
  return PyLong_FromUnsignedLong(size);
}

static PyObject *object_subscript(PyObject *self, PyObject *key) {
  odb_object_ctx *context = object_context((NativeObject *)self);
  uint32_t attribute;
  if (context == NULL || lookup_key(key, &attribute) < 0) return NULL;
  int missing;
  PyObject *value = read_value(context, attribute, &missing);
  /* The exception is set here with the caller's own key object; value is NULL in that case, as the
     protocol needs. */
  if (missing) raise_no_attribute(key);
  return value;
}

static PyObject *object_get(PyObject *self, PyObject *args) {
  PyObject *key, *fallback = Py_None;
  if (!PyArg_UnpackTuple(args, "get", 1, 2, &key, &fallback)) return NULL;
  odb_object_ctx *context = object_context((NativeObject *)self);
  if (context == NULL) return NULL;
  uint32_t attribute;
  PyObject *value = NULL;
  int missing = 1;
  /* Ids that can be stored are read directly. Others go through lookup_key() to sort the errors:
     get(0, b"x") meets a KeyError, which is cleared, and returns b"x", while get("a") raises
     TypeError and get(-1) ValueError. */
  if (is_attribute_key(key, &attribute)) {
    value = read_value(context, attribute, &missing);
  } else if (lookup_key(key, &attribute) < 0 && !PyErr_ExceptionMatches(PyExc_KeyError)) {
    return NULL;  /* the TypeError or ValueError of a key that is no id */
  } else {
    PyErr_Clear();
  }
  /* A failed read is not an absent attribute: missing is then 0 and value is NULL, so the
     exception passes through and the default is not returned. */
  if (missing) {
    Py_INCREF(fallback);
    return fallback;
  }
  return value;
}

static PyObject *object_readinto(PyObject *self, PyObject *args) {
  PyObject *key, *target;
  if (!PyArg_UnpackTuple(args, "readinto", 2, 2, &key, &target)) return NULL;
  odb_object_ctx *context = object_context((NativeObject *)self);
  uint32_t attribute;
  if (context == NULL || lookup_key(key, &attribute) < 0) return NULL;
  xferdb_buffer view;
  if (PyObject_GetBuffer(target, &view, XFERDB_BUF_WRITABLE) < 0) {
    PyErr_Clear();
    set_type_error("readinto() needs a %s buffer, not %U", "writable bytes-like", target);
    return NULL;
  }
  /* The library takes a 32-bit capacity, so a larger buffer is offered as 0xFFFFFFFF bytes; a
     plain cast could turn 4 GiB into 0. */
  uint32_t size = view.len > 0xFFFFFFFF ? 0xFFFFFFFFu : (uint32_t)view.len;
  /* The library reads nothing but the size through a null buffer. */
  char none;
  /* A target of length 0 still gets a pointer that is not null, with a capacity of 0. Afterwards
     size holds the value's full size, which may exceed the length of the buffer. */
  uint32_t code = ODB_obj_get_attribute(context, attribute, 0, size > 0 ? view.buf : &none, &size);
  PyBuffer_Release(&view);
  if (code == ODB_E_ATTRIBUTE_NOT_FOUND) {
    raise_no_attribute(key);
    return NULL;
  }
  if (code != ODB_OK) return raise_code(code, "ODB_obj_get_attribute");
  return PyLong_FromUnsignedLong(size);
}

static int object_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
  odb_object_ctx *context = object_context((NativeObject *)self);
  if (context == NULL) return -1;
  uint32_t attribute;
  /* Python calls this one slot for both statements: a null value means del obj[key], another value
     means an assignment. */
  if (value == NULL) {
    if (lookup_key(key, &attribute) < 0) return -1;
    uint32_t size = 0;
    /* The attribute is looked up before it is deleted, so that deleting an absent one raises the
       KeyError that Python users expect of a mapping. */
    uint32_t code = ODB_obj_get_attribute(context, attribute, 0, NULL, &size);
    if (code == ODB_E_ATTRIBUTE_NOT_FOUND) {
      raise_no_attribute(key);
      return -1;
    }
    if (code == ODB_OK) code = ODB_obj_set_attribute(context, attribute, 0, NULL, 0);
    if (code != ODB_OK) {
      /* The code may come from either call, so the function named in the error is chosen by the
         code. */
      raise_code(code, code == ODB_E_ATTRIBUTE_NOT_FOUND ? "ODB_obj_get_attribute"
                                                         : "ODB_obj_set_attribute");
      return -1;
    }
    return 0;
  }
  if (written_key(key, &attribute) < 0) return -1;
  return write_value(context, attribute, value);
}

static int object_contains(PyObject *self, PyObject *key) {
  odb_object_ctx *context = object_context((NativeObject *)self);
  if (context == NULL) return -1;
  uint32_t attribute;
  /* A key that cannot be an attribute id is simply not contained: "a" in obj is False and raises
     nothing, while obj["a"] raises TypeError. */
  if (!is_attribute_key(key, &attribute)) return 0;
  uint32_t size = 0;
  uint32_t code = ODB_obj_get_attribute(context, attribute, 0, NULL, &size);
  if (code == ODB_E_ATTRIBUTE_NOT_FOUND) return 0;
  if (code != ODB_OK) {
    raise_code(code, "ODB_obj_get_attribute");
    return -1;
  }
  return 1;
}

/* The walk's visitors. */

static int count_visitor(odb_object_ctx *walker, uint32_t attribute, uint32_t size, void *arg) {
  (void)walker;
  (void)attribute;
  (void)size;
  /* arg points to the Py_ssize_t that object_length() set to 0. */
  ++*(Py_ssize_t *)arg;
  return 0;
}

static int sizes_visitor(odb_object_ctx *walker, uint32_t attribute, uint32_t size, void *arg) {
  (void)walker;
  PyObject *pair = Py_BuildValue("(kk)", (unsigned long)attribute, (unsigned long)size);
  if (pair == NULL) return -1;
  /* The list takes its own reference, so the pair is released here whether or not the append
     succeeded. */
  int result = PyList_Append((PyObject *)arg, pair);
  Py_DECREF(pair);
  return result;
}

static int ids_visitor(odb_object_ctx *walker, uint32_t attribute, uint32_t size, void *arg) {
  (void)walker;
  (void)size;
  /* Each record's id is appended, repeats included, in contrast to the dict that
     snapshot_visitor() fills. */
  PyObject *id = PyLong_FromUnsignedLong(attribute);
  if (id == NULL) return -1;
  int result = PyList_Append((PyObject *)arg, id);
  Py_DECREF(id);
  return result;
}

/* A dict of attribute id to value (values: 1) or to None (values: 0); the
 * first record of an id wins, as a lookup finds it first. */
typedef struct {
  /* dict is borrowed by the visitor; object_snapshot() makes it and either returns or releases it. */
  PyObject *dict;
  int values;
} snapshot;

static int snapshot_visitor(odb_object_ctx *walker, uint32_t attribute, uint32_t size, void *arg) {
  snapshot *into = arg;
  PyObject *key = PyLong_FromUnsignedLong(attribute);
  if (key == NULL) return -1;
  /* The answer is 1 for an id already taken, 0 for a new one and -1 for an error. Skipping a known
     id before its value is read saves the read and keeps the first record. */
  int present = PyDict_Contains(into->dict, key);
  if (present != 0) {
    Py_DECREF(key);
    return present < 0 ? -1 : 0;
  }
  PyObject *value;
  if (into->values) {
    /* The walker stands on the object's records, so it reads the same. */
    value = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)size);
    /* An empty value is complete as allocated and needs no read. */
    if (value != NULL && size > 0) {
      uint32_t got = size;
      uint32_t code = ODB_obj_get_attribute(walker, attribute, 0, PyBytes_AsString(value), &got);
      /* The walk gave the size the bytes object was made for, so another size at the read is
         treated as an error, as in read_value(). */
      if (code == ODB_OK && got != size) code = ODB_E_READ;
      if (code != ODB_OK) {
        /* This sets value to NULL, so a failed read and a failed allocation meet in the one test
           below. */
        Py_CLEAR(value);
        raise_code(code, "ODB_obj_get_attribute");
      }
    }
  } else {
    value = Py_None;
    Py_INCREF(value);
  }
  if (value == NULL) {
    Py_DECREF(key);
    return -1;
  }
  /* The dict takes references of its own, so both local ones are released after success and
     failure alike. */
  int result = PyDict_SetItem(into->dict, key, value);
  Py_DECREF(key);
  Py_DECREF(value);
  return result;
}

static PyObject *object_snapshot(PyObject *self, int values) {
  snapshot into = {PyDict_New(), values};
  if (into.dict == NULL) return NULL;
  if (walk_attributes((NativeObject *)self, snapshot_visitor, &into) < 0) {
    /* A walk that fails part of the way yields no dict at all, so callers do not see an incomplete
       snapshot. */
    Py_DECREF(into.dict);
    return NULL;
  }
  return into.dict;
}

static PyObject *snapshot_view(PyObject *self, int values, PyObject *view) {
  PyObject *dict = object_snapshot(self, values);
  if (dict == NULL) return NULL;
  /* The view keeps the dict alive, so the local reference can go. Later writes to the object do
     not show in the view. */
  PyObject *result = PyObject_CallMethodObjArgs(dict, view, NULL);
  Py_DECREF(dict);
  return result;
}

static PyObject *object_keys(PyObject *self, PyObject *unused) {
  (void)unused;
  /* With values 0 the walk stores None for each id, so keys() reads no attribute values. */
  return snapshot_view(self, 0, name_keys);
}

static PyObject *object_values(PyObject *self, PyObject *unused) {
  (void)unused;
  return snapshot_view(self, 1, name_values);
}

static PyObject *object_items(PyObject *self, PyObject *unused) {
  (void)unused;
  return snapshot_view(self, 1, name_items);
}

static PyObject *object_to_dict(PyObject *self, PyObject *unused) {
  (void)unused;
  return object_snapshot(self, 1);
}

static PyObject *object_sizes(PyObject *self, PyObject *unused) {
  (void)unused;
  PyObject *list = PyList_New(0);
  if (list == NULL) return NULL;
  if (walk_attributes((NativeObject *)self, sizes_visitor, list) < 0) {
    Py_DECREF(list);
    return NULL;
  }
  /* The pairs were all collected before the iterator is returned, so the library's walk is over by
     then. The iterator keeps the list alive. */
  PyObject *iterator = PyObject_GetIter(list);
  Py_DECREF(list);
  return iterator;
}

/* iter(obj): the attribute ids in walk order (each record's, so through
 * object id 0 an id may come more than once), taken in one walk at the first
 * step. Each step checks that the object is still open. */
typedef struct {
  PyObject_HEAD
  NativeObject *object; /* owned reference */
  /* Null both before the first step and after the end; done tells the two apart. next is the index
     of the id to hand out. */
  PyObject *keys;       /* list, after the first step */
  Py_ssize_t next;
  int done;
} AttributeIter;

static PyObject *object_iter(PyObject *self) {
  AttributeIter *iter = PyObject_New(AttributeIter, attribute_iter_type);
  if (iter == NULL) return NULL;
  /* The reference keeps the object's memory valid but does not keep the object open, which is why
     attribute_iter_next() checks at each step. */
  Py_INCREF(self);
  iter->object = (NativeObject *)self;
  iter->keys = NULL;
  iter->next = 0;
  iter->done = 0;
  return (PyObject *)iter;
}

static void attribute_iter_dealloc(PyObject *self) {
  AttributeIter *iter = (AttributeIter *)self;
  Py_CLEAR(iter->keys);
  Py_CLEAR(iter->object);
  free_instance(self);
}

static PyObject *attribute_iter_next(PyObject *self) {
  AttributeIter *iter = (AttributeIter *)self;
  /* Tested ahead of the object, so a finished or closed iterator ends quietly even when the object
     has been closed since. */
  if (iter->done) return NULL;
  if (object_context(iter->object) == NULL) return NULL;
  if (iter->keys == NULL) {
    PyObject *ids = PyList_New(0);
    if (ids == NULL) return NULL;
    /* The list is stored only after the whole walk has succeeded. After a failure keys is still
       null, so another step would start the walk again. */
    if (walk_attributes(iter->object, ids_visitor, ids) < 0) {
      Py_DECREF(ids);
      return NULL;
    }
    iter->keys = ids;
  }
  if (iter->next >= PyList_Size(iter->keys)) {
    iter->done = 1;
    /* The list is no longer needed at the end and is freed at once, without waiting for the
       iterator to go. */
    Py_CLEAR(iter->keys);
    return NULL;
  }
  PyObject *key = PyList_GetItem(iter->keys, iter->next++);
  /* PyList_GetItem lends its reference, and an iterator must return one of its own. */
  Py_XINCREF(key);
  return key;
}

static PyObject *attribute_iter_close(PyObject *self, PyObject *unused) {
  (void)unused;
  AttributeIter *iter = (AttributeIter *)self;
  /* Setting done makes the next step end the iteration. It must go with the release of the list,
     as a null list alone would make the next step walk the object afresh. */
  iter->done = 1;
  Py_CLEAR(iter->keys);
  Py_RETURN_NONE;
}

static PyMethodDef attribute_iter_methods[] = {
    {"close", attribute_iter_close, METH_NOARGS, "Ends the walk."},
    {NULL, NULL, 0, NULL},
};

static PyType_Slot attribute_iter_slots[] = {
    {Py_tp_dealloc, attribute_iter_dealloc},
    {Py_tp_iter, walk_iter},
    {Py_tp_iternext, attribute_iter_next},
    {Py_tp_methods, attribute_iter_methods},
    {0, NULL},
};

static PyType_Spec attribute_iter_spec = {
    "xferdb._native.AttributeWalk",
    sizeof(AttributeIter),
    0,
    TYPE_FLAGS,
    attribute_iter_slots,
};

static Py_ssize_t object_length(PyObject *self) {
  /* The length comes from a full walk, so it costs more with more attributes. It counts records:
     through object id 0 it can exceed len(obj.keys()), where repeated ids are merged. */
  Py_ssize_t count = 0;
  if (walk_attributes((NativeObject *)self, count_visitor, &count) < 0) return -1;
  return count;
}

static PyMethodDef object_methods[] = {
    {"close", object_close, METH_NOARGS,
     "Releases the object. Closing a closed object does nothing."},
    {"__enter__", object_enter, METH_NOARGS, NULL},
    {"__exit__", object_exit, METH_VARARGS, NULL},
    {"remove", object_remove, METH_NOARGS,
     "Deletes the object and all its attributes. The object stays open (with nothing left to\n"
     "read) until it is closed."},
    {"size", object_size, METH_O,
     "size(key): the size in bytes of an attribute's value; AttributeNotFoundError (a KeyError)\n"
     "when absent."},
    {"get", object_get, METH_VARARGS,
     "get(key, default=None): the value of an attribute, or default when it is absent."},
    {"readinto", object_readinto, METH_VARARGS,
     "readinto(key, buffer): reads an attribute's value into a writable bytes-like buffer and\n"
     "returns the value's size: when that is more than len(buffer), only the first len(buffer)\n"
     "bytes were written. AttributeNotFoundError when absent."},
    {"keys", object_keys, METH_NOARGS,
     "The attribute ids, taken in one walk (a view of that snapshot)."},
    {"values", object_values, METH_NOARGS,
     "The values, read in one walk (a view of that snapshot)."},
    {"items", object_items, METH_NOARGS,
     "The (attribute id, value) pairs, read in one walk (a view of that snapshot)."},
    {"to_dict", object_to_dict, METH_NOARGS,
     "Every attribute with its value, read in one walk, as a dict in walk order (where an id\n"
     "comes more than once, through object id 0, the first one)."},
    {"sizes", object_sizes, METH_NOARGS,
     "Iterates over (attribute id, size) pairs in walk order."},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef object_getset[] = {
    {"database", object_get_database, NULL, "The database the object belongs to.", NULL},
    {"type", object_get_type, NULL, "The object's type.", NULL},
    {"id", object_get_id, NULL, "The object's id.", NULL},
    {"closed", object_get_closed, NULL, "Whether the object (or its database) has been closed.",
     NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyType_Slot object_slots[] = {
    {Py_tp_new, object_new},
    {Py_tp_dealloc, object_dealloc},
    {Py_tp_methods, object_methods},
    {Py_tp_getset, object_getset},
    {Py_tp_iter, object_iter},
    {Py_mp_subscript, object_subscript},
    {Py_mp_ass_subscript, object_ass_subscript},
    {Py_mp_length, object_length},
    {Py_sq_contains, object_contains},
    {0, NULL},
};

static PyType_Spec object_spec = {
    "xferdb._native.ObjectBase",
    sizeof(NativeObject),
    0,
    TYPE_FLAGS | Py_TPFLAGS_BASETYPE,
    object_slots,
};

/* -- The module ------------------------------------------------------------- */

static PyObject *module_setup(PyObject *module, PyObject *args) {
  (void)module;
  PyObject *cls, *factory;
  if (!PyArg_ParseTuple(args, "OO:_setup", &cls, &factory)) return NULL;
  /* wrap_context() allocates instances of this class and writes them as NativeObject, so it must
     derive from the base type with that layout. */
  if (!PyType_Check(cls) || !PyType_IsSubtype((PyTypeObject *)cls, object_base)) {
    PyErr_SetString(PyExc_TypeError, "_setup needs a subclass of ObjectBase");
    return NULL;
  }
  if (!PyCallable_Check(factory)) {
    PyErr_SetString(PyExc_TypeError, "_setup needs a callable error factory");
    return NULL;
  }
  PyTypeObject *old_class = object_class;
  PyObject *old_factory = error_factory;
  Py_INCREF(cls);
  object_class = (PyTypeObject *)cls;
  Py_INCREF(factory);
  error_factory = factory;
  /* The old values are released after the new ones are in place. Releasing an object can run
     Python code, which would otherwise find globals that point to freed memory. On the first call
     both are null, which Py_XDECREF accepts. */
  Py_XDECREF(old_class);
  Py_XDECREF(old_factory);
  Py_RETURN_NONE;
}

static PyObject *module_api_level(PyObject *module, PyObject *unused) {
  (void)module;
  (void)unused;
  int32_t level = -1;
  /* A query needs no file, so the path and the handle's address are null and there is nothing to
     close afterwards. */
  uint32_t code = ODB_init(ODB_INIT_QUERY, NULL, &level, NULL, 0);
  if (code != ODB_OK) return raise_code(code, "ODB_init");
  return PyLong_FromLong(level);
}

static PyObject *module_library_path(PyObject *module, PyObject *unused) {
  (void)module;
  (void)unused;
  Dl_info info;
  /* dladdr finds the loaded file that contains a given address; the address of a library function
     therefore leads to the library itself. */
  if (dladdr((void *)&ODB_init, &info) == 0 || info.dli_fname == NULL) {
    PyErr_SetString(PyExc_OSError, "the loaded xferdb library cannot be located");
    return NULL;
  }
  /* The name comes from the system as bytes, so it is decoded in the way Python decodes file
     names. */
  return PyUnicode_DecodeFSDefault(info.dli_fname);
}

static PyMethodDef module_methods[] = {
    {"library_path", module_library_path, METH_NOARGS,
     "The file of the xferdb library that the module is linked to, as loaded."},
    {"_setup", module_setup, METH_VARARGS,
     "_setup(object_class, error_factory): the class of the objects handed out, and the "
     "function (code, function name) -> exception."},
    {"api_level", module_api_level, METH_NOARGS,
     "The interface level the library reports (ODB_INIT_QUERY)."},
    {NULL, NULL, 0, NULL},
};

/* The size of -1 declares that the module keeps its state in global variables, as the statics
   above do, and has no state per module object. */
static struct PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT, "xferdb._native",
    "The native backend of the xferdb package (see xferdb/__init__.py).", -1, module_methods,
    NULL, NULL, NULL, NULL,
};

static int add_type(PyObject *module, PyType_Spec *shape, PyTypeObject **out) {
  PyObject *type = PyType_FromSpec(shape);
  if (type == NULL) return -1;
  /* The part after the last dot is the name in the module: "xferdb._native.ObjectWalk" is added as
     ObjectWalk. The name must contain a dot, or there would be no position to add 1 to. */
  const char *name = strrchr(shape->name, '.') + 1;
  /* Two references are needed, one for the module and one for the global variable.
     PyModule_AddObject takes over a reference only when it succeeds, so after a failure both are
     released here. */
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, type) < 0) {
    Py_DECREF(type);
    Py_DECREF(type);
    return -1;
  }
  *out = (PyTypeObject *)type;
  return 0;
}

PyMODINIT_FUNC PyInit__native(void) {
  /* The name strings are kept for the life of the process, so a second initialisation finds them
     and does not make them again. */
  if (name_items == NULL) {
    name_items = PyUnicode_InternFromString("items");
    name_keys = PyUnicode_InternFromString("keys");
    name_values = PyUnicode_InternFromString("values");
    name_tobytes = PyUnicode_InternFromString("tobytes");
    name_name = PyUnicode_InternFromString("__name__");
    if (name_items == NULL || name_keys == NULL || name_values == NULL || name_tobytes == NULL ||
        name_name == NULL)
      return NULL;
  }
  PyObject *module = PyModule_Create(&native_module);
  if (module == NULL) return NULL;
  /* The types are made in turn and the first failure stops the rest. They must be ready before the
     module is returned, since _setup() compares against object_base and the methods allocate from
     walk_type and attribute_iter_type. */
  if (add_type(module, &database_spec, &database_base) < 0 ||
      add_type(module, &object_spec, &object_base) < 0 ||
      add_type(module, &walk_spec, &walk_type) < 0 ||
      add_type(module, &attribute_iter_spec, &attribute_iter_type) < 0) {
    Py_DECREF(module);
    return NULL;
  }
  return module;
}
