/*
 * Guards for calls that take a context: the tag is tested before the database pointer is used, and
 * the open check builds on the basic one.
 */
#include "xferdb/objects/object_context.h"

#include "xferdb/core/call_frame.h"
#include "xferdb/file/file_format.h"

namespace odb {

odb_object_ctx* odb_check_object(odb_object_ctx* context) {
  if (context == nullptr || context->tag != ODB_BLOCK_TAG) odb_raise(ODB_E_BAD_OBJECT);
  odb_check_database(context->database);
  return context;
}

odb_object_ctx* odb_check_open_object(odb_object_ctx* context) {
  odb_check_object(context);
  odb_check_open_database(context->database);
  return context;
}

}  // namespace odb
