// SPDX-License-Identifier: MIT
#include "rebuild.h"

#include <map>
#include <new>
#include <set>
#include <utility>

#include "cli.h"
#include "commands.h"
#include "library.h"
#include "progress.h"

namespace xferdb_tool {
namespace {

using object_key = std::pair<uint32_t, uint32_t>;

class builder {
 public:
  builder(odb_database* db, value_source& values, std::string& error)
      : db_(db), values_(values), error_(error) {}

  bool import(uint32_t type, uint32_t id) {
    context ctx;
    const uint32_t rc = ODB_obj_import(db_, type, id, ctx.out());
    if (rc != ODB_OK) return fail("cannot write " + object_name(type, id), rc);
    return true;
  }

  bool remove(uint32_t type, uint32_t id) {
    context ctx;
    uint32_t rc = ODB_obj_create_ctx(db_, type, id, 0, ctx.out());
    if (rc == ODB_OK) rc = ODB_obj_remove(ctx.get());
    if (rc != ODB_OK) return fail("cannot remove placeholder " + object_name(type, id), rc);
    return true;
  }

  // An attribute of `size` zero bytes that stands in for one still to come.
  bool stand_in(uint32_t type, uint32_t id, uint32_t attribute, uint32_t size) {
    context ctx;
    uint32_t rc = ODB_obj_create_ctx(db_, type, id, 0, ctx.out());
    if (rc == ODB_OK) {
      try {
        zeros_.assign(size, 0);
      } catch (const std::bad_alloc&) {
        return fail("no memory for a value of " + std::to_string(size) + " bytes", ODB_E_NO_MEMORY);
      }
      static const uint8_t empty = 0;
      rc = ODB_obj_set_attribute(ctx.get(), attribute, 0, size == 0 ? &empty : zeros_.data(), size);
    }
    if (rc != ODB_OK) return fail("cannot write a placeholder value", rc);
    return true;
  }

  bool delete_attribute(uint32_t type, uint32_t id, uint32_t attribute) {
    context ctx;
    uint32_t rc = ODB_obj_create_ctx(db_, type, id, 0, ctx.out());
    if (rc == ODB_OK) rc = ODB_obj_set_attribute(ctx.get(), attribute, 0, nullptr, 0);
    if (rc != ODB_OK) return fail("cannot delete a placeholder value", rc);
    return true;
  }

  bool attribute(const plan_item& item) {
    context ctx;
    uint32_t rc = ODB_obj_create_ctx(db_, item.type, item.id, 0, ctx.out());
    if (rc != ODB_OK) return fail("cannot open " + object_name(item.type, item.id), rc);
    rc = values_.value(item, value_);
    if (rc != ODB_OK) {
      return fail("cannot read attribute " + std::to_string(item.attribute) + " of " +
                      object_name(item.type, item.id),
                  rc);
    }
    if (value_.size() != item.size) {
      return fail("attribute " + std::to_string(item.attribute) + " of " +
                      object_name(item.type, item.id) + " changed its size while it was read",
                  ODB_E_READ);
    }
    // A non-null pointer even for an empty value: null would delete it.
    static const uint8_t empty = 0;
    rc = ODB_obj_set_attribute(ctx.get(), item.attribute, 0,
                               value_.empty() ? &empty : value_.data(),
                               static_cast<uint32_t>(value_.size()));
    if (rc != ODB_OK) {
      return fail("cannot write attribute " + std::to_string(item.attribute) + " of " +
                      object_name(item.type, item.id),
                  rc);
    }
    return true;
  }

 private:
  bool fail(const std::string& what, uint32_t rc) {
    error_ = what + ": " + result_name(rc);
    return false;
  }

  odb_database* db_;
  value_source& values_;
  std::string& error_;
  std::vector<uint8_t> value_;
  std::vector<uint8_t> zeros_;
};

}  // namespace

bool rebuild(odb_database* out, const std::vector<plan_item>& plan, value_source& values,
             progress& bar, std::string& error) {
  builder b(out, values, error);

  // Objects of each type in plan order; which must wait for the type's id 0.
  std::set<uint32_t> types;
  std::map<uint32_t, std::vector<uint32_t>> objects_of_type;
  for (const plan_item& item : plan) {
    types.insert(item.type);
    if (item.is_object) objects_of_type[item.type].push_back(item.id);
  }
  std::set<object_key> deferred;  // written as placeholders until the id 0 of their type
  for (const auto& [type, ids] : objects_of_type) {
    // Only the objects before an id 0 of the type wait for it.
    size_t zero = 0;
    while (zero < ids.size() && ids[zero] != 0) ++zero;
    if (zero == ids.size()) continue;
    for (size_t i = 0; i < zero; ++i) deferred.insert({type, ids[i]});
  }
  // The placeholders' type: the greatest type the plan does not use.
  uint32_t scratch_type = 0xFFFFFFFFu;
  while (types.count(scratch_type) != 0) --scratch_type;
  uint32_t next_placeholder = 0;
  std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> placeholders;  // type -> (placeholder id, real id)

  std::set<object_key> written;
  // Attributes waiting for their object. Each holds its place in the file
  // with a placeholder value of its size on the host object (the first object
  // written that has a non-zero id), under an attribute id the host does not
  // use; before any host exists it is simply written after its object.
  struct waiting {
    const plan_item* item;
    uint32_t size;
    bool placeholder;
    uint32_t placeholder_id;
  };
  std::map<object_key, std::vector<waiting>> held;
  bool has_host = false;
  object_key host{0, 0};
  std::set<uint32_t> host_attributes;
  uint32_t next_placeholder_attribute = 0xFFFFFFFEu;

  // The object is written now: its waiting attributes take their places. The
  // placeholders are deleted, leaving free slots of their sizes, and the
  // values are written from the last in the file to the first: a record goes
  // to the free slot of its size nearest the end of the file.
  auto flush_held = [&](const object_key& key) {
    auto it = held.find(key);
    if (it == held.end()) return true;
    const std::vector<waiting> list = std::move(it->second);
    held.erase(it);
    for (const waiting& w : list) {
      if (w.placeholder && !b.delete_attribute(host.first, host.second, w.placeholder_id)) return false;
    }
    for (auto w = list.rbegin(); w != list.rend(); ++w) {
      if (w->placeholder && !b.attribute(*w->item)) return false;
    }
    for (const waiting& w : list) {
      if (!w.placeholder && !b.attribute(*w.item)) return false;
    }
    return true;
  };
  auto object_written = [&](const object_key& key) {
    written.insert(key);
    if (has_host || key.second == 0) return;
    has_host = true;
    host = key;
    for (const plan_item& item : plan) {
      if (!item.is_object && item.type == key.first && item.id == key.second) {
        host_attributes.insert(item.attribute);
      }
    }
  };

  int64_t done = 0;
  for (const plan_item& item : plan) {
    bar.update(done++);
    const object_key key{item.type, item.id};
    if (!item.is_object) {
      if (written.count(key) != 0) {
        if (!b.attribute(item)) return false;
        continue;
      }
      waiting w{&item, item.size, false, 0};
      std::vector<waiting>& list = held[key];
      // Once one attribute of the object waits without a placeholder, the
      // later ones do too: all are then written after the object, in order.
      if (has_host && (list.empty() || list.front().placeholder)) {
        while (host_attributes.count(next_placeholder_attribute) != 0) --next_placeholder_attribute;
        w.placeholder = true;
        w.placeholder_id = next_placeholder_attribute--;
        if (!b.stand_in(host.first, host.second, w.placeholder_id, w.size)) return false;
      }
      list.push_back(w);
      continue;
    }
    if (deferred.count(key) != 0) {
      const uint32_t pid = ++next_placeholder;
      if (!b.import(scratch_type, pid)) return false;
      placeholders[item.type].push_back({pid, item.id});
      continue;
    }
    if (!b.import(item.type, item.id)) return false;
    object_written(key);
    if (item.id == 0 && placeholders.count(item.type) != 0) {
      // Free the placeholders' slots, then fill them with the real objects,
      // the last one first: a new record takes the free slot nearest the end.
      const auto list = placeholders[item.type];
      placeholders.erase(item.type);
      for (const auto& [pid, real] : list) {
        if (!b.remove(scratch_type, pid)) return false;
      }
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (!b.import(item.type, it->second)) return false;
        object_written({item.type, it->second});
      }
      for (const auto& [pid, real] : list) {
        if (!flush_held({item.type, real})) return false;
      }
    }
    if (!flush_held(key)) return false;
  }
  if (!held.empty()) {
    const object_key key = held.begin()->first;
    error = "attributes of " + object_name(key.first, key.second) + " but no such object";
    return false;
  }
  return true;
}

int write_database(const std::string& path, const std::vector<plan_item>& plan,
                   value_source& values, const char* command, bool quiet) {
  database db;
  const uint32_t rc = db.create(path);
  if (rc != ODB_OK) {
    error_message(path + ": cannot be created: " + result_name(rc));
    return kExitOutput;
  }
  progress bar(command, static_cast<int64_t>(plan.size()), quiet);
  std::string error;
  const bool built = rebuild(db.get(), plan, values, bar, error);
  bar.finish();
  const uint32_t closed = db.close();
  if (!built || closed != ODB_OK) {
    error_message(path + ": " + (built ? "the last writes failed as it was closed: " +
                                             result_name(closed)
                                       : error) +
                  "; the unfinished file is removed");
    remove_path(library_path(path));
    return kExitOutput;
  }
  return kExitOk;
}

}  // namespace xferdb_tool
