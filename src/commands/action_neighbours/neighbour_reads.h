// Small operations of neighbouring features reached from the desktop: the capture overlay's
// appearance, image material revisions, the material library's listings and removal, the
// brand and product proposals read from a website, and waking a company role now; their commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/project_lookups.h"
#include "domain/company/role_scheduler_rows.h"
#include "domain/image_materials/candidate_acceptance.h"
#include "domain/image_materials/character_sheets.h"
#include "domain/image_materials/material_profile.h"
#include "domain/image_materials/material_set_listings.h"
#include "invoke/command_family.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::action_neighbours {

// The project row of the workspace lookup.
using WorkspaceProject = domain::company::WorkspaceProjectRow;
// The unarchived project with the id, or the default workspace's when none is given.
Result<std::optional<WorkspaceProject>> find_default_workspace_project(
    storage::Connection& connection, std::optional<std::string_view> project_id);

// The image material store, which checks each revision's manifest and its pictures.
class ImageMaterialStore {
 public:
  virtual ~ImageMaterialStore() = default;
  virtual Result<RawJson> load_image_material_revision(storage::Connection& connection,
                                                       const WorkspaceProject& project,
                                                       std::string_view set_id,
                                                       std::int64_t revision) const;
  virtual Result<RawJson> load_latest_image_material_revision(storage::Connection& connection,
                                                              const WorkspaceProject& project,
                                                              std::string_view set_id) const;
};
const ImageMaterialStore& image_material_store();

// app.db opened read-only and without migrations; "Project not found" for a missing or
// archived project.
// The records of this family answer in their own key order, not as free values.
Result<RawJson> read_image_material_revision(std::string_view project_id, std::string_view set_id,
                                             std::int64_t revision);
Result<RawJson> read_latest_image_material_revision(std::string_view project_id,
                                                    std::string_view set_id);

// The library of a project: its live sets loaded and checked, or a page of their summaries.
// Before app.db exists the default workspace answers empty lists and a named project is "Project
// not found".
struct ImageMaterialSetListResult {
  std::string project_id;
  std::string project_name;
  std::string project_directory;
  std::vector<domain::image_materials::ImageMaterialSet> sets;
  std::vector<domain::image_materials::ImageMaterialSetWarning> warnings;
};
NUVRA_RECORD(ImageMaterialSetListResult, "ImageMaterialSetListResult",
             field("projectId", &T::project_id), field("projectName", &T::project_name),
             field("projectDirectory", &T::project_directory), field("sets", &T::sets),
             field("warnings", &T::warnings))
struct ImageMaterialSetSummaryPage {
  std::string project_id;
  std::string project_name;
  std::string project_directory;
  std::vector<domain::image_materials::ImageMaterialSetSummary> items;
  std::optional<std::string> next_cursor;
  std::vector<domain::image_materials::ImageMaterialSetWarning> warnings;
};
NUVRA_RECORD(ImageMaterialSetSummaryPage, "ImageMaterialSetSummaryPage",
             field("projectId", &T::project_id), field("projectName", &T::project_name),
             field("projectDirectory", &T::project_directory), field("items", &T::items),
             field("nextCursor", &T::next_cursor), field("warnings", &T::warnings))
Result<ImageMaterialSetListResult> list_image_material_sets(std::optional<std::string> project_id);
Result<ImageMaterialSetSummaryPage> list_image_material_set_summaries(
    std::optional<std::string> project_id, std::optional<std::string> cursor,
    std::optional<std::uint32_t> limit);

// One picture of a draft as the user interface sends it.
struct ImageMaterialImport {
  std::optional<std::string> client_key;
  std::string path;
  std::string purpose;
  std::optional<std::string> role;
  std::optional<std::string> source_artifact_id;
  std::optional<std::string> source_job_id;
  std::optional<std::string> website_image_url;
  std::optional<std::string> existing_reference_id;
  friend bool operator==(const ImageMaterialImport&, const ImageMaterialImport&) = default;
};
NUVRA_RECORD(ImageMaterialImport, "ImageMaterialImport", field("clientKey", &T::client_key),
             field("path", &T::path), field("purpose", &T::purpose), field("role", &T::role),
             field("sourceArtifactId", &T::source_artifact_id),
             field("sourceJobId", &T::source_job_id),
             field("websiteImageUrl", &T::website_image_url),
             field("existingReferenceId", &T::existing_reference_id))

struct SaveImageMaterialSetInput {
  std::optional<std::string> cover_client_key;
  std::optional<std::string> id;
  std::optional<std::string> project_id;
  std::optional<std::uint32_t> expected_revision;
  domain::image_materials::ImageMaterialKind kind =
      domain::image_materials::ImageMaterialKind::kProduct;
  std::optional<domain::image_materials::ImageMaterialBrandKit> brand_kit;
  std::optional<domain::image_materials::ImageMaterialProfile> profile;
  std::string title;
  std::string description;
  std::optional<std::string> cover_reference_id;
  std::vector<ImageMaterialImport> images;
  friend bool operator==(const SaveImageMaterialSetInput&,
                         const SaveImageMaterialSetInput&) = default;
};
NUVRA_RECORD(
    SaveImageMaterialSetInput, "SaveImageMaterialSetInput",
    field("coverClientKey", &T::cover_client_key), field("id", &T::id),
    field("projectId", &T::project_id), field("expectedRevision", &T::expected_revision),
    field("kind", &T::kind).defaulted(domain::image_materials::ImageMaterialKind::kProduct),
    field("brandKit", &T::brand_kit), field("profile", &T::profile), field("title", &T::title),
    field("description", &T::description), field("coverReferenceId", &T::cover_reference_id),
    field("images", &T::images))
// Saves the draft as the next revision of its set (a new set without an id).
Result<RawJson> save_image_material_set(const SaveImageMaterialSetInput& input);

// A generated or earlier picture, or a generated anchor pair, taken into a character set.
Result<RawJson> accept_image_material_candidate(
    domain::image_materials::AcceptImageMaterialCandidateInput input);
Result<RawJson> accept_character_anchors(
    domain::image_materials::AcceptCharacterAnchorsInput input);
// A generated character sheet's crops: previewed from app.db read-only, then accepted into a
// character set.
Result<RawJson> preview_character_sheet_grid(
    const domain::image_materials::PreviewCharacterSheetGridInput& input);
Result<RawJson> accept_character_sheet_crops(
    domain::image_materials::AcceptCharacterSheetCropsInput input);

struct DeleteImageMaterialSetInput {
  std::string project_id;
  std::string set_id;
  std::uint32_t expected_revision = 0;
  friend bool operator==(const DeleteImageMaterialSetInput&,
                         const DeleteImageMaterialSetInput&) = default;
};
NUVRA_RECORD(DeleteImageMaterialSetInput, "DeleteImageMaterialSetInput",
             field("projectId", &T::project_id), field("setId", &T::set_id),
             field("expectedRevision", &T::expected_revision))
// Takes the set out of the library when its current revision is the one the user saw.
Result<RawJson> delete_image_material_set(const DeleteImageMaterialSetInput& input);

using domain::company::RoleSchedulerState;

struct WakeRoleResult {
  std::string role_id;
  std::optional<std::string> project_id;
  std::string status;  // "started" or "skipped"
  std::optional<std::string> reason;
  std::optional<std::string> run_id;
  std::optional<std::string> assignment_id;
  std::optional<std::string> target_ref;
};
NUVRA_RECORD(WakeRoleResult, "WakeRoleResult", field("roleId", &T::role_id),
             field("projectId", &T::project_id), field("status", &T::status),
             field("reason", &T::reason), field("runId", &T::run_id),
             field("assignmentId", &T::assignment_id), field("targetRef", &T::target_ref))

// The company domain's scheduler view of a role and the run start of its workflow assignment,
// both read from the company's stores; tests put their own in place.
class RoleScheduler {
 public:
  virtual ~RoleScheduler() = default;
  virtual Result<RoleSchedulerState> build_role_scheduler_state(
      std::string_view role_id, std::optional<std::string_view> project_id) const;
  // The started run's id.
  virtual Result<std::string> start_agent_assignment_run(std::string_view assignment_id,
                                                         std::string_view reason) const;
};
const RoleScheduler& role_scheduler();

Result<WakeRoleResult> wake_role_now(const RoleScheduler& scheduler, std::string_view role_id,
                                     std::optional<std::string_view> project_id,
                                     std::optional<std::string_view> reason, bool force);

invoke::CommandFamily action_neighbour_command_family();

}  // namespace nuvra::commands::action_neighbours
