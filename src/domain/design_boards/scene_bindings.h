// Scene assets placed on a board and bound by one input edge to a slot (background,
// environment or a prop) of a video generation's shot previs: the structural checks of the
// board document, the checks against the stored scene revisions, and the frozen copy of a
// binding that travels with a job. Every operation only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/design_boards/frozen_scene_slots.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::design_boards {

struct SceneBinding {
  std::uint64_t schema_version = 0;
  Slot slot;
};

struct ResolvedSceneSlot {
  PrevisAssetRef reference;
  std::optional<std::string> mode;
};

// A copy of the node's selection as written.
Result<boost::json::value> validate_scene_asset_node(const boost::json::value& node,
                                                     std::string_view project_id);
Result<SceneBinding> validate_scene_input_edge(const boost::json::value& edge);
// The texts of a board document's nodes and of its edges, by their place in the document; none
// where an item's text is not at hand.
struct BoardItemTexts {
  std::vector<std::optional<std::string_view>> nodes;
  std::vector<std::optional<std::string_view>> edges;
};
// The items' texts in `document_text`, the text `document` was parsed from.
BoardItemTexts board_item_texts(const boost::json::value& document, std::string_view document_text);
// The records inside a board document's free members, each read from its own text when that
// names a key twice (the parsed document kept only the last value), and refused as the document
// check refuses one that does not read: a scene asset node's selection, a previs source's scene
// and frozen scene assets, a generation request's shot previs, the context snapshot references;
// an edge's scene binding, read member by member, as an invalid binding.
Status check_board_record_texts(const boost::json::value& document, const BoardItemTexts& texts);
// The same for a document and its whole text; nothing to do when the text names no key twice.
Status check_board_record_texts(const boost::json::value& document, std::string_view document_text);
// `shot_text`, when given, is the text `shot` was parsed from: the slot's asset reference does
// not read when its own text there names a key twice.
Result<ResolvedSceneSlot> resolve_scene_slot(
    const boost::json::value& shot, const Slot& slot,
    std::optional<std::string_view> shot_text = std::nullopt);
// The last step of the board document check.
Status validate_board_scene_structure(const boost::json::value& document,
                                      std::string_view project_id);
// `shot` null means no shot to compare with.
Result<FrozenSceneAssetBinding> parse_frozen_scene_assets(const boost::json::value& frozen,
                                                          std::string_view project_id,
                                                          const boost::json::value* shot);
Status verify_spatial_scene_selection(storage::Connection& c, std::string_view project_id,
                                      const std::filesystem::path& root,
                                      const SceneAssetSelectionV2& selection);
Status verify_frozen_scene_assets(storage::Connection& c, std::string_view project_id,
                                  const std::filesystem::path& root,
                                  const boost::json::value& frozen, const boost::json::value* shot);
// Run inside the write transaction of every create, commit and restore.
Status verify_board_scene_sources(storage::Connection& c, std::string_view project_id,
                                  const std::filesystem::path& root,
                                  const boost::json::value& document);
// None when the node has no scene input edge, else the one-element frozen list. With the
// document's text, the shot's asset reference is read as resolve_scene_slot reads it with its
// text.
Result<std::optional<boost::json::value>> freeze_scene_binding(
    const boost::json::value& document, std::string_view node_id,
    std::optional<std::string_view> document_text = std::nullopt);
Status check_environment_scale(const Slot& slot, const boost::json::value* shot,
                               const SceneRepresentationV1& representation);

}  // namespace nuvra::domain::design_boards
