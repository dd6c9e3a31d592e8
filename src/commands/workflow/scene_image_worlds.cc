/*
 * Lists a project's world generation runs and turns one succeeded run into a save request for the
 * installed saver. Acceptance loads and checks the run on one connection, copies what the saver
 * needs into a SceneSpatialSave, then opens a second connection for the saver call. The saver is
 * the only state kept between calls here; it sits behind a mutex and is copied out before use.
 * Listing works without a saver, while acceptance needs one installed beforehand.
 */
#include "commands/workflow/scene_image_worlds.h"

#include <mutex>

#include <boost/json.hpp>

#include "domain/company/writable_project.h"
#include "domain/design_boards/spatial_resources.h"
#include "domain/design_boards/spatial_scene_manifest.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/installed_hooks.h"
#include "utils/record.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace wfc = domain::workflow_capabilities;
namespace db = domain::design_boards;

std::mutex saver_mutex;
SceneSpatialSaver installed_saver;

// Returns a copy, so the lock is released before the saver runs and a concurrent install cannot
// replace the function in the middle of a call.
SceneSpatialSaver current_saver() {
  std::lock_guard lock(saver_mutex);
  return installed_saver;
}

// Gives nullptr both for a missing key and for a value that is not an object. A key holding JSON
// null still gives a pointer, so callers must test for null themselves. The pointer refers into
// `value` and must not outlive it.
const bj::value* member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

Result<wfc::CapabilityRunRecord> load_scene_world_run_for_acceptance(storage::Connection& c,
                                                                     std::string_view run_id,
                                                                     std::string_view project_id) {
  NUVRA_TRY_LET(std::optional<wfc::CapabilityRunRecord> run, wfc::get_capability_run(c, run_id));
  if (!run) return fail("Scene generation not found");
  // A run of another project, capability or provider gets the same message, so the caller cannot
  // tell which of the three differed.
  if (run->project_id != project_id || run->capability_id != kSceneImageWorldCapability ||
      run->provider_id != "velkora") {
    return fail("Scene generation does not belong to this project");
  }
  return std::move(*run);
}

}  // namespace

void install_scene_spatial_saver(SceneSpatialSaver saver) {
  // Read before the move below, which leaves `saver` unspecified. Installing an empty function
  // clears the slot without noting a hook.
  const bool installed = static_cast<bool>(saver);
  std::lock_guard lock(saver_mutex);
  installed_saver = std::move(saver);
  if (installed) note_hook_installed("scene_spatial_saver");
}

Result<std::vector<wfc::CapabilityRunRecord>> list_scene_image_worlds(std::string_view project_id) {
  NUVRA_TRY_LET(storage::Connection connection, storage::open_app_database());
  // Only the failure matters here: the directory is dropped, but an error ends the listing before
  // the query.
  NUVRA_TRY(domain::company::project_workspace_dir(connection, project_id));
  wfc::CapabilityRunListQuery query;
  query.capability_id = std::string(kSceneImageWorldCapability);
  query.project_id = std::string(project_id);
  query.limit = kSceneImageWorldListLimit;
  return wfc::list_capability_runs_with_ledger_link(connection, query);
}

Result<bj::value> accept_scene_image_world(std::string_view project_id, std::string_view run_id,
                                           const bj::value& entry) {
  // Declared outside the block because it outlives the run and the first connection; its fields
  // are therefore copies.
  SceneSpatialSave save;
  {
    NUVRA_TRY_LET(storage::Connection connection, storage::open_app_database());
    NUVRA_TRY(domain::company::check_writable_project(connection, project_id));
    NUVRA_TRY_LET(wfc::CapabilityRunRecord run,
                  load_scene_world_run_for_acceptance(connection, run_id, project_id));
    if (run.status != "succeeded") return fail("Scene generation is not ready for acceptance");
    // Each value is read as its scene record here, in this order, so that the first bad one is
    // the one named, before the title is looked at.
    const bj::value* candidate = member(run.output, "candidate");
    if (candidate == nullptr) return fail("Scene candidate unavailable");
    if (!from_json_value<db::SceneSpatialRepresentationV2>(*candidate)) {
      return fail("Scene candidate invalid");
    }
    const bj::value* cover = member(run.output, "cover");
    // An absent cover and a null one both pass, and both become nullopt in the save.
    if (cover != nullptr && !cover->is_null() &&
        !from_json_value<db::SceneSpatialResourceV2>(*cover)) {
      return fail("Scene cover invalid");
    }
    const bj::value* source = member(run.output, "sourceTask");
    if (source == nullptr) return fail("Scene source unavailable");
    if (!from_json_value<db::SceneSpatialSourceTaskV2>(*source)) {
      return fail("Scene source invalid");
    }
    const bj::value* title = member(run.input, "title");
    if (title == nullptr || !title->is_string()) return fail("Scene title unavailable");
    // The saver receives the stored JSON itself; the records parsed above serve only as checks and
    // are discarded.
    save = SceneSpatialSave{
        std::string(project_id),
        run.id,
        std::string(title->get_string()),
        entry,
        *candidate,
        cover && !cover->is_null() ? std::optional<bj::value>(*cover) : std::nullopt,
        *source};
  }
  NUVRA_TRY_LET(storage::Connection connection, storage::open_app_database());
  SceneSpatialSaver saver = current_saver();
  if (!saver) return fail("Scene asset store is unavailable");
  return saver(connection, save);
}

}  // namespace nuvra::commands::workflow
