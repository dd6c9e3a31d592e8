// The design board commands over the board store and the previs asset store.
#include "commands/design_boards/design_board_commands.h"

#include <optional>
#include <string>

#include <boost/json.hpp>

#include "domain/design_boards/board_store.h"
#include "domain/design_boards/previs_asset_import.h"
#include "domain/design_boards/previs_shots.h"
#include "domain/design_boards/scene_representation_import.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::design_boards {

namespace bj = boost::json;
namespace db = domain::design_boards;
using invoke::json_arg;

Status register_design_board_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_or_create_design_board", "design_board_get_or_create",
      [](std::string project_id, std::optional<bj::value> seed) -> Result<bj::value> {
        NUVRA_TRY_LET(auto record, db::get_or_create_design_board(project_id, seed));
        return db::to_json_value(record);
      },
      json_arg<std::string>("projectId"), json_arg<std::optional<bj::value>>("seed")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "list_design_board_revisions",
      [](std::string project_id, std::string board_id) -> Result<bj::value> {
        NUVRA_TRY_LET(auto listed,
                      db::list_design_board_revisions(project_id, bj::value(board_id)));
        bj::array out;
        for (const auto& s : listed) out.push_back(db::to_json_value(s));
        return bj::value(std::move(out));
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("boardId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "list_design_board_previs_shots", "design_board_previs_shots_list",
      [](std::string project_id) -> Result<bj::value> {
        NUVRA_TRY_LET(auto shots, db::list_design_board_previs_shots(project_id));
        bj::array out;
        for (const auto& s : shots) out.push_back(db::to_json_value(s));
        return bj::value(std::move(out));
      },
      json_arg<std::string>("projectId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "import_previs_asset", "previs_asset_import",
      [](std::string project_id, std::string source_path, std::string kind) {
        return db::import_previs_asset(project_id, source_path, kind);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("sourcePath"),
      json_arg<std::string>("kind")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "resolve_previs_asset", "previs_asset_resolve",
      [](std::string project_id, db::PrevisAssetRef asset_ref) {
        return db::resolve_previs_asset(project_id, asset_ref);
      },
      json_arg<std::string>("projectId"), json_arg<db::PrevisAssetRef>("assetRef")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "import_scene_representation", "scene_representation_import",
      [](db::ImportSceneRepresentationInput input) {
        return db::import_scene_representation(input);
      },
      json_arg<db::ImportSceneRepresentationInput>("input")));
  return ok();
}

invoke::CommandFamily design_board_command_family() {
  return invoke::CommandFamily{.name = "design_boards",
                               .register_commands = register_design_board_commands};
}

}  // namespace nuvra::commands::design_boards
