// The design board commands over the board store and the previs asset store.
#include "commands/design_boards/design_board_commands.h"

#include <optional>
#include <string>

#include <boost/json.hpp>

#include "commands/design_boards/pose_inspection.h"
#include "commands/design_boards/scene_proposal.h"
#include "domain/design_boards/board_commit.h"
#include "domain/design_boards/board_library.h"
#include "domain/design_boards/board_references.h"
#include "domain/design_boards/board_store.h"
#include "domain/design_boards/grid_split.h"
#include "domain/design_boards/previs_asset_import.h"
#include "domain/design_boards/previs_asset_listing.h"
#include "domain/design_boards/previs_poses.h"
#include "domain/design_boards/previs_preset_packages.h"
#include "domain/design_boards/previs_presets.h"
#include "domain/design_boards/previs_proposal_runs.h"
#include "domain/design_boards/previs_shots.h"
#include "domain/design_boards/video_posters.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"
#include "utils/record.h"

namespace nuvra::commands::design_boards {

namespace bj = boost::json;
namespace db = domain::design_boards;
using invoke::json_arg;

// Binds each design board command name to a short lambda that forwards to a domain or sibling
// function, so argument decoding stays here and the work stays there. Descriptors stand in the
// same order as the lambda's parameters and match them by position, not by the JSON key. Blocking
// commands carry a second name after the command name; sync commands have none. Registration ends
// at the first failure, and entries added before it are not taken back here. Where a domain result
// needs another shape, the lambda converts it before answering.
Status register_design_board_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "import_design_board_previs_recording", "design_board_import_previs_recording",
      [](std::string project_id, std::string source_path, std::uint32_t fps) {
        return domain::design_boards::design_board_import_previs_recording(project_id,
                                                                           source_path, fps);
      },
      invoke::json_arg<std::string>("projectId"), invoke::json_arg<std::string>("sourcePath"),
      invoke::json_arg<std::uint32_t>("fps")));
  // Rows and columns share one type and sit side by side, so swapping their descriptors would
  // still compile: a request for 2 rows and 3 columns would then be cut as 3 by 2.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "split_design_board_image", "design_board_split_image",
      [](std::string project_id, std::string source_path, std::uint32_t rows,
         std::uint32_t columns) {
        return domain::design_boards::design_board_split_image(project_id, source_path, rows,
                                                               columns);
      },
      invoke::json_arg<std::string>("projectId"), invoke::json_arg<std::string>("sourcePath"),
      invoke::json_arg<std::uint32_t>("rows"), invoke::json_arg<std::uint32_t>("columns")));
  // This command answers with an error in each case: either the one from the file check, or the
  // refusal that follows a passed check. The lambda owns the path, so the view handed on stays
  // valid for the call.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "previs_pose_image_inspect", "previs_pose_image_inspect",
      [](std::string path) { return previs_pose_image_inspect(path); },
      invoke::json_arg<std::string>("path")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "previs_pose_video_inspect", "previs_pose_video_inspect",
      [](std::string path) { return previs_pose_video_inspect(path); },
      invoke::json_arg<std::string>("path")));
  // Neither probe fails: every problem is no still or no duration.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "design_board_video_still", "design_board_video_still",
      [](std::string path) { return domain::design_boards::design_board_video_still(path); },
      invoke::json_arg<std::string>("path")));
  // The domain function has a more general name than the command, because it takes only a path and
  // needs no project or board.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "design_board_video_duration", "design_board_video_duration",
      [](std::string path) { return domain::design_boards::probe_media_duration(path); },
      invoke::json_arg<std::string>("path")));
  // The seed is optional and travels in two forms, the parsed value and the kept text. A
  // Boost.JSON object holds one member per key, so {"a":1,"a":2} parses to a single "a", and the
  // value alone cannot show that the key was written twice.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_or_create_design_board", "design_board_get_or_create",
      [](std::string project_id,
         invoke::ValueArgKeepingDoubledText<std::optional<bj::value>>::Kept seed) {
        return db::get_or_create_design_board(project_id, seed.value, seed.text);
      },
      json_arg<std::string>("projectId"),
      invoke::value_arg_keeping_doubled_text<std::optional<bj::value>>("seed")));
  // The pairs name which JSON members of the input have their text kept and which string field of
  // the record receives it. A further member that needs its text kept must get both a field in the
  // record and a pair here.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "commit_design_board", "design_board_commit",
      [](db::DesignBoardCommitInput input) { return db::commit_design_board(input); },
      invoke::record_arg_keeping_doubled_members<db::DesignBoardCommitInput>(
          "input", {{"document", &db::DesignBoardCommitInput::document_text},
                    {"patch", &db::DesignBoardCommitInput::patch_text}})));
  // The board id is taken as a free JSON value, so an id that is not a string also gets past this
  // layer and is left to the store. Both revisions are 64-bit integers, so only their order tells
  // target from expected.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "restore_design_board_revision", "design_board_restore",
      [](std::string project_id, bj::value board_id, std::int64_t target, std::int64_t expected) {
        return db::restore_design_board_revision(project_id, board_id, target, expected);
      },
      json_arg<std::string>("projectId"), json_arg<bj::value>("boardId"),
      json_arg<std::int64_t>("targetRevision"), json_arg<std::int64_t>("expectedRevision")));
  // An absent project id is handed on as an empty optional; which boards that covers is the
  // store's choice, not this layer's.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "list_design_boards", "design_board_list",
      [](const std::optional<std::string>& project_id) {
        return db::list_design_boards(project_id);
      },
      json_arg<std::optional<std::string>>("projectId")));
  // Sync commands run inline, so the store call holds the caller until it is done. Moving one to
  // the blocking form also means giving it a second name.
  NUVRA_TRY(invoke::add_sync_command(
      table, "get_design_board",
      [](std::string project_id, std::string board_id) {
        return db::get_design_board(project_id, board_id);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("boardId")));
  // The seed is required here, unlike in get_or_create_design_board. Note the order in the domain
  // call: the title comes between the seed's value and its kept text, while the descriptors list
  // the seed first and the title last.
  NUVRA_TRY(invoke::add_sync_command(
      table, "create_design_board",
      [](std::string project_id, invoke::ValueArgKeepingDoubledText<bj::value>::Kept seed,
         std::string title) {
        return db::create_design_board(project_id, seed.value, title, seed.text);
      },
      json_arg<std::string>("projectId"), invoke::value_arg_keeping_doubled_text("seed"),
      json_arg<std::string>("title")));
  // All three arguments are strings, so the compiler cannot catch a changed order; keep
  // parameters, descriptors and the domain call in step.
  NUVRA_TRY(invoke::add_sync_command(
      table, "duplicate_design_board",
      [](std::string project_id, std::string board_id, std::string title) {
        return db::duplicate_design_board(project_id, board_id, title);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("boardId"),
      json_arg<std::string>("title")));
  // Title and archived state are both optional, so a caller can send just the one it changes.
  NUVRA_TRY(invoke::add_sync_command(
      table, "update_design_board_metadata",
      [](std::string project_id, std::string board_id, std::optional<std::string> title,
         std::optional<bool> archived) -> Result<bj::value> {
        // The update yields only a status, so success is answered with a JSON null. The lambda
        // spells out its return type because the error path and the null are different types that
        // could not be deduced as one.
        NUVRA_TRY(db::update_design_board_metadata(project_id, board_id, title, archived));
        return bj::value(nullptr);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("boardId"),
      json_arg<std::optional<std::string>>("title"), json_arg<std::optional<bool>>("archived")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "import_design_board_reference",
      [](std::string project_id, std::string source_path) {
        return db::import_design_board_reference(project_id, source_path);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("sourcePath")));
  NUVRA_TRY(invoke::add_blocking_command(table, "list_previs_poses", "previs_pose_list",
                                         []() { return db::list_previs_saved_poses(); }));
  // The pose is accepted as free JSON; its shape is not looked at before the domain function
  // receives it.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "save_previs_pose", "previs_pose_save",
      [](std::string name, bj::value pose) { return db::save_previs_saved_pose(name, pose); },
      json_arg<std::string>("name"), json_arg<bj::value>("pose")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "delete_previs_pose", "previs_pose_delete",
      [](std::string id) { return db::delete_previs_saved_pose(id); },
      json_arg<std::string>("id")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "list_previs_project_assets", "previs_project_assets_list",
      [](std::string project_id) { return db::list_previs_project_assets(project_id); },
      json_arg<std::string>("projectId")));
  // The store function takes a JSON value as the board id, so the string is wrapped. Declaring the
  // argument as a string means an id of another type does not get this far, while the restore
  // command lets it through.
  NUVRA_TRY(invoke::add_sync_command(
      table, "list_design_board_revisions",
      [](std::string project_id, std::string board_id) {
        return db::list_design_board_revisions(project_id, bj::value(board_id));
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("boardId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "list_design_board_previs_shots", "design_board_previs_shots_list",
      [](std::string project_id) { return db::list_design_board_previs_shots(project_id); },
      json_arg<std::string>("projectId")));
  // The kind is passed on as plain text. A new kind therefore needs no change in this command.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "import_previs_asset", "previs_asset_import",
      [](std::string project_id, std::string source_path, std::string kind) {
        return db::import_previs_asset(project_id, source_path, kind);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("sourcePath"),
      json_arg<std::string>("kind")));
  // The reference is read into its record before the lambda runs, so the body works with typed
  // fields and not with raw JSON.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "resolve_previs_asset", "previs_asset_resolve",
      [](std::string project_id, db::PrevisAssetRef asset_ref) {
        return db::resolve_previs_asset(project_id, asset_ref);
      },
      json_arg<std::string>("projectId"), json_arg<db::PrevisAssetRef>("assetRef")));
  // Presets answer with every key; their files leave an empty list of dependencies out.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "list_previs_presets", "previs_preset_list", []() -> Result<OrderedJson> {
        // A failed listing returns here, so the answer is built only from a complete list.
        NUVRA_TRY_LET(db::PrevisPresetList list, db::list_previs_presets());
        return db::previs_preset_list_answer(list);
      }));
  // The project id is optional: a preset can be saved without naming a project.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "save_previs_preset", "previs_preset_save",
      [](std::string name, bj::value scene,
         std::optional<std::string> project_id) -> Result<OrderedJson> {
        // The scene is moved because this is its last use; a later line that reads it would find a
        // moved-from value.
        NUVRA_TRY_LET(db::PrevisPreset preset,
                      db::save_previs_preset(name, std::move(scene), project_id));
        return db::previs_preset_answer(preset);
      },
      json_arg<std::string>("name"), json_arg<bj::value>("scene"),
      json_arg<std::optional<std::string>>("projectId")));
  // Name and archived state are both required here, unlike the board metadata command, so a caller
  // that only renames must send the current archived state too. The expected revision is an
  // unsigned 32-bit number, narrower than the signed 64-bit revisions of the boards.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "update_previs_preset", "previs_preset_update",
      [](std::string id, std::uint32_t expected_revision, std::string name,
         bool archived) -> Result<OrderedJson> {
        NUVRA_TRY_LET(db::PrevisPreset preset,
                      db::update_previs_preset(id, expected_revision, name, archived));
        return db::previs_preset_answer(preset);
      },
      json_arg<std::string>("id"), json_arg<std::uint32_t>("expectedRevision"),
      json_arg<std::string>("name"), json_arg<bool>("archived")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "prepare_previs_preset", "previs_preset_prepare",
      [](std::string project_id, std::string preset_id) {
        return db::prepare_previs_preset(project_id, preset_id);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("presetId")));
  // This uses the same reference record as resolve_previs_asset but looks it up under a preset id,
  // not a project id. Both ids are strings, so passing the wrong one is not a type error.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "resolve_previs_preset_asset", "previs_preset_asset_resolve",
      [](std::string preset_id, db::PrevisAssetRef asset_ref) {
        return db::resolve_previs_preset_asset(preset_id, asset_ref);
      },
      json_arg<std::string>("presetId"), json_arg<db::PrevisAssetRef>("assetRef")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "export_previs_preset_package", "previs_preset_export",
      [](std::string preset_id, std::string destination_path) {
        return db::export_previs_preset_package(preset_id, destination_path);
      },
      json_arg<std::string>("presetId"), json_arg<std::string>("destinationPath")));
  // An imported preset goes through the same conversion as a saved or updated one, so the
  // interface can treat all three answers alike.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "import_previs_preset_package", "previs_preset_import",
      [](std::string source_path) -> Result<OrderedJson> {
        NUVRA_TRY_LET(db::PrevisPreset preset, db::import_previs_preset_package(source_path));
        return db::previs_preset_answer(preset);
      },
      json_arg<std::string>("sourcePath")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "previs_scene_proposal_start", "previs_scene_proposal_start",
      [](db::PrevisSceneProposalInput input) -> Result<db::PrevisSceneProposalStartResult> {
        // The guard comes first because starting a proposal creates a run record and launches a
        // model request; in read-only mode neither may happen. The start then answers with the run
        // id, without waiting for the model.
        NUVRA_TRY(storage::guard_read_only_write("previs_scene_proposal.start"));
        return start_scene_proposal(input);
      },
      json_arg<db::PrevisSceneProposalInput>("input")));
  // Inline and unguarded: asking a run to stop changes nothing stored.
  NUVRA_TRY(invoke::add_sync_command(
      table, "previs_scene_proposal_cancel",
      [](std::string run_id) { return db::cancel_scene_proposal_run(run_id); },
      json_arg<std::string>("runId")));
  // Reached only when every registration above has succeeded.
  return ok();
}

// The family stores the function without calling it; the commands enter a table only when the
// holder of the family runs register_commands.
invoke::CommandFamily design_board_command_family() {
  return invoke::CommandFamily{.name = "design_boards",
                               .register_commands = register_design_board_commands};
}

}  // namespace nuvra::commands::design_boards
