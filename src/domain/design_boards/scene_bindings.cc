// Scene bindings in their fixed check order. Node and edge lookups compare ids as JSON values,
// so a node is found only by an id written the same way.
#include "domain/design_boards/scene_bindings.h"
#include "domain/design_boards/board_json_access.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "domain/design_boards/board_context_snapshots.h"
#include "domain/design_boards/board_document_check.h"
#include "domain/design_boards/previs_scene_check.h"
#include "domain/design_boards/scene_asset_files.h"
#include "domain/design_boards/scene_selections.h"
#include "domain/design_boards/spatial_scene_manifest.h"
#include "utils/json_members.h"
#include "utils/record.h"
#include "utils/record_reread.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;

using json_access::at;
using json_access::is_text;
using json_access::node_by_id;

namespace {

// A value that board_integer reads no integer from fails the test whatever the bound, so a board
// without a usable schemaVersion counts as older than v3 instead of raising an error here.
bool integer_at_least(const bj::value& v, std::int64_t low) {
  const auto i = board_integer(&v);
  return i && *i >= low;
}

bool is_integer(const bj::value& v, std::int64_t n) {
  const auto i = board_integer(&v);
  return i && *i == n;
}

// Decides which of the two selection readers applies: true leads to SceneAssetSelectionV2,
// anything else to SceneAssetSelectionV1. The separate is_number test means the version must be
// stored as a JSON number, whatever else board_integer may accept.
bool is_spatial_selection(const bj::value& selection) {
  return is_integer(at(selection, "schemaVersion"), 2) &&
         at(selection, "schemaVersion").is_number();
}

bool is_environment(const Slot& slot) { return std::holds_alternative<EnvironmentSlot>(slot); }
bool is_background(const Slot& slot) { return std::holds_alternative<BackgroundSlot>(slot); }

// Accepts 1 to 64 characters, the first an ASCII letter and the rest letters, digits, '_', '-' or
// ':'. So "lamp:2" passes and "2lamp" fails. The ranges are spelled out so that the result does
// not depend on the locale.
bool is_prop_id(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ':';
  });
}

// Two references match only when digest, path and kind all agree; equal content under another path
// is a different reference here.
bool same_reference(const PrevisAssetRef& a, const PrevisAssetRef& b) {
  return a.digest == b.digest && a.relative_path == b.relative_path && a.kind == b.kind;
}

// Ties a background's mode to the kind of representation behind it. resolve_scene_slot sets a mode
// for background slots only, so environment and prop slots arrive with none and can fit nothing
// but "model". An absent mode compares unequal to both strings, so an image or panorama without
// its mode is refused.
bool mode_fits(const std::optional<std::string>& mode, std::string_view representation_kind) {
  if (representation_kind == "model") return !mode.has_value();
  if (representation_kind == "image") return mode == "billboard";
  if (representation_kind == "panorama") return mode == "panorama";
  return false;
}

// Comparing as doubles lets 1 and 1.0 count as the same scale even though JSON stores them as
// different number types. Integers too large for a double to hold exactly are rounded before the
// comparison.
bool numbers_equal(const bj::value& a, const bj::value& b) {
  return a.is_number() && b.is_number() && a.to_number<double>() == b.to_number<double>();
}

// Writes a slot back in the form validate_scene_input_edge reads. It emits only "kind", plus
// "propId" for a prop, because that check refuses any further slot member.
bj::value slot_value(const Slot& slot) {
  if (const auto* prop = std::get_if<PropSlot>(&slot)) {
    return bj::object{{"kind", "prop"}, {"propId", prop->prop_id}};
  }
  return bj::object{{"kind", is_environment(slot) ? "environment" : "background"}};
}

}  // namespace

// Checks the node's shape with closed key lists, then reads the selection into its versioned
// struct and validates it, and compares the project last. The struct serves only for checking: the
// caller gets a copy of the selection's JSON.
Result<bj::value> validate_scene_asset_node(const bj::value& node, std::string_view project_id) {
  const auto& data = at(node, "data");
  if (!data.is_object()) return fail("Invalid Design Board Scene asset data");
  if (!node.is_object()) return fail("Invalid Design Board Scene asset node");
  for (const auto& m : node.as_object()) {
    static constexpr std::string_view kAllowed[] = {"id",   "type",  "size",
                                                    "data", "color", "position"};
    if (std::find(std::begin(kAllowed), std::end(kAllowed), m.key()) == std::end(kAllowed)) {
      return fail("Unsupported Scene asset node field");
    }
  }
  // The data object has its own, shorter list: a key such as "previsSource" is refused on a scene
  // asset node, though other nodes may carry it.
  for (const auto& m : data.as_object()) {
    if (m.key() != "selection" && m.key() != "label") {
      return fail("Unsupported Scene asset node field");
    }
  }
  const auto& selection = at(data, "selection");
  if (is_spatial_selection(selection)) {
    auto read = from_json_value<SceneAssetSelectionV2>(selection);
    if (!read) return fail("Invalid fixed spatial Scene selection");
    NUVRA_TRY(validate_spatial_scene_selection(*read));
    if (read->project_id != project_id) return fail("Scene asset belongs to another project");
  } else {
    auto read = from_json_value<SceneAssetSelectionV1>(selection);
    if (!read) return fail("Invalid fixed Scene selection");
    NUVRA_TRY(validate_fixed_scene_selection(*read));
    if (read->project_id != project_id) return fail("Scene asset belongs to another project");
  }
  // Returning the JSON as written lets callers compare it directly with the selection stored in a
  // shot, and lets freeze_scene_binding embed it unchanged.
  return selection;
}

namespace {

// One node's records, each read from its text in `node_text` when that names a key twice.
Status check_node_record_texts(const bj::value& node, std::string_view node_text) {
  // A parsed object holds one value per key, so a repeated key can no longer be seen in `node` and
  // only the text reveals it. Text without any repeated key needs no second reading, which makes
  // this the cheap way out for ordinary nodes.
  if (!json::names_a_key_twice(node_text)) return ok();
  const bj::value& data = at(node, "data");
  const std::optional<std::string_view> data_text = json::member_text(node_text, "data");
  if (!data_text) return ok();
  // The version for the second reading comes from the parsed value, so text and value go through
  // the same choice of V1 or V2 reader as in validate_scene_asset_node.
  if (at(node, "type") == bj::value("scene_asset")) {
    if (const auto selection = json::doubled_member_text(*data_text, "selection")) {
      if (is_spatial_selection(at(data, "selection"))) {
        if (!from_json_text<SceneAssetSelectionV2>(*selection)) {
          return fail("Invalid fixed spatial Scene selection");
        }
      } else if (!from_json_text<SceneAssetSelectionV1>(*selection)) {
        return fail("Invalid fixed Scene selection");
      }
    }
  }
  const bj::value& source = at(data, "previsSource");
  if (const auto source_text = json::member_text(*data_text, "previsSource")) {
    if (const auto scene = json::doubled_member_text(*source_text, "scene")) {
      NUVRA_TRY(validate_scene(at(source, "scene"), *scene));
    }
    // Only a list of exactly one element is reread. Other lengths pass through here without an
    // error, since parse_frozen_scene_assets refuses them with its own message.
    const auto* frozen = at(source, "sceneAssets").if_array();
    const auto frozen_text = json::doubled_member_text(*source_text, "sceneAssets");
    if (frozen && frozen->size() == 1 && frozen_text &&
        !from_json_value_or_doubled_text<FrozenSceneAssetBinding>(
            (*frozen)[0], json::element_text(*frozen_text, 0))) {
      return fail("Invalid frozen Scene asset");
    }
  }
  if (const auto request_text = json::member_text(*data_text, "request")) {
    if (const auto shot = json::doubled_member_text(*request_text, "shotPrevis")) {
      NUVRA_TRY(validate_scene(at(at(data, "request"), "shotPrevis"), *shot));
    }
  }
  // Both lists are walked by index so that each parsed snapshot is paired with its own piece of
  // text. Unlike the Scene records above, a failed read passes on the reader's own error instead
  // of a fixed message.
  for (const char* list_name : {"contextSnapshots", "contextHistory"}) {
    const auto* list = at(data, list_name).if_array();
    const auto list_text = json::doubled_member_text(*data_text, list_name);
    for (std::size_t i = 0; list && list_text && i < list->size(); ++i) {
      NUVRA_TRY(from_json_value_or_doubled_text<BoardContextSnapshotRef>(
          (*list)[i], json::element_text(*list_text, i)));
    }
  }
  if (const auto ref = json::doubled_member_text(*data_text, "contextSnapshotRef")) {
    NUVRA_TRY(from_json_text<BoardContextSnapshotRef>(*ref));
  }
  return ok();
}

// The items of one collection of a text, by index, up to `count`.
std::vector<std::optional<std::string_view>> item_texts(std::string_view document_text,
                                                        std::string_view key, std::size_t count) {
  // The result has `count` entries even when the key is missing from the text; entries without
  // text stay empty. Callers can therefore use one index for both the parsed items and their
  // texts.
  std::vector<std::optional<std::string_view>> texts(count);
  const std::optional<std::string_view> list = json::member_text(document_text, key);
  for (std::size_t i = 0; list && i < count; ++i) texts[i] = json::element_text_at(list, i);
  return texts;
}

// A missing collection, or one that is not an array, counts as empty, so no texts are collected
// for it.
std::size_t size_of(const bj::value& document, std::string_view key) {
  const auto* list = at(document, key).if_array();
  return list ? list->size() : 0;
}

}  // namespace

// The lengths come from the parsed document, not from the text, which keeps entry i of each vector
// aligned with item i of the parsed array. The entries are views, so the document text must
// outlive them.
BoardItemTexts board_item_texts(const bj::value& document, std::string_view document_text) {
  return {item_texts(document_text, "nodes", size_of(document, "nodes")),
          item_texts(document_text, "edges", size_of(document, "edges"))};
}

// The loop stops at the shorter of the two lists, so texts collected for another number of nodes
// cannot cause a read past the end. A node without text is skipped.
Status check_board_record_texts(const bj::value& document, const BoardItemTexts& texts) {
  const auto* nodes = at(document, "nodes").if_array();
  for (std::size_t i = 0; nodes && i < nodes->size() && i < texts.nodes.size(); ++i) {
    if (texts.nodes[i]) NUVRA_TRY(check_node_record_texts((*nodes)[i], *texts.nodes[i]));
  }
  // Edges are treated more strictly than nodes: where a node's record gets a second reading from
  // its text, a sceneBinding with a repeated key is refused at once.
  for (const auto& edge_text : texts.edges) {
    if (edge_text && json::doubled_member_text(*edge_text, "sceneBinding")) {
      return fail("Invalid Scene binding");
    }
  }
  return ok();
}

// Looks for a repeated key in the whole text first, so the usual document is never split into item
// texts.
Status check_board_record_texts(const bj::value& document, std::string_view document_text) {
  if (!json::names_a_key_twice(document_text)) return ok();
  return check_board_record_texts(document, board_item_texts(document, document_text));
}

// Checks run from the outside in: edge keys, binding keys, basic types, slot kind, version, slot
// members, prop id. The order decides which message a faulty edge gets. For example, schemaVersion
// 1 with kind "prop" and propId "lamp" yields a PropSlot, while schemaVersion 1 with kind
// "environment" stops at the version check. Source and target are not examined, which lets
// parse_frozen_scene_assets pass an edge made of a binding alone.
Result<SceneBinding> validate_scene_input_edge(const bj::value& edge) {
  if (!edge.is_object()) return fail("Invalid Design Board Scene input edge");
  for (const auto& m : edge.as_object()) {
    static constexpr std::string_view kAllowed[] = {"id", "kind", "source", "target",
                                                    "sceneBinding"};
    if (std::find(std::begin(kAllowed), std::end(kAllowed), m.key()) == std::end(kAllowed)) {
      return fail("Unsupported Scene input edge field");
    }
  }
  // Read leniently here: a slot's extra members get their own message below.
  const auto* binding = edge.as_object().if_contains("sceneBinding");
  const auto* b = binding ? binding->if_object() : nullptr;
  if (b == nullptr) return fail("Invalid Scene binding");
  for (const auto& m : *b) {
    if (m.key() != "schemaVersion" && m.key() != "slot") return fail("Invalid Scene binding");
  }
  const auto* schema = b->if_contains("schemaVersion");
  const auto* slot_value = b->if_contains("slot");
  // The version must be stored as a non-negative integer, so 2.0 and -1 are refused. This also
  // guarantees that the to_number call below can convert it without failing.
  if (schema == nullptr ||
      !(schema->is_uint64() || (schema->is_int64() && schema->as_int64() >= 0)) ||
      slot_value == nullptr || !slot_value->is_object()) {
    return fail("Invalid Scene binding");
  }
  const auto& kind = at(*slot_value, "kind");
  Slot slot;
  if (is_text(kind, "background")) {
    slot = BackgroundSlot{};
  } else if (is_text(kind, "environment")) {
    slot = EnvironmentSlot{};
  } else if (is_text(kind, "prop") && at(*slot_value, "propId").is_string()) {
    slot = PropSlot{std::string(at(*slot_value, "propId").as_string())};
  } else {
    return fail("Invalid Scene binding");
  }
  const std::uint64_t version = schema->to_number<std::uint64_t>();
  // Environment slots belong to binding version 2, background and prop slots to version 1; no slot
  // kind is accepted under both.
  if (version != (is_environment(slot) ? 2u : 1u)) return fail("Unsupported Scene binding schema");
  for (const auto& m : slot_value->as_object()) {
    // "propId" is a known member only for a prop, so a background or environment slot carrying one
    // is refused, not silently trimmed.
    if (m.key() != "kind" && !(m.key() == "propId" && std::holds_alternative<PropSlot>(slot))) {
      return fail("Unsupported Scene binding slot field");
    }
  }
  if (const auto* prop = std::get_if<PropSlot>(&slot); prop && !is_prop_id(prop->prop_id)) {
    return fail("Invalid Scene prop slot");
  }
  return SceneBinding{version, std::move(slot)};
}

// Finds the asset reference that the shot holds for a slot and returns it with the background's
// mode, if any. When `shot_text` is given, the same path is followed through the text alongside
// the parsed value, so that a reference with a repeated key can be read from its text. The digest
// is verified before the reference is handed out.
Result<ResolvedSceneSlot> resolve_scene_slot(const bj::value& shot, const Slot& slot,
                                             std::optional<std::string_view> shot_text) {
  const bj::value* reference = nullptr;
  std::optional<std::string_view> reference_text;
  std::optional<std::string> mode;
  if (is_background(slot)) {
    reference = &at(at(shot, "background"), "assetRef");
    reference_text = json::member_text_at(shot_text, {"background", "assetRef"});
    const auto& m = at(at(shot, "background"), "mode");
    if (m.is_string()) mode = std::string(m.as_string());
  } else if (is_environment(slot)) {
    reference = &at(at(shot, "environment"), "assetRef");
    reference_text = json::member_text_at(shot_text, {"environment", "assetRef"});
  } else {
    const auto& prop_id = std::get<PropSlot>(slot).prop_id;
    const auto* props = at(shot, "props").if_array();
    const bj::value* prop = nullptr;
    std::size_t index = 0;
    if (props != nullptr) {
      // The first prop with a matching id wins. The loop leaves `index` at that prop, because the
      // text lookup further down needs the same position in the "props" list.
      for (; index < props->size(); ++index) {
        if (is_text(at((*props)[index], "id"), prop_id)) {
          prop = &(*props)[index];
          break;
        }
      }
    }
    if (prop == nullptr) return fail("Scene prop slot unavailable");
    // A prop can be bound only if its geometry is "imported-model"; with other geometry the slot
    // is refused before its assetRef is looked at.
    if (!is_text(at(*prop, "geometry"), "imported-model")) {
      return fail("Scene prop must be a static imported model");
    }
    reference = &at(*prop, "assetRef");
    reference_text = json::member_text_at(
        json::element_text_at(json::member_text_at(shot_text, {"props"}), index), {"assetRef"});
  }
  auto ref = from_json_value_or_doubled_text<PrevisAssetRef>(*reference, reference_text);
  if (!ref) return fail("Scene resource slot unavailable");
  NUVRA_TRY(verify_scene_asset_digest(*ref));
  return ResolvedSceneSlot{std::move(*ref), std::move(mode)};
}

// Checks a frozen list without touching storage, and returns its single element parsed. A null
// `shot` limits the work to the element itself; with a shot, the element must also agree with what
// the shot currently holds. verify_frozen_scene_assets builds on this before it loads anything.
Result<FrozenSceneAssetBinding> parse_frozen_scene_assets(const bj::value& frozen,
                                                          std::string_view project_id,
                                                          const bj::value* shot) {
  const auto* list = frozen.if_array();
  if (list == nullptr || list->size() != 1) return fail("Invalid frozen Scene assets");
  const bj::value& element = (*list)[0];
  auto parsed = from_json_value<FrozenSceneAssetBinding>(element);
  if (!parsed) return fail("Invalid frozen Scene asset");
  if (const auto* spatial = std::get_if<FrozenSpatialSceneAsset>(&*parsed)) {
    NUVRA_TRY(validate_spatial_scene_selection(spatial->selection));
    if (spatial->selection.project_id != project_id || !is_environment(spatial->slot)) {
      return fail("Invalid spatial Scene source");
    }
    // A spatial asset has no resource to compare, so the whole selection must equal the one in the
    // shot's environment. The comparison is between JSON values: the order of members does not
    // matter, but an extra or missing member does.
    if (shot != nullptr &&
        (!is_integer(at(*shot, "version"), 3) ||
         !is_text(at(at(*shot, "environment"), "kind"), "spatial") ||
         at(at(*shot, "environment"), "selection") != at(element, "selection"))) {
      return fail("Frozen spatial Scene slot mismatch");
    }
    return parsed;
  }
  const auto& legacy = std::get<FrozenLegacySceneAsset>(*parsed);
  NUVRA_TRY(validate_fixed_scene_selection(legacy.selection));
  if (legacy.selection.project_id != project_id) return fail("Scene source project mismatch");
  // Wraps the raw slot in a minimal edge so that frozen slots obey the same rules as live ones,
  // including the prop id format and the refusal of extra slot members. The version is derived
  // from the slot kind, 2 for environment and otherwise 1, so the version check cannot be what
  // fails.
  const bj::value edge{
      {"sceneBinding", bj::object{{"schemaVersion", is_environment(legacy.slot) ? 2 : 1},
                                  {"slot", at(element, "slot")}}}};
  NUVRA_TRY(validate_scene_input_edge(edge));
  NUVRA_TRY(verify_scene_asset_digest(legacy.resource));
  // Only a background slot takes a "background" resource; environment and prop slots both need a
  // "model".
  if (legacy.resource.kind != (is_background(legacy.slot) ? "background" : "model")) {
    return fail("Scene source resource kind mismatch");
  }
  if (shot != nullptr) {
    if (!is_integer(at(*shot, "version"), 3)) return fail("Frozen Scene slot mismatch");
    NUVRA_TRY_LET(auto resolved, resolve_scene_slot(*shot, legacy.slot));
    if (!same_reference(resolved.reference, legacy.resource)) {
      return fail("Frozen Scene slot mismatch");
    }
  }
  return parsed;
}

// Checks everything that can be decided from the document alone; verify_board_scene_sources covers
// what needs storage. Frozen sources are checked across all nodes first, then scene asset nodes,
// then edges, so a document with several faults reports the earliest group.
Status validate_board_scene_structure(const bj::value& document, std::string_view project_id) {
  const auto* nodes = at(document, "nodes").if_array();
  if (nodes == nullptr) return fail("Invalid Board nodes");
  const bool v3 = integer_at_least(at(document, "schemaVersion"), 3);
  for (const auto& node : *nodes) {
    const auto& source = at(at(node, "data"), "previsSource");
    const auto* frozen =
        source.is_object() ? source.as_object().if_contains("sceneAssets") : nullptr;
    // Only an absent "sceneAssets" is skipped. A key that is present with null goes on to the
    // checks and fails, because it is not an array.
    if (frozen == nullptr) continue;
    if (!v3 || !source.as_object().contains("sceneDigest")) {
      return fail("Frozen Scene source requires Board v3 and scene digest");
    }
    // The scene is passed by address, so the pointer is not null and the comparison with the shot
    // takes place for every frozen source on this path.
    NUVRA_TRY(parse_frozen_scene_assets(*frozen, project_id, &at(source, "scene")));
  }
  for (const auto& node : *nodes) {
    if (!is_text(at(node, "type"), "scene_asset")) continue;
    if (!v3) return fail("Scene assets require Board schema v3");
    NUVRA_TRY(validate_scene_asset_node(node, project_id));
  }
  const auto* edges = at(document, "edges").if_array();
  if (edges == nullptr) return ok();
  // Targets that already have a Scene input. With two bound edges into "shot-1", the second
  // emplace reports a duplicate and the board is refused, even if both edges come from the same
  // asset.
  std::set<std::string> bound_targets;
  for (const auto& edge : *edges) {
    const bj::value* source = node_by_id(document, at(edge, "source"));
    const bool has_binding = edge.is_object() && edge.as_object().contains("sceneBinding");
    if (has_binding && source == nullptr) return fail("Scene source unavailable");
    // An edge matters if it carries a binding or starts at a scene asset. So an edge from a scene
    // asset without a binding is not skipped: it runs through the checks below and is refused.
    if (!has_binding && (source == nullptr || !is_text(at(*source, "type"), "scene_asset"))) {
      continue;
    }
    const bj::value* target = node_by_id(document, at(edge, "target"));
    if (target == nullptr) return fail("Scene target unavailable");
    const auto& request = at(at(*target, "data"), "request");
    if (!v3 || !is_text(at(edge, "kind"), "input") ||
        !is_text(at(*source, "type"), "scene_asset") ||
        !is_text(at(*target, "type"), "generation") ||
        !is_text(at(request, "capabilityId"), "video.generate") ||
        !is_integer(at(at(request, "shotPrevis"), "version"), 3)) {
      return fail("Invalid Scene binding relationship");
    }
    const auto& target_id = at(edge, "target");
    // Node lookup compares ids as JSON values, but the set stores strings, so the target id must
    // be text before as_string is called.
    if (!target_id.is_string()) return fail("Invalid Scene target");
    if (!bound_targets.emplace(target_id.as_string()).second) {
      return fail("Only one Scene input per shot is supported");
    }
    NUVRA_TRY_LET(SceneBinding binding, validate_scene_input_edge(edge));
    NUVRA_TRY_LET(bj::value selection, validate_scene_asset_node(*source, project_id));
    const auto& shot = at(request, "shotPrevis");
    // A spatial selection is complete once it equals the shot's environment selection. It has no
    // assetRef to resolve, hence the continue past the legacy checks.
    if (is_spatial_selection(selection)) {
      if (!is_environment(binding.slot) ||
          !is_text(at(at(shot, "environment"), "kind"), "spatial") ||
          at(at(shot, "environment"), "selection") != selection) {
        return fail("Spatial Scene slot mismatch");
      }
      continue;
    }
    NUVRA_TRY_LET(auto resolved, resolve_scene_slot(shot, binding.slot));
    // A legacy selection cannot feed an environment marked "spatial", even when that environment
    // also has a resolvable assetRef.
    if (is_environment(binding.slot) && is_text(at(at(shot, "environment"), "kind"), "spatial")) {
      return fail("Legacy Scene slot mismatch");
    }
    if (resolved.reference.kind != (is_background(binding.slot) ? "background" : "model")) {
      return fail("Scene resource slot kind mismatch");
    }
  }
  return ok();
}

// Applies to environment slots only. Shot and representation must both declare a scale with the
// same value, or both declare none: 0.01 against 0.01 passes, as does none against none, while 1
// against none fails.
Status check_environment_scale(const Slot& slot, const bj::value* shot,
                               const SceneRepresentationV1& representation) {
  if (!is_environment(slot)) return ok();
  if (representation.kind != "model" || representation.scale_evidence != "user_declared") {
    return fail("Spatial Scene scale differs from its fixed representation");
  }
  // Without a shot only the rules on the representation's kind and evidence apply, as there is no
  // second scale to compare.
  if (shot == nullptr) return ok();
  // Only numbers are scales: a missing key, null or any other value on either side is none.
  const bj::value& declared = at(at(*shot, "environment"), "metersPerUnit");
  const bool shot_has = declared.is_number();
  const bool representation_has =
      representation.meters_per_unit.has_value() && representation.meters_per_unit->is_number();
  if (!shot_has && !representation_has) return ok();
  if (shot_has && representation_has && numbers_equal(declared, *representation.meters_per_unit)) {
    return ok();
  }
  return fail("Spatial Scene scale differs from its fixed representation");
}

// Loads the manifest for the selected asset and revision and compares its digest before reading
// its contents, so a selection stays tied to the exact manifest it was made from. The chosen
// representation must exist, use meters and have scale evidence other than "unknown".
Status verify_spatial_scene_selection(storage::Connection& c, std::string_view project_id,
                                      const std::filesystem::path& root,
                                      const SceneAssetSelectionV2& selection) {
  NUVRA_TRY_LET(auto loaded,
                load_scene_manifest(c, project_id, root, selection.asset_id, selection.revision));
  if (loaded.second != selection.manifest_sha256) {
    return fail("Spatial Scene manifest digest mismatch");
  }
  const auto* manifest = std::get_if<SceneAssetManifestV2>(&loaded.first);
  if (manifest == nullptr) return fail("Selection is not a spatial Scene");
  const auto& reps = manifest->representations;
  auto chosen = std::find_if(reps.begin(), reps.end(),
                             [&](const auto& r) { return r.id == selection.representation_id; });
  if (chosen == reps.end()) return fail("Spatial Scene representation unavailable");
  if (chosen->scene_unit != "meters" || chosen->scale_evidence == "unknown") {
    return fail("Spatial Scene needs verified meter scale");
  }
  return ok();
}

// Runs the document-only checks first, so malformed input fails before storage is read. The parse
// has already matched the frozen resource with the shot; matching it here with the stored
// representation makes all three agree.
Status verify_frozen_scene_assets(storage::Connection& c, std::string_view project_id,
                                  const std::filesystem::path& root, const bj::value& frozen,
                                  const bj::value* shot) {
  NUVRA_TRY_LET(FrozenSceneAssetBinding parsed,
                parse_frozen_scene_assets(frozen, project_id, shot));
  if (const auto* spatial = std::get_if<FrozenSpatialSceneAsset>(&parsed)) {
    return verify_spatial_scene_selection(c, project_id, root, spatial->selection);
  }
  const auto& legacy = std::get<FrozenLegacySceneAsset>(parsed);
  NUVRA_TRY_LET(auto loaded, resolve_fixed_scene_selection(c, project_id, root, legacy.selection));
  if (!same_reference(loaded.representation.resource, legacy.resource)) {
    return fail("Frozen Scene resource mismatch");
  }
  NUVRA_TRY(check_environment_scale(legacy.slot, shot, loaded.representation));
  if (shot != nullptr) {
    // The slot is resolved a second time because parse_frozen_scene_assets compares only the
    // reference and does not return the mode, which is needed here.
    NUVRA_TRY_LET(auto resolved, resolve_scene_slot(*shot, legacy.slot));
    if (!mode_fits(resolved.mode, loaded.representation.kind)) {
      return fail("Frozen Scene representation mismatch");
    }
  }
  return ok();
}

// Compares frozen sources and bound edges with what storage holds. It does not repeat the board
// version, node type or one-input-per-target rules, which validate_board_scene_structure enforces.
Status verify_board_scene_sources(storage::Connection& c, std::string_view project_id,
                                  const std::filesystem::path& root, const bj::value& document) {
  const auto* nodes = at(document, "nodes").if_array();
  if (nodes == nullptr) return fail("Invalid Board nodes");
  for (const auto& node : *nodes) {
    const auto& source = at(at(node, "data"), "previsSource");
    const auto* frozen =
        source.is_object() ? source.as_object().if_contains("sceneAssets") : nullptr;
    if (frozen == nullptr) continue;
    NUVRA_TRY(verify_frozen_scene_assets(c, project_id, root, *frozen, &at(source, "scene")));
  }
  const auto* edges = at(document, "edges").if_array();
  if (edges == nullptr) return ok();
  for (const auto& edge : *edges) {
    if (!edge.is_object() || !edge.as_object().contains("sceneBinding")) continue;
    const bj::value* source = node_by_id(document, at(edge, "source"));
    if (source == nullptr) return fail("Scene source unavailable");
    NUVRA_TRY_LET(bj::value selection, validate_scene_asset_node(*source, project_id));
    const bj::value* target = node_by_id(document, at(edge, "target"));
    if (target == nullptr) return fail("Scene target unavailable");
    NUVRA_TRY_LET(SceneBinding binding, validate_scene_input_edge(edge));
    const bj::value& shot = at(at(at(*target, "data"), "request"), "shotPrevis");
    if (is_spatial_selection(selection)) {
      auto read = from_json_value<SceneAssetSelectionV2>(selection);
      if (!read) return fail("Invalid fixed spatial Scene selection");
      NUVRA_TRY(verify_spatial_scene_selection(c, project_id, root, *read));
      // The shot is compared with the selection written back from its struct, not with the node's
      // original JSON, so it must match the form that to_json_value produces.
      if (!is_environment(binding.slot) ||
          at(at(shot, "environment"), "selection") != to_json_value(*read)) {
        return fail("Spatial Scene slot does not match its fixed representation");
      }
      continue;
    }
    auto read = from_json_value<SceneAssetSelectionV1>(selection);
    if (!read) return fail("Invalid fixed Scene selection");
    NUVRA_TRY_LET(auto loaded, resolve_fixed_scene_selection(c, project_id, root, *read));
    NUVRA_TRY_LET(auto resolved, resolve_scene_slot(shot, binding.slot));
    NUVRA_TRY(check_environment_scale(binding.slot, &shot, loaded.representation));
    // The stored resource must be the very one the shot names, and the shot's mode must suit the
    // kind of representation. Matching the resource alone would let a panorama be shown as a
    // billboard.
    if (!same_reference(loaded.representation.resource, resolved.reference) ||
        !mode_fits(resolved.mode, loaded.representation.kind)) {
      return fail("Scene slot does not match its fixed representation");
    }
  }
  return ok();
}

// Turns the live binding of one node into the frozen list that parse_frozen_scene_assets reads. A
// node without a bound edge gives an empty optional, which is success and not an error. Storage is
// not consulted here.
Result<std::optional<bj::value>> freeze_scene_binding(
    const bj::value& document, std::string_view node_id,
    std::optional<std::string_view> document_text) {
  if (!at(document, "nodes").is_array()) return fail("Invalid Board nodes");
  // Holds pointers into `document`, which stay usable because the document is not changed during
  // the call.
  std::vector<const bj::value*> bound;
  if (const auto* edges = at(document, "edges").if_array()) {
    for (const auto& edge : *edges) {
      if (is_text(at(edge, "target"), node_id) && edge.as_object().contains("sceneBinding")) {
        bound.push_back(&edge);
      }
    }
  }
  if (bound.empty()) return std::optional<bj::value>();
  if (bound.size() > 1 || !integer_at_least(at(document, "schemaVersion"), 3)) {
    return fail("Invalid Scene source count or version");
  }
  // The id is wrapped in a JSON value because node_by_id compares ids in that form.
  const bj::value* target = node_by_id(document, bj::value(node_id));
  if (target == nullptr) return fail("Scene target unavailable");
  const bj::value* source = node_by_id(document, at(*bound[0], "source"));
  if (source == nullptr) return fail("Scene source unavailable");
  const auto& project = at(document, "projectId");
  if (!project.is_string()) return fail("Scene project unavailable");
  const std::string_view project_id = project.as_string();
  NUVRA_TRY_LET(bj::value selection, validate_scene_asset_node(*source, project_id));
  NUVRA_TRY_LET(SceneBinding binding, validate_scene_input_edge(*bound[0]));
  const bj::value& shot = at(at(at(*target, "data"), "request"), "shotPrevis");
  bj::object frozen;
  // A spatial freeze stores the selection and slot only. A legacy freeze also copies the shot's
  // resource, so that a later change to the shot's reference shows up as a mismatch.
  if (is_spatial_selection(selection)) {
    if (!is_environment(binding.slot)) return fail("Spatial Scene requires environment slot");
    frozen = bj::object{{"selection", selection}, {"slot", slot_value(binding.slot)}};
  } else {
    // The shot's text in the document's, found by the target's place among the nodes.
    const auto& nodes = at(document, "nodes").as_array();
    // Subtracting the array's start from the target pointer gives the node's index, for instance 2
    // for the third node. This works only because node_by_id returns a pointer into this same
    // array. Without a document text, shot_text is empty and the parsed value is used.
    const std::optional<std::string_view> shot_text =
        json::member_text_at(json::element_text_at(json::member_text_at(document_text, {"nodes"}),
                                                   static_cast<std::size_t>(target - nodes.data())),
                             {"data", "request", "shotPrevis"});
    NUVRA_TRY_LET(auto resolved, resolve_scene_slot(shot, binding.slot, shot_text));
    frozen = bj::object{{"selection", selection},
                        {"resource", bj::object{{"digest", resolved.reference.digest},
                                                {"relativePath", resolved.reference.relative_path},
                                                {"kind", resolved.reference.kind}}},
                        {"slot", slot_value(binding.slot)}};
  }
  bj::value list = bj::array{std::move(frozen)};
  // The new list goes through the same check that a saved one must pass, against the same shot.
  // This also catches what was not tested above, such as a resource kind that does not suit the
  // slot or a shot whose version is not 3.
  NUVRA_TRY(parse_frozen_scene_assets(list, project_id, &shot));
  return std::optional<bj::value>(std::move(list));
}

}  // namespace nuvra::domain::design_boards
