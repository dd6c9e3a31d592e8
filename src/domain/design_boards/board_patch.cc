// The patch steps in their fixed order; the first failure discards the whole result.
#include "domain/design_boards/board_patch.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "domain/design_boards/board_document_check.h"
#include "domain/design_boards/board_store.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;

namespace {

// An upgrade needs an allowed pair and the matching name: 1 to 2 and 2 to 3 are single steps,
// while 4 is reached directly from 1, 2 or 3. 4 to 4 is refused.
bool allowed_upgrade(const DesignBoardSchemaUpgrade& u) {
  return (u.from == 1 && u.to == 2 && u.migration == "character-asset-v1") ||
         (u.from == 2 && u.to == 3 && u.migration == "scene-asset-v1") ||
         (u.from >= 1 && u.from <= 3 && u.to == 4 && u.migration == "context-inheritance-v1");
}

bool record_id_equals(const bj::value& item, std::string_view id) {
  const auto* o = item.if_object();
  const auto* v = o ? o->if_contains("id") : nullptr;
  return v && v->is_string() && v->as_string() == id;
}

// The limit bounds each list of the patch, not the resulting collection. It is tested before the
// collection's shape, so an oversized patch gets the limit error even on a document without
// collections. A failure part way leaves the document half changed, which is why the caller must
// drop it.
Status apply_items(bj::value& document, std::string_view key, const BoardItemsPatch& items,
                   std::size_t limit) {
  if (items.upsert.size() > limit || items.remove.size() > limit) {
    return fail("Design Board patch exceeds limits");
  }
  // A document that is not an object has no collections: its member reads as null.
  bj::object* doc = document.if_object();
  bj::value* collection = doc ? doc->if_contains(key) : nullptr;
  if (collection == nullptr || !collection->is_array()) {
    return fail("Invalid Design Board collection");
  }
  bj::array& array = collection->as_array();
  // Views into items.remove, so no ids are copied. An id that matches nothing is ignored, and
  // items without a string id stay.
  const std::set<std::string_view> removed(items.remove.begin(), items.remove.end());
  bj::array kept;
  for (auto& item : array) {
    const auto* o = item.if_object();
    const auto* id = o ? o->if_contains("id") : nullptr;
    if (id && id->is_string() && removed.contains(id->as_string())) continue;
    kept.push_back(std::move(item));
  }
  array = std::move(kept);
  // Searches the array as it stands after the removals and earlier upserts: an id sent twice ends
  // as one item holding the later entry, and an id both removed and upserted moves to the end.
  for (const auto& entry : items.upsert) {
    const auto* o = entry.if_object();
    const auto* id_value = o ? o->if_contains("id") : nullptr;
    if (id_value == nullptr) return fail("Invalid patch id");
    // The checked id serves only the search; the entry is stored as sent, so " a " replaces "a"
    // and keeps its blanks.
    NUVRA_TRY_LET(std::string id, check_design_board_id(*id_value));
    auto at = std::find_if(array.begin(), array.end(),
                           [&](const bj::value& item) { return record_id_equals(item, id); });
    if (at != array.end()) {
      *at = entry;
    } else {
      array.push_back(entry);
    }
  }
  return ok();
}

}  // namespace

void prune_orphan_annotations(bj::value& document) {
  auto* doc = document.if_object();
  if (doc == nullptr) return;
  std::set<std::string> ids;
  if (const auto* nodes = doc->if_contains("nodes"); nodes && nodes->is_array()) {
    for (const auto& node : nodes->as_array()) {
      const auto* o = node.if_object();
      const auto* id = o ? o->if_contains("id") : nullptr;
      if (id && id->is_string()) ids.emplace(id->as_string());
    }
  }
  auto* annotations = doc->if_contains("annotations");
  if (annotations == nullptr || !annotations->is_array()) return;
  bj::array kept;
  for (auto& a : annotations->as_array()) {
    const auto* o = a.if_object();
    const auto* target = o ? o->if_contains("targetId") : nullptr;
    // An annotation without a string targetId is kept. With no nodes array ids is empty, so those
    // with a string target all go.
    if (target && target->is_string() && !ids.contains(std::string(target->as_string()))) continue;
    kept.push_back(std::move(a));
  }
  annotations->as_array() = std::move(kept);
}

// Works on its own document value, so a refusal returns no half-patched board. Parts absent from
// the patch stay as they are; groups or annotations that are present replace the old list whole,
// and an empty list clears it.
Result<bj::value> apply_design_board_patch(bj::value document, const DesignBoardPatch& patch) {
  if (patch.schema_upgrade) {
    const auto current = document.is_object()
                             ? board_integer(document.as_object().if_contains("schemaVersion"))
                             : std::nullopt;
    if (!current) return fail("Invalid Design Board schema");
    if (*current != patch.schema_upgrade->from || !allowed_upgrade(*patch.schema_upgrade)) {
      return fail("Unsupported Design Board schema upgrade");
    }
    document.as_object()["schemaVersion"] = patch.schema_upgrade->to;
  }
  NUVRA_TRY(apply_items(document, "nodes", patch.nodes, 150));
  NUVRA_TRY(apply_items(document, "edges", patch.edges, 300));
  // The apply_items calls above succeed only on an object, so this access cannot fail.
  bj::object& doc = document.as_object();
  if (patch.viewport) doc["viewport"] = *patch.viewport;
  if (patch.groups) {
    if (patch.groups->size() > 24) return fail("Design Board has too many groups");
    doc["groups"] = bj::array(patch.groups->begin(), patch.groups->end());
  }
  if (patch.annotations) {
    if (patch.annotations->size() > 200) return fail("Design Board has too many annotations");
    doc["annotations"] = bj::array(patch.annotations->begin(), patch.annotations->end());
  }
  // Comes last because both the nodes and the annotations must be final. It runs for an empty
  // patch too, and the limit of 200 above counts orphans as well.
  prune_orphan_annotations(document);
  return document;
}

}  // namespace nuvra::domain::design_boards
