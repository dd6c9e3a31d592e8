// The scene asset handlers run their bodies inline, as the dispatcher delivers them; every
// refusal is the body's own text and the five spatial previews answer the file's bytes.
#include "commands/scene_assets/scene_asset_commands.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "commands/action_neighbours/neighbour_reads.h"
#include "commands/scene_assets/world_generation.h"
#include "commands/workflow/scene_image_worlds.h"
#include "domain/company/writable_project.h"
#include "domain/design_boards/scene_asset_reads.h"
#include "domain/design_boards/scene_asset_store.h"
#include "domain/design_boards/scene_representation_import.h"
#include "domain/design_boards/scene_selections.h"
#include "domain/design_boards/scene_spatial_save.h"
#include "domain/design_boards/spatial_scene_manifest.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"
#include "invoke/invocation.h"
#include "storage/app_database.h"
#include "storage_plane/roots.h"

namespace nuvra::commands::scene_assets {

namespace bj = boost::json;
namespace db = domain::design_boards;
namespace fs = std::filesystem;
using invoke::json_arg;
using invoke::RawBytes;

namespace {

// Looks only for an entry whose `kind` is the string "model". Input that is not an object, has no
// `representations` array, or holds entries of another shape answers false here, so malformed
// input goes on to the typed read in SaveSceneAssetArg, and that read words the refusal.
bool names_model_representation(const bj::value& input) {
  const bj::object* o = input.if_object();
  const bj::value* list = o ? o->if_contains("representations") : nullptr;
  if (!list || !list->is_array()) return false;
  for (const bj::value& r : list->get_array()) {
    const bj::object* ro = r.if_object();
    const bj::value* kind = ro ? ro->if_contains("kind") : nullptr;
    if (kind && kind->is_string() && kind->get_string() == "model") return true;
  }
  return false;
}

// The `input` of save_scene_asset. A model is refused before anything else is looked at, its
// keys unread: the typed record would refuse a model that carries another kind's keys first.
struct SaveSceneAssetArg {
  using type = db::SaveSceneAssetInput;
  // Reads the same argument twice: first as plain JSON for the model check, then as the typed
  // record. The order matters, because the typed read is reached only once no entry names a model.
  Result<type> read(const invoke::Invocation& invocation) const {
    NUVRA_TRY_LET(bj::value raw, invoke::arg<bj::value>(invocation, "input"));
    if (names_model_representation(raw)) {
      return fail(std::string("3D scene imports are not available in Faroven"));
    }
    return invoke::arg<type>(invocation, "input");
  }
  static type&& pass(type& value) { return std::move(value); }
};

// The page for a listing that has no project to show. Only the name is filled in; the project id
// and the items stay as the record constructs them.
db::SceneAssetListPage scene_asset_default_page() {
  db::SceneAssetListPage page;
  page.project_name = "Default Workspace";
  return page;
}

// The name is bound as a parameter, and EXISTS yields one row holding 0 or 1. A statement that
// cannot be prepared, bound or stepped also answers false, so callers see it as a missing table.
bool table_exists(storage::Connection& c, std::string_view table) {
  auto s = c.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)");
  if (!s || !s->bind_text(1, table)) return false;
  auto step = s->step();
  return step && *step == storage::StepResult::kRow && s->column_int64(0) == 1;
}

// Turns an accepted run's stored JSON back into typed records and saves them as a spatial scene.
// Each part is parsed before the workspace is looked up or anything is written, so a malformed
// candidate, entry, cover or source ends the call with its own message and no save. The receipt
// goes back as JSON because that is the type the installed saver answers with.
Result<bj::value> save_accepted_world(storage::Connection& c, const workflow::SceneSpatialSave& s) {
  auto candidate = from_json_value<db::SceneSpatialRepresentationV2>(s.candidate);
  if (!candidate) return fail("Scene candidate invalid");
  auto entry = from_json_value<db::SceneSpatialEntryV2>(s.entry);
  if (!entry) return fail("Invalid spatial entry");
  // The candidate already carries an entry, the fixed one from world_candidate. The entry given at
  // acceptance replaces it, so the saved scene opens where the caller chose.
  candidate->entry = *entry;
  db::SceneSpatialSaveRequest request;
  // A cover is optional: without one the request goes out with its cover unset. One that is
  // present but does not parse fails the whole save rather than being dropped.
  if (s.cover) {
    auto cover = from_json_value<db::SceneSpatialResourceV2>(*s.cover);
    if (!cover) return fail("Scene cover invalid");
    request.cover = std::move(*cover);
  }
  auto source = from_json_value<db::SceneSpatialSourceTaskV2>(s.source_task);
  if (!source) return fail("Scene source invalid");
  request.project_id = s.project_id;
  // Both ids derive from the run id, so run "r1" becomes asset "r1" under operation "accept-r1".
  // Accepting the same run again therefore asks for the same asset and operation instead of making
  // up a second one.
  request.asset_id = s.run_id;
  request.operation_id = "accept-" + s.run_id;
  // Zero says that no earlier revision is expected, which fits an asset that this save creates.
  request.expected_revision = 0;
  request.title = s.title;
  request.representations.push_back(std::move(*candidate));
  request.source_task = std::move(*source);
  NUVRA_TRY_LET(fs::path root, domain::company::project_workspace_dir(c, s.project_id));
  NUVRA_TRY_LET(db::SceneAssetSaveReceipt receipt,
                db::save_spatial_scene_revision(c, s.project_id, root, request));
  return to_json_value(receipt);
}

}  // namespace

// Registering the commands does not do this. It has to be called separately before
// accept_scene_image_world can reach save_accepted_world.
void install_scene_asset_spatial_saver() {
  workflow::install_scene_spatial_saver(save_accepted_world);
}

// An empty project id means the default workspace project; with neither a project nor a cursor
// a missing database or project is an empty first page rather than an error.
Result<db::SceneAssetListPage> list_scene_assets(std::optional<std::string> project_id,
                                                   std::optional<std::string> cursor,
                                                   std::optional<std::uint32_t> limit) {
  // The limit is both the default and the ceiling. Values outside it are refused, not clamped: 0
  // and 25 both fail, while a missing limit means 24.
  const std::uint32_t page_limit = limit.value_or(24);
  if (page_limit < 1 || page_limit > 24) return fail("Scene page limit must be 1..24");
  // This has to come before `open_call` is worked out, so that an empty id counts as no project at
  // all. An empty cursor is not reset and still counts as a cursor.
  if (project_id && project_id->empty()) project_id.reset();
  const bool open_call = !project_id && !cursor;
  // With an error code, fs::exists answers false instead of throwing when the lookup itself fails,
  // so a path that cannot be examined is handled like a missing database.
  std::error_code ec;
  if (!fs::exists(storage_plane::app_db_path(), ec)) {
    if (open_call) return scene_asset_default_page();
    return fail("Project not found");
  }
  auto c = storage::open_app_database();
  if (!c) return fail("Project database unavailable");
  NUVRA_TRY_LET(auto project,
                action_neighbours::find_default_workspace_project(
                    *c, project_id ? std::optional<std::string_view>(*project_id) : std::nullopt));
  if (!project) {
    // A caller who named a project or brought a cursor is continuing something specific, so an
    // empty page would mislead; only the open call gets one.
    if (open_call) return scene_asset_default_page();
    return fail("Project not found or archived");
  }
  // The project is written into the answer before the table check, so a project whose database has
  // no scene table yet still answers with its own id and name and no items.
  db::SceneAssetListPage answer;
  answer.project_id = project->id;
  answer.project_name = project->name;
  if (!table_exists(*c, "project_scene_assets")) return answer;
  NUVRA_TRY_LET(fs::path root, domain::company::project_workspace_dir(*c, project->id));
  NUVRA_TRY_LET(db::SceneAssetPage page,
                db::list_scene_asset_page(*c, project->id, root, cursor, page_limit));
  answer.items = std::move(page.items);
  answer.warnings = std::move(page.warnings);
  answer.has_more = page.has_more;
  answer.next_cursor = std::move(page.next_cursor);
  return answer;
}

// Adds the commands one by one and stops at the first that fails, so the later ones are then not
// added. The json_arg entries follow the order of the handler's parameters; swapping two of the
// same type, such as projectId and assetId, would still compile and pass the wrong values.
Status register_scene_asset_commands(invoke::CommandTable& table) {
  using invoke::add_sync_command;
  NUVRA_TRY(add_sync_command(table, "list_scene_assets", list_scene_assets,
                             json_arg<std::optional<std::string>>("projectId"),
                             json_arg<std::optional<std::string>>("cursor"),
                             json_arg<std::optional<std::uint32_t>>("limit")));
  NUVRA_TRY(add_sync_command(
      table, "get_scene_asset_revision",
      [](std::string project_id, std::string asset_id, std::uint32_t revision) {
        return db::load_scene_asset_revision(project_id, asset_id, revision);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("assetId"),
      json_arg<std::uint32_t>("revision")));
  // This command and preview_scene_asset take the V1 selection, while the revision previews
  // further down take V2. The two are separate record types and are not interchangeable.
  NUVRA_TRY(add_sync_command(
      table, "resolve_scene_asset_selection",
      [](db::SceneAssetSelectionV1 selection) {
        return db::resolve_scene_asset_selection(selection);
      },
      json_arg<db::SceneAssetSelectionV1>("selection")));
  NUVRA_TRY(add_sync_command(
      table, "preview_scene_asset",
      [](db::SceneAssetSelectionV1 selection) {
        return db::preview_fixed_scene_representation(selection);
      },
      json_arg<db::SceneAssetSelectionV1>("selection")));
  NUVRA_TRY(add_sync_command(
      table, "import_scene_representation",
      [](db::ImportSceneRepresentationInput input) {
        return db::import_scene_representation(input);
      },
      json_arg<db::ImportSceneRepresentationInput>("input")));
  // Pairs each candidate preview with the file format it asks for, so that both commands share one
  // handler body.
  struct Candidate {
    const char* command;
    const char* format;
  };
  for (const Candidate& candidate :
       {Candidate{"preview_scene_spatial_candidate", "spz"},
        Candidate{"preview_scene_spatial_candidate_collider", "glb"}}) {
    // The format is copied into a string the handler owns. Capturing `candidate` by reference
    // would leave the stored handler pointing at a loop element that is gone once registration
    // ends.
    NUVRA_TRY(add_sync_command(
        table, candidate.command,
        [format = std::string(candidate.format)](
            std::string project_id, db::SceneSpatialResourceV2 resource) -> Result<RawBytes> {
          NUVRA_TRY_LET(std::string bytes,
                        db::read_spatial_candidate_resource(project_id, resource, format));
          return RawBytes{std::move(bytes)};
        },
        json_arg<std::string>("projectId"), json_arg<db::SceneSpatialResourceV2>("resource")));
  }
  // The same arrangement for saved revisions: the selection names the revision and the part picks
  // which of its files is read. The part is captured by value for the same reason as the format
  // above.
  struct Revision {
    const char* command;
    db::SpatialRevisionPart part;
  };
  for (const Revision& revision :
       {Revision{"preview_scene_spatial_revision", db::SpatialRevisionPart::kVisual},
        Revision{"preview_scene_spatial_collider", db::SpatialRevisionPart::kCollider},
        Revision{"preview_scene_spatial_cover", db::SpatialRevisionPart::kCover}}) {
    NUVRA_TRY(add_sync_command(
        table, revision.command,
        [part = revision.part](db::SceneAssetSelectionV2 selection) -> Result<RawBytes> {
          NUVRA_TRY_LET(std::string bytes, db::read_spatial_revision_resource(selection, part));
          return RawBytes{std::move(bytes)};
        },
        json_arg<db::SceneAssetSelectionV2>("selection")));
  }
  // The gateway exchanges run off the delivering thread.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "submit_scene_image_world", "submit_scene_image_world",
      [](std::string project_id, domain::workflow::PrevisAssetRef input_image, std::string title,
         std::optional<std::string> prompt) {
        return submit_scene_image_world(project_id, input_image, title, prompt);
      },
      json_arg<std::string>("projectId"), json_arg<domain::workflow::PrevisAssetRef>("inputImage"),
      json_arg<std::string>("title"), json_arg<std::optional<std::string>>("prompt")));
  // One poll can do more than ask for a status: when the world is complete it also downloads the
  // visual and, where listed, the collider and the thumbnail before it answers.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "poll_scene_image_world", "poll_scene_image_world",
      [](std::string project_id, std::string run_id) {
        return poll_scene_image_world(project_id, run_id);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("runId")));
  NUVRA_TRY(add_sync_command(
      table, "list_scene_image_worlds",
      [](std::string project_id) { return workflow::list_scene_image_worlds(project_id); },
      json_arg<std::string>("projectId")));
  // The entry is parsed into its record first, so a malformed one is refused before the run is
  // touched. It then travels as JSON, and save_accepted_world parses it again on the far side.
  NUVRA_TRY(add_sync_command(
      table, "accept_scene_image_world",
      [](std::string project_id, std::string run_id,
         db::SceneSpatialEntryV2 entry) -> Result<db::SceneAssetSaveReceipt> {
        NUVRA_TRY_LET(bj::value saved,
                      workflow::accept_scene_image_world(project_id, run_id, to_json_value(entry)));
        // Back into the record, so the receipt keeps its declared key order.
        return from_json_value<db::SceneAssetSaveReceipt>(saved);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("runId"),
      json_arg<db::SceneSpatialEntryV2>("entry")));
  // Uses SaveSceneAssetArg in place of json_arg so that the model refusal runs before the typed
  // parse. With the plain reader, an input naming a model would be answered with the record's own
  // parse error whenever its keys do not fit.
  NUVRA_TRY(add_sync_command(
      table, "save_scene_asset",
      [](const db::SaveSceneAssetInput& input) { return db::save_scene_asset(input); },
      SaveSceneAssetArg{}));
  NUVRA_TRY(add_sync_command(
      table, "archive_scene_asset",
      [](std::string project_id, std::string asset_id, std::uint32_t expected_revision) {
        return db::archive_scene_asset(project_id, asset_id, expected_revision);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("assetId"),
      json_arg<std::uint32_t>("expectedRevision")));
  return ok();
}

invoke::CommandFamily scene_asset_command_family() {
  return invoke::CommandFamily{.name = "scene_assets",
                               .register_commands = register_scene_asset_commands};
}

}  // namespace nuvra::commands::scene_assets
