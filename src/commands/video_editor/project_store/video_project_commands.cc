// The video project document commands over the project store, run on the blocking pool.
#include "commands/video_editor/project_store/video_project_commands.h"

#include <optional>
#include <string>

#include <boost/json.hpp>

#include "commands/video_editor/project_store/video_deliverable_admission.h"
#include "commands/video_editor/project_store/visual_critic_command.h"
#include "domain/company/companies_projects.h"
#include "domain/company/deliverables.h"
#include "domain/company/writable_project.h"
#include "domain/shared_helpers/video_editor_jobs.h"
#include "domain/video_editor/project_delivery_evidence/silent_evidence.h"
#include "domain/video_editor/project_store/script_recovery.h"
#include "domain/video_editor/project_store/semantic_scripts.h"
#include "domain/video_editor/project_store/storyboard_fingerprints.h"
#include "domain/video_editor/project_store/transaction_history.h"
#include "domain/video_editor/project_store/visual_observations.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor::project_store {

namespace bj = boost::json;
namespace store = domain::video_editor::project_store;
using invoke::json_arg;

namespace {

// Registers the commands that read and write a video project's stored documents, and installs the
// hooks that connect video evidence to the rest of the program. A typical handler resolves the
// project id to a workspace, calls the project store and shapes the result as JSON, while errors
// travel back unchanged as results. Handlers that write first ask the read-only guard. Delivery
// verification takes a full project record instead of a workspace. The installed render services
// let evidence checks query the video editor's job store.
struct ScriptCommitArgs {
  std::string project_id;
  std::string video_project_id;
  std::string revision_id;
  // Held as raw JSON and passed on unparsed, so judging its content is left to the store.
  bj::value script_json;
};
// The quoted names are the JSON members callers send. Renaming one changes the command's input,
// while renaming a C++ member does not.
NUVRA_RECORD(ScriptCommitArgs, "VideoProjectScriptDocumentCommitInput",
             field("projectId", &T::project_id), field("videoProjectId", &T::video_project_id),
             field("revisionId", &T::revision_id), field("scriptJson", &T::script_json))

struct ObservationCommitArgs {
  std::string project_id;
  std::string video_project_id;
  std::string revision_id;
  bj::value observation_json;
  std::optional<std::string> observation_text;  // kept when it names a key twice
};
// observation_text is marked skip because it is no member of the caller's input. The argument
// reader named at the command's registration gets a pointer to this field instead.
NUVRA_RECORD(ObservationCommitArgs, "VideoProjectVisualObservationCommitInput",
             field("projectId", &T::project_id), field("videoProjectId", &T::video_project_id),
             field("revisionId", &T::revision_id), field("observationJson", &T::observation_json),
             field("observationText", &T::observation_text).skip())

bj::value optional_json(const std::optional<bj::value>& value) {
  // Absence becomes an explicit JSON null, so the result objects below keep the same keys whether
  // or not a document exists.
  return value ? *value : bj::value(nullptr);
}

}  // namespace

// The render jobs' snapshots and their render authority come from the video editor's job
// store, so the evidence vouches only for an output the render worker verified for the revision.
domain::video_editor::project_delivery_evidence::SilentCandidateRenderServices
silent_candidate_render_services() {
  domain::video_editor::project_delivery_evidence::SilentCandidateRenderServices services;
  // The store is looked up on each call, so nothing here holds on to a snapshot between calls.
  services.render_job_snapshot = [](std::string_view id) {
    return domain::shared_helpers::video_editor_job_store().get_render_job_snapshot(id);
  };
  // Takes the project, revision, job, output path and digest together, so an output is vouched for
  // only in that combination. The store's status is returned as it is.
  services.verify_render_authority =
      [](const domain::company::Project& project, std::string_view video_project_id,
         const bj::value& revision, std::string_view render_job_id, const std::string& output_path,
         std::string_view output_digest) -> Status {
    // The job store compares bare digests; the evidence reads them as "sha256:" texts.
    std::string_view digest = output_digest;
    // The prefix is seven characters long: "sha256:ab12" becomes "ab12", and a digest that is
    // already bare passes unchanged. The view still points into the caller's text, which outlives
    // the call.
    if (digest.starts_with("sha256:")) digest.remove_prefix(7);
    return domain::shared_helpers::video_editor_job_store().check_render_authority(
        project, video_project_id, revision, render_job_id, output_path, digest);
  };
  return services;
}

Result<store::ProjectWorkspace> load_project_workspace(std::string_view project_id) {
  NUVRA_TRY_LET(auto db, storage::open_app_database());
  // The trimmed id is used both for the lookup and in the returned workspace, so " p1 " and "p1"
  // lead to the same project.
  const std::string id(trim(project_id));
  NUVRA_TRY_LET(auto root, domain::company::project_workspace_dir(db, id));
  return store::ProjectWorkspace{id, root.string()};
}

// For callers that need the whole project record, not just an id and a path. It fails when either
// the workspace directory or the active project cannot be read.
Result<domain::company::Project> load_delivery_project(std::string_view project_id) {
  NUVRA_TRY_LET(auto db, storage::open_app_database());
  NUVRA_TRY_LET(auto root, domain::company::project_workspace_dir(db, trim(project_id)));
  NUVRA_TRY_LET(domain::company::Project project,
                domain::company::get_active_project(db, trim(project_id)));
  // The record gets the directory resolved above, so later file access uses the same root as the
  // workspace commands.
  project.workspace_root = root.string();
  return project;
}

// The hooks go in before any command is added. The first registration that fails ends the function
// with its error: commands added before it stay in the table and later ones are not added.
Status register_video_project_commands(invoke::CommandTable& table) {
  // Video deliverables are admitted with their evidence once the video editor is wired in.
  domain::company::install_video_deliverable_preparer(&admit_video_deliverable);
  domain::video_editor::project_delivery_evidence::install_silent_candidate_render_services(
      silent_candidate_render_services());
  // The argument readers at the end are matched to the handler's parameters by position. All three
  // are strings, so swapping two of them would still compile and would mix up the ids.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_storyboard_media_fingerprints", "video_storyboard_media_fingerprints",
      [](std::string project_id, std::string video_project_id,
         std::string expected_revision_id) -> Result<bj::value> {
        NUVRA_TRY_LET(auto workspace, load_project_workspace(project_id));
        NUVRA_TRY_LET(auto current,
                      store::load_video_project_document(workspace, video_project_id));
        // The caller states the revision it is looking at, so fingerprints are not returned for a
        // storyboard that has since changed. A stored project without a revision id is a conflict
        // too, and this is reported before a missing document.
        if (!current.revision.revision_id ||
            *current.revision.revision_id != expected_revision_id) {
          return fail(std::string("video_project_revision_conflict"));
        }
        // The root is optional in the workspace type, so it is tested before it is dereferenced; a
        // blank one counts as missing.
        if (!workspace.workspace_root || is_blank(*workspace.workspace_root)) {
          return fail(std::string("video_project_workspace_root_missing"));
        }
        if (!current.document) return fail(std::string("video_project_document_missing"));
        // The root is trimmed here because the blank test above does not alter it.
        NUVRA_TRY_LET(auto fingerprints,
                      store::compute_storyboard_media_fingerprints(
                          std::string(trim(*workspace.workspace_root)), *current.document));
        bj::object out;
        // The result is one flat object with a member per fingerprint, keyed by its id; with no
        // fingerprints it is an empty object, not null.
        for (auto& [id, fingerprint] : fingerprints) out[id] = fingerprint;
        return bj::value(std::move(out));
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("videoProjectId"),
      json_arg<std::string>("expectedRevisionId")));
  // Only reads, so the read-only guard is not asked and the history stays available when writes
  // are refused.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_read_project_transaction_history", "video_project_transaction_history",
      [](std::string project_id, std::string video_project_id) -> Result<bj::value> {
        NUVRA_TRY_LET(auto workspace, load_project_workspace(project_id));
        NUVRA_TRY_LET(auto history, store::read_timeline_history(workspace, video_project_id));
        return store::to_json_value(history);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("videoProjectId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_read_project_script_document", "video_project_script_read",
      [](std::string project_id, std::string video_project_id,
         std::string revision_id) -> Result<bj::value> {
        NUVRA_TRY_LET(auto workspace, load_project_workspace(project_id));
        NUVRA_TRY_LET(auto read,
                      store::read_semantic_script(workspace, video_project_id, revision_id));
        // A script that is not there is still a successful read: exists and the path are reported,
        // and a missing script or bundle appears as null.
        return bj::object{{"projectId", read.product_project_id},
                          {"videoProjectId", read.video_project_id},
                          {"revisionId", read.revision_id},
                          {"path", read.path.string()},
                          {"exists", read.exists},
                          {"scriptJson", optional_json(read.script)},
                          {"sourceBundleJson", optional_json(read.bundle)}};
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("videoProjectId"),
      json_arg<std::string>("revisionId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_commit_project_script_document", "video_project_script_commit",
      [](ScriptCommitArgs input) -> Result<bj::value> {
        // The guard comes before the database and the workspace are touched, so a refused write
        // leaves no trace.
        NUVRA_TRY(storage::guard_read_only_write("video.project.script.commit"));
        NUVRA_TRY_LET(auto workspace, load_project_workspace(input.project_id));
        // Only the script is moved out of the input, which avoids copying a possibly large
        // document. The answer is built from what the store reports as committed.
        NUVRA_TRY_LET(auto committed,
                      store::commit_semantic_script(
                          workspace, {input.project_id, input.video_project_id, input.revision_id,
                                      std::move(input.script_json)}));
        return bj::object{{"projectId", committed.product_project_id},
                          {"videoProjectId", committed.video_project_id},
                          {"revisionId", committed.revision_id},
                          {"path", committed.path.string()}};
      },
      json_arg<ScriptCommitArgs>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_recover_current_semantic_script", "video_project_script_recover",
      [](std::string project_id, std::string video_project_id) -> Result<bj::value> {
        // Recovery is guarded like a commit, although its arguments look like those of a read.
        NUVRA_TRY(storage::guard_read_only_write("video.project.semantic_script.recover"));
        NUVRA_TRY_LET(auto workspace, load_project_workspace(project_id));
        NUVRA_TRY_LET(auto recovery,
                      store::recover_current_semantic_script(workspace, video_project_id));
        return store::to_json_value(recovery);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("videoProjectId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_read_project_visual_observation", "video_project_observation_read",
      [](std::string project_id, std::string video_project_id,
         std::string revision_id) -> Result<bj::value> {
        NUVRA_TRY_LET(auto workspace, load_project_workspace(project_id));
        NUVRA_TRY_LET(auto observation,
                      store::read_visual_observation(workspace, video_project_id, revision_id));
        // A revision without an observation answers null, not an error, so callers can tell "none
        // yet" from a failed read.
        return optional_json(observation);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("videoProjectId"),
      json_arg<std::string>("revisionId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_commit_project_visual_observation", "video_project_observation_commit",
      [](ObservationCommitArgs input) -> Result<bj::value> {
        // As with the script commit, the guard has to precede the work, or a read-only run could
        // already have changed files.
        NUVRA_TRY(storage::guard_read_only_write("video.project.visual_observation.commit"));
        NUVRA_TRY_LET(auto workspace, load_project_workspace(input.project_id));
        // The observation goes to the store both as parsed JSON and, when it was kept, as its
        // original text. Parsed JSON holds one value per key, so a doubled key can be noticed only
        // in the text.
        NUVRA_TRY_LET(
            auto path,
            store::commit_visual_observation(
                workspace, {input.project_id, input.video_project_id, input.revision_id,
                            std::move(input.observation_json), std::move(input.observation_text)}));
        // The ids were not moved from, so they can still be read here. The project id is the
        // trimmed one from the workspace, not the text the caller sent.
        return bj::object{{"projectId", workspace.project_id},
                          {"videoProjectId", input.video_project_id},
                          {"revisionId", input.revision_id},
                          {"path", path.string()}};
      },
      invoke::record_arg_keeping_doubled_member("input", "observationJson",
                                                &ObservationCommitArgs::observation_text)));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_editor_verify_delivery", "video_editor_verify_delivery",
      [](std::string project_id, std::string deliverable_id) -> Result<bj::value> {
        // The evidence reader takes the project record with its workspace root, so this handler
        // does not use the workspace loader. It asks no write guard.
        NUVRA_TRY_LET(auto project, load_delivery_project(project_id));
        return domain::video_editor::project_delivery_evidence::read_silent_delivery(
            project, deliverable_id);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("deliverableId")));
  // The visual critic command is added last, and its status becomes the result of the whole
  // registration.
  return register_visual_critic_command(table);
}

// Bundles the registration under a family name, so the installed hooks and the commands arrive
// together when the family is registered.
invoke::CommandFamily video_project_command_family() {
  return invoke::CommandFamily{.name = "video_projects",
                               .register_commands = register_video_project_commands};
}

}  // namespace nuvra::commands::video_editor::project_store
