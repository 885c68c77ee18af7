/* SPDX-License-Identifier: MIT */
/*
 * xferdb: an embedded object store kept in one binary file.
 *
 * A database holds objects. An object is named by two unsigned 32-bit
 * numbers, its type and its id, and carries any number of attributes; an
 * attribute is a run of bytes of any length (0 included) named by an unsigned
 * 32-bit attribute id. Every object and every attribute is one record of the
 * database file.
 *
 * Conventions
 * -----------
 * - Every function returns a 32-bit result code: ODB_OK (0) on success, or one
 *   of the ODB_E_ codes below. There are no message texts and no logging.
 * - Handles and contexts are opaque pointers to blocks that the library made.
 *   The caller owns a database handle from a successful ODB_init/ODB_init_w
 *   until ODB_close, and an object context from the call that returned it
 *   until ODB_obj_close_ctx. The handle does not know its contexts: close
 *   every context of a database before closing or destroying the database, and
 *   use no context of it afterwards.
 * - A function tests its handle or context first and its other arguments
 *   afterwards. Outputs are written only when the call succeeds, unless the
 *   function's documentation says otherwise. A failed call that made a handle
 *   or a context releases it again.
 * - Three pointer arguments mean something when they are null: the buffer of
 *   ODB_obj_get_attribute asks for the size alone, the data of
 *   ODB_obj_set_attribute deletes the attribute, and the id output of
 *   ODB_obj_enum resets the walk. Every other pointer argument is required; a
 *   null one is refused with ODB_E_BAD_PARAMETER.
 * - Nothing is rolled back in the file: what a call wrote before a later step
 *   failed stays written, as each function documents.
 * - Threads: the library starts no thread. It keeps one list of the open
 *   handles for the whole process, for the flush at exit (below), guarded by
 *   one lock that only ODB_init, ODB_init_w, ODB_close, ODB_destroy and that
 *   flush take, while they change or walk the list; no other call takes it. A
 *   database handle, its contexts and the enumeration cursors over it form one
 *   unit that one thread at a time may use. The flush at exit uses every
 *   handle still open, so a program stops its calls on a handle before it
 *   ends, as before closing it. Different handles share nothing else and may
 *   be used on different threads. One file has at most one handle that
 *   writes it at a time (see ODB_init): the lock that ensures it is taken
 *   and given back by ODB_init, ODB_close and ODB_destroy, so two threads
 *   that open one file for writing at once get one handle between them, and
 *   the other call fails. Read-only handles take no lock.
 * - Writes are buffered; they reach the file at the latest when the database is
 *   closed, or when the process ends normally without closing it: at exit(), a
 *   return from main, and on Windows at ExitProcess and at FreeLibrary of the
 *   DLL, every handle still open has its buffered bytes written as ODB_close
 *   would write them, once (without the sync of ODB_close: they reach the
 *   system, not yet the disk); it is not released and stays usable. A write
 *   that ExitProcess cut off on another thread is not written then, and the
 *   file ends with a whole record. A process that is killed (a signal, abort,
 *   _exit, TerminateProcess) loses what was still buffered, at most 1 MiB
 *   (1,048,576 bytes) of written bytes per open database: the file holds
 *   whole records, perhaps followed by one cut short (the xferdb tool's
 *   salvage removes it). A fork child writes none of the
 *   handles its parent opened. When a write fails, the file stays whole (it
 *   is cut back to its last whole record if need be). When buffered bytes of
 *   earlier calls were lost, the handle refuses every later write with
 *   ODB_E_WRITE, reads go on, and ODB_close returns ODB_E_WRITE. A database
 *   file is at most 2^31 - 1 bytes long.
 * - Calling convention: C (cdecl on 32-bit Windows), exported under the plain
 *   function names.
 */
#ifndef XFERDB_XFERDB_H_
#define XFERDB_XFERDB_H_

#include <stdint.h>
#include <wchar.h>

#ifdef _WIN32
#define ODB_CALL __cdecl
#ifdef ODB_BUILDING_LIBRARY
#define ODB_API __declspec(dllexport)
#else
#define ODB_API
#endif
#else
#define ODB_CALL
#ifdef ODB_BUILDING_LIBRARY
#define ODB_API __attribute__((visibility("default")))
#else
#define ODB_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* UTF-16 text unit of the paths given to ODB_init_w (C++98 has no char16_t:
   there it is the same 16-bit unsigned type as in C). */
#ifdef _WIN32
typedef wchar_t odb_wchar;
#elif defined(__cplusplus) && __cplusplus >= 201103L
typedef char16_t odb_wchar;
#else
typedef uint_least16_t odb_wchar;
#endif

/* An open database (opaque). */
typedef struct odb_database odb_database;
/* An object context: names one object of one database (opaque). */
typedef struct odb_object_ctx odb_object_ctx;

/* The interface level that ODB_init reports. */
#define ODB_API_LEVEL 3

/* Flags of ODB_init and ODB_init_w. Other bits are ignored. */
#define ODB_INIT_CREATE 0x1u    /* create a new, empty file (an existing one is emptied) */
#define ODB_INIT_QUERY 0x2u     /* only report the interface level; open nothing */
#define ODB_INIT_READ_ONLY 0x4u /* open an existing file for reading only */
/* ODB_close does not sync the file (see ODB_close): it returns once the bytes
   reached the system, without waiting for the disk. What it gives up: a power
   loss or a system crash soon after the close may leave the file without some
   or all of the handle's writes, or with a mixture of old and new bytes (the
   xferdb tool's salvage then makes a file that opens). A process that is
   killed or ends loses nothing more than without the flag. */
#define ODB_INIT_NO_SYNC 0x8u

/* The attribute id of the record that stands for an object itself. */
#define ODB_ATTR_OBJECT 0xFFFFFFFFu

/* The most bytes of its file that one open database holds in memory, so that
 * reads are served without a system call: 256 MiB on 64-bit builds, 32 MiB on
 * 32-bit builds (the Windows DLL). A handle holds at most the first this many
 * bytes of its file, never more than the file's length, and gives them back
 * at ODB_close and ODB_destroy. It holds them in chunks of 4 MiB, allocated as
 * reads first need them (the open reads the whole file, so after ODB_init the
 * file is held up to this size). Writes through the handle keep the held bytes
 * equal to the file's; a change that another handle or process makes to the
 * file may not be seen by this handle's reads.
 *
 * Beside the held bytes, an open handle keeps an index of its file: 28 bytes
 * for each record, live or deleted, and about 13 more for each object whose
 * records lie together and whose id is near other ids of its type (as the ids
 * that ODB_obj_new gives are); objects whose records lie far apart in the
 * file, or whose ids are scattered, take more. docs/performance.md has the
 * figures; a 32-bit build opens files of 20,000,000 records and more. */
#if UINTPTR_MAX > 0xFFFFFFFFu
#define ODB_FILE_BYTES_HELD_MAX (256ull << 20)
#else
#define ODB_FILE_BYTES_HELD_MAX (32ull << 20)
#endif

/* Result codes. */
#define ODB_OK 0x00000000u
/* An enumeration has no further item after its cursor. */
#define ODB_E_NO_MORE 0xDB000001u
/* The database file cannot be opened (missing, no access, not a regular file
   but a directory, FIFO, device or socket, or for writing while another
   handle writes it), or a path that cannot be converted or does not fit in
   259 UTF-16 units. */
#define ODB_E_OPEN_FAILED 0xDB000002u
/* An object context pointer is null or does not point to a context. */
#define ODB_E_BAD_OBJECT 0xDB000003u
/* The file is not a database: wrong signature or major version, a header that
   points past the end of the file, or a file of 2^31 bytes or more. */
#define ODB_E_BAD_FORMAT 0xDB000007u
/* The database file cannot be created or emptied (ODB_INIT_CREATE: also not
   a regular file, or written by another handle), or its header cannot be
   written. */
#define ODB_E_CREATE_FAILED 0xDB00000Au
/* A database handle is null, not a handle, or destroyed (ODB_destroy). */
#define ODB_E_BAD_HANDLE 0xDB00000Bu
/* Fewer bytes than needed could be read from the database file. */
#define ODB_E_READ 0xDB000014u
/* A write to the database file failed, or the database is read-only. */
#define ODB_E_WRITE 0xDB000016u
/* A record of the file is damaged: no tag, a record that cannot be walked or
   runs past the end of the file, or one whose header overlaps its own data or
   another record's header and so cannot be rewritten safely. */
#define ODB_E_BAD_RECORD 0xDB000017u
/* The object already exists. */
#define ODB_E_OBJECT_EXISTS 0xDB010008u
/* The object does not exist. */
#define ODB_E_OBJECT_NOT_FOUND 0xDB010010u
/* The attribute does not exist. */
#define ODB_E_ATTRIBUTE_NOT_FOUND 0xDB020000u
/* An argument is not acceptable: a reserved argument that is not 0, a
   required pointer that is null, an attribute id that cannot be written, or
   an enumeration cursor that does not belong to the database. */
#define ODB_E_BAD_PARAMETER 0xDB020003u
/* The heap cannot supply memory. */
#define ODB_E_NO_MEMORY 0xE0000001u

/*
 * ODB_init: open or create a database file, or report the interface level.
 *
 * flags     ODB_INIT_CREATE, ODB_INIT_QUERY, ODB_INIT_READ_ONLY,
 *           ODB_INIT_NO_SYNC (see above).
 *           ODB_INIT_QUERY wins over every other bit; ODB_INIT_CREATE makes
 *           ODB_INIT_READ_ONLY ineffective.
 * path      zero-terminated 8-bit path in the system's code page (UTF-8 on
 *           Linux, the ANSI code page on Windows). Required unless
 *           ODB_INIT_QUERY is set. A bare file name (no directory, no drive)
 *           is placed in the directory of the running executable; one
 *           trailing backslash of a path longer than three units is removed.
 * level     required; receives ODB_API_LEVEL first, on every call with a
 *           non-null level, whatever the outcome.
 * database  required unless ODB_INIT_QUERY is set; receives the new handle on
 *           success and only then.
 * reserved  not read.
 *
 * One writer at a time: a handle opened for writing (without
 * ODB_INIT_READ_ONLY, or with ODB_INIT_CREATE) holds an exclusive advisory
 * lock on its file until ODB_close or ODB_destroy. A second open for writing
 * of that file, through this process or another, fails at once with
 * ODB_E_OPEN_FAILED, or ODB_E_CREATE_FAILED with ODB_INIT_CREATE, and
 * changes nothing: a create empties a file only once it holds the lock.
 * Read-only handles take no lock and are never refused for one: they may be
 * open while the file is written, but see ODB_FILE_BYTES_HELD_MAX for what
 * they see of another handle's writes. The lock belongs to the open file, on
 * Linux a flock(2) lock, on Windows a LockFileEx lock of one byte at offset
 * 2^31, beyond every database file, so that it blocks no read or write of
 * the file's bytes. It is advisory: a program that does not ask for it is
 * not kept from the file. It is given back by ODB_close and ODB_destroy, on
 * every failure of ODB_init, and by the system when the process ends. A fork
 * child shares its parent's open file: the parent's ODB_close or ODB_destroy
 * gives the lock back while the child still has its copy open, and the
 * child's ODB_close of its copy of the handle leaves the parent's lock in
 * place; only a parent that ends without closing leaves the lock held until
 * such a child closes the file or ends.
 *
 * Only a regular file is a database file: a directory, a FIFO, a device
 * (/dev/null, NUL, CON) or a socket, a pipe on Windows, is refused with
 * ODB_E_OPEN_FAILED (ODB_E_CREATE_FAILED with ODB_INIT_CREATE) without
 * waiting for the other end of a FIFO and without reading it.
 *
 * Returns ODB_OK; ODB_E_BAD_PARAMETER (null level, or without ODB_INIT_QUERY a
 * null path or database; nothing opened); ODB_E_CREATE_FAILED and
 * ODB_E_OPEN_FAILED (the file cannot be created or opened, is not a regular
 * file, or another handle writes it; nothing changed); ODB_E_READ,
 * ODB_E_BAD_FORMAT, ODB_E_BAD_RECORD (the file is too short, not a database,
 * or damaged; the file is not changed); ODB_E_NO_MEMORY. On failure no handle
 * is left behind and *database is not written.
 */
ODB_API uint32_t ODB_CALL ODB_init(uint32_t flags, const char *path, int32_t *level,
                                   odb_database **database, uint32_t reserved);

/*
 * ODB_init_w: ODB_init with a zero-terminated UTF-16 path. On Linux the path
 * is turned into UTF-8 to open the file; an unpaired surrogate cannot be
 * converted and fails the call with ODB_E_OPEN_FAILED (ODB_E_CREATE_FAILED
 * with ODB_INIT_CREATE).
 */
ODB_API uint32_t ODB_CALL ODB_init_w(uint32_t flags, const odb_wchar *path, int32_t *level,
                                     odb_database **database, uint32_t reserved);

/*
 * ODB_close: close the file and release the handle, also a destroyed one.
 * Every context of the database must be closed before.
 *
 * When the handle wrote to its file, the close writes what is still
 * buffered, then syncs the file (fdatasync on Linux, FlushFileBuffers on
 * Windows), and when the handle created the file, on Linux its folder too, so
 * that the name survives: once ODB_close returns ODB_OK, the file holds every
 * write of the handle even if the machine loses power. A handle opened with
 * ODB_INIT_NO_SYNC, one opened with ODB_INIT_READ_ONLY and one that wrote
 * nothing do not sync. Neither the flush at process exit nor ODB_destroy
 * syncs: bytes written then reach the system only, as a stdio stream's do.
 *
 * Returns ODB_OK; ODB_E_BAD_HANDLE (null or not a handle; nothing done);
 * ODB_E_WRITE when buffered writes could not reach the file as it was closed,
 * or a sync failed (the file may then lose writes at a power loss).
 * The handle is released whenever the result is not ODB_E_BAD_HANDLE.
 */
ODB_API uint32_t ODB_CALL ODB_close(odb_database *database);

/*
 * ODB_destroy: close the file and delete it from disk. The handle stays
 * allocated, destroyed: ODB_close releases it (and ODB_obj_close_ctx its
 * contexts); every other call on it, or on its contexts, returns
 * ODB_E_BAD_HANDLE.
 *
 * Returns ODB_OK (a file already gone counts as deleted); ODB_E_BAD_HANDLE
 * (null, not a handle, or already destroyed: nothing done); ODB_E_WRITE when
 * the file is still there after the deletion was tried. The handle is
 * destroyed in both of the last cases.
 */
ODB_API uint32_t ODB_CALL ODB_destroy(odb_database *database);

/*
 * ODB_obj_new: create an object of the given type with a fresh id, and open a
 * context on it.
 *
 * The id is one more than the greatest id of the type (compared unsigned,
 * 0xFFFFFFFF left out), or 1 when there is none; gaps are never filled. The
 * first object of type 1 made through a handle that created its file gets the
 * id 0xFFFFFFFF.
 *
 * object_id  required; receives the id. context  required; receives the new
 * context on success.
 *
 * Returns ODB_OK; ODB_E_BAD_HANDLE; ODB_E_BAD_PARAMETER (a null output);
 * ODB_E_OBJECT_EXISTS (the rule yields an id that a live object of the type
 * already has; nothing written, outputs unchanged); ODB_E_WRITE (read-only
 * database: nothing changed; or the record could not be written: *object_id
 * holds the chosen id); ODB_E_NO_MEMORY. *context is written on success only.
 */
ODB_API uint32_t ODB_CALL ODB_obj_new(odb_database *database, uint32_t object_type,
                                      uint32_t *object_id, odb_object_ctx **context);

/*
 * ODB_obj_import: create an object with the caller's id, and open a context on
 * it. Any id is accepted, 0 and 0xFFFFFFFF included.
 *
 * Returns ODB_OK; ODB_E_BAD_HANDLE; ODB_E_BAD_PARAMETER (null context);
 * ODB_E_OBJECT_EXISTS (the object exists; for id 0, the type has any object;
 * nothing written); ODB_E_WRITE; ODB_E_NO_MEMORY. *context is written on
 * success only.
 */
ODB_API uint32_t ODB_CALL ODB_obj_import(odb_database *database, uint32_t object_type,
                                         uint32_t object_id, odb_object_ctx **context);

/*
 * ODB_obj_create_ctx: open a context on an existing object. With object_id 0
 * the context stands for every object of the type (it is found when the type
 * has any object); attribute reads, the attribute walk and ODB_obj_remove
 * through it then reach all of them.
 *
 * mode     not read.
 * context  required; set to null first, receives the context on success.
 *
 * Returns ODB_OK; ODB_E_BAD_HANDLE; ODB_E_BAD_PARAMETER (null context);
 * ODB_E_OBJECT_NOT_FOUND; ODB_E_NO_MEMORY.
 */
ODB_API uint32_t ODB_CALL ODB_obj_create_ctx(odb_database *database, uint32_t object_type,
                                             uint32_t object_id, uint32_t mode,
                                             odb_object_ctx **context);

/* ODB_obj_change_mode: accepted for compatibility; reads nothing, changes
   nothing, always returns ODB_OK. */
ODB_API uint32_t ODB_CALL ODB_obj_change_mode(odb_object_ctx *context, uint32_t mode);

/*
 * ODB_obj_close_ctx: release a context. Works also on the contexts of a
 * destroyed database.
 *
 * Returns ODB_OK; ODB_E_BAD_OBJECT (null or not a context); ODB_E_BAD_HANDLE
 * (its database is not a handle; the context is not released).
 */
ODB_API uint32_t ODB_CALL ODB_obj_close_ctx(odb_object_ctx *context);

/*
 * ODB_obj_remove: delete the object's own record and all its attributes (with
 * a context of object id 0: every object of the type). The context stays open;
 * close it with ODB_obj_close_ctx. Removing nothing is no failure. Reads and
 * walks through a context of a removed object find nothing; writes through it
 * are refused (ODB_obj_set_attribute) until an object of that type and id is
 * made again.
 *
 * Returns ODB_OK; ODB_E_BAD_OBJECT; ODB_E_BAD_HANDLE; ODB_E_WRITE (read-only
 * database with anything to remove: nothing changed; or a deletion failed:
 * the records deleted before it stay deleted; an object's own record is
 * deleted after its attributes, so such a failure leaves the object with some
 * of its attributes gone, never attributes without their object, and a later
 * ODB_obj_remove can finish the work); ODB_E_BAD_RECORD (a record that
 * cannot be rewritten safely, see the code, cannot be deleted; the records
 * met before it, newest first, stay deleted); ODB_E_NO_MEMORY (nothing
 * changed).
 */
ODB_API uint32_t ODB_CALL ODB_obj_remove(odb_object_ctx *context);

/*
 * ODB_obj_get_attribute: read an attribute's value or its size.
 *
 * attribute_id  the attribute; 0 reads the object's first record in walk
 *               order whatever its id, ODB_ATTR_OBJECT the object's own
 *               record (size 0).
 * reserved      must be 0.
 * buffer        receives min(*size, value size) bytes; the rest of it is left
 *               as it was. Null asks for the size alone.
 * size          required. In: the capacity of buffer (read only when buffer
 *               is given). Out, on success: the value's full size; a value
 *               larger than the capacity is cut and still returns ODB_OK.
 *
 * Returns ODB_OK; ODB_E_BAD_OBJECT; ODB_E_BAD_HANDLE; ODB_E_BAD_PARAMETER
 * (reserved not 0, or null size); ODB_E_ATTRIBUTE_NOT_FOUND (*size and buffer
 * unchanged); ODB_E_READ (the file ends early; buffer may hold part of the
 * value, *size unchanged).
 */
ODB_API uint32_t ODB_CALL ODB_obj_get_attribute(odb_object_ctx *context, uint32_t attribute_id,
                                                uint32_t reserved, void *buffer,
                                                uint32_t *size);

/*
 * ODB_obj_set_attribute: create, overwrite, resize or delete an attribute.
 *
 * attribute_id  any id but 0 and ODB_ATTR_OBJECT.
 * reserved      must be 0.
 * data          the new value, size bytes; null deletes the attribute
 *               (deleting an absent attribute is no failure).
 * size          the number of bytes at data; ignored when data is null.
 *
 * A value of the same size is overwritten in place. A value of another size
 * becomes a new record and the old one is deleted first, so a failed resize
 * leaves the attribute without a value; a failed overwrite in place may leave
 * it partly new.
 *
 * Returns ODB_OK; ODB_E_BAD_OBJECT; ODB_E_BAD_HANDLE; ODB_E_BAD_PARAMETER
 * (reserved not 0, attribute id 0 or ODB_ATTR_OBJECT, or a context of object
 * id 0; nothing touched); ODB_E_OBJECT_NOT_FOUND (the object has no object
 * record any more: it was removed, through this context or another one; a
 * write, a resize and a delete alike; nothing written); ODB_E_WRITE
 * (read-only database: nothing changed; or a write failed, or an earlier one
 * was lost: see ODB_close; these come before ODB_E_OBJECT_NOT_FOUND);
 * ODB_E_BAD_RECORD (the stored record cannot be rewritten safely, see the
 * code; nothing changed); ODB_E_NO_MEMORY (nothing changed).
 */
ODB_API uint32_t ODB_CALL ODB_obj_set_attribute(odb_object_ctx *context, uint32_t attribute_id,
                                                uint32_t reserved, const void *data,
                                                uint32_t size);

/*
 * ODB_obj_enum: walk the objects of a type, one id per call.
 *
 * cursor       required; the walk's position, held by the caller. Set it to
 *              null before the first walk; treat it as opaque. After
 *              ODB_E_NO_MORE it is null again and the next call starts over.
 *              It belongs to this database only, until the database is closed.
 * object_type  the type whose objects are listed; it may change mid-walk.
 * object_id    receives the next id; null resets the cursor instead.
 *
 * Objects come in walk order: newest appended first, and after an open in the
 * reverse of their order in the file. An object appended after the walk began
 * is not listed by it; one written into a free slot is listed at the slot's
 * place if the walk has not passed it.
 *
 * Returns ODB_OK; ODB_E_NO_MORE (cursor null, *object_id unchanged);
 * ODB_E_BAD_HANDLE (cursor untouched); ODB_E_BAD_PARAMETER (null cursor, or a
 * cursor value that is not a position of this database; cursor untouched).
 */
ODB_API uint32_t ODB_CALL ODB_obj_enum(odb_database *database, void **cursor,
                                       uint32_t object_type, uint32_t *object_id);

/*
 * ODB_obj_attribute_enum: walk the attributes of the context's object, one per
 * call, with the context's own cursor. The object's own record is never
 * listed. After ODB_E_NO_MORE the next call starts over; a walk left before
 * its end goes on from where it stopped.
 *
 * attribute_id  required; receives the next attribute id.
 * data_size     required; receives that attribute's size.
 *
 * Returns ODB_OK; ODB_E_NO_MORE (outputs unchanged); ODB_E_BAD_OBJECT;
 * ODB_E_BAD_HANDLE; ODB_E_BAD_PARAMETER (a null output; nothing changed).
 */
ODB_API uint32_t ODB_CALL ODB_obj_attribute_enum(odb_object_ctx *context, uint32_t *attribute_id,
                                                 uint32_t *data_size);

#ifdef __cplusplus
}
#endif

#endif /* XFERDB_XFERDB_H_ */
