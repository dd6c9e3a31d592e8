// Small operations of neighbouring features and their commands.
#include "commands/action_neighbours/neighbour_reads.h"

#include "commands/action_neighbours/image_reference_commands.h"
#include "commands/action_neighbours/role_task_run.h"

#include <boost/json.hpp>

#include "domain/browser_extension/capture_state.h"
#include "domain/company/company_service.h"
#include "domain/company/default_workspace.h"
#include "domain/company/project_workspace.h"
#include "domain/company/writable_project.h"
#include "domain/image_materials/brand_website.h"
#include "domain/image_materials/candidate_acceptance.h"
#include "domain/image_materials/character_sheets.h"
#include "domain/image_materials/material_set_listings.h"
#include "domain/image_materials/material_set_store.h"
#include "domain/image_materials/product_website.h"
#include "domain/workflow/assignment_runs.h"
#include "domain/workflow/company_operating_snapshot.h"
#include "domain/workflow/manager_task_queue.h"
#include "domain/workflow/role_scheduler_state.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"
#include "platform/override.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "utils/text.h"

namespace nuvra::commands::action_neighbours {
namespace {

namespace bj = boost::json;

// A record answered in its declared key order (a free value would be written sorted).
template <class R>
RawJson in_record_order(const R& record) {
  return RawJson{to_json_text(record)};
}

// Stands in when wake_role_now gets no reason or a blank one.
constexpr std::string_view kDefaultWakeReason = "Wake role now from organization center";

// The project of a read: app.db read-only (no migrations), the project found or refused.
template <class Read>
auto with_project(std::string_view project_id, Read&& read)
    -> decltype(read(std::declval<storage::Connection&>(),
                     std::declval<const WorkspaceProject&>())) {
  NUVRA_TRY_LET(storage::Connection c,
                storage::Connection::open(storage_plane::app_db_path(), /*read_only=*/true));
  // The id is passed as present even when it is blank, unlike in with_library, where a blank id
  // counts as absent.
  NUVRA_TRY_LET(std::optional<WorkspaceProject> project,
                find_default_workspace_project(c, trim(project_id)));
  if (!project) return fail("Project not found");
  // The connection and the project are locals of this call, so whatever `read` returns has to own
  // its data and keep no reference to either.
  return read(c, *project);
}

}  // namespace

// An empty optional means that no row was found and is not an error. The reads by id turn it into
// a refusal; the listings may answer with the default workspace instead.
Result<std::optional<WorkspaceProject>> find_default_workspace_project(
    storage::Connection& connection, std::optional<std::string_view> project_id) {
  return domain::company::find_project_row_or_default(connection, project_id);
}

// Takes the revision as a signed 64-bit number so that an out-of-range one can be noticed. A plain
// cast would turn 4294967297 into 1 and load a revision nobody asked for; the range check below
// turns it into 0.
Result<RawJson> ImageMaterialStore::load_image_material_revision(storage::Connection& connection,
                                                                 const WorkspaceProject& project,
                                                                 std::string_view set_id,
                                                                 std::int64_t revision) const {
  // Resolved before the load, so a project without a usable directory is reported ahead of a bad
  // set id or revision.
  NUVRA_TRY_LET(auto dir, domain::company::project_workspace_dir(connection, project.id));
  // A number outside the revision range names no revision: it reads as 0, which the load
  // refuses only after it has checked the set id.
  const std::uint32_t wanted =
      revision < 1 || revision > UINT32_MAX ? 0 : static_cast<std::uint32_t>(revision);
  NUVRA_TRY_LET(auto set, domain::image_materials::load_image_material_revision(
                              connection, project.id, dir, set_id, wanted));
  return in_record_order(set);
}

// Follows the same path as the load by number, but leaves the choice of revision to the domain
// call, so there is no number to check.
Result<RawJson> ImageMaterialStore::load_latest_image_material_revision(
    storage::Connection& connection, const WorkspaceProject& project,
    std::string_view set_id) const {
  NUVRA_TRY_LET(auto dir, domain::company::project_workspace_dir(connection, project.id));
  NUVRA_TRY_LET(auto set, domain::image_materials::load_latest_image_material_revision(
                              connection, project.id, dir, set_id));
  return in_record_order(set);
}

// Hands a built-in instance to platform::current_or as the fallback. The function-local static is
// built on first use, once even with several threads, and lives long enough for the returned
// reference.
const ImageMaterialStore& image_material_store() {
  static const ImageMaterialStore builtin;
  return platform::current_or(builtin);
}

Result<RawJson> read_image_material_revision(std::string_view project_id, std::string_view set_id,
                                             std::int64_t revision) {
  // The callback captures the arguments by reference, which holds because with_project runs it
  // before it returns. The store is asked for inside it, so an unknown project is refused before
  // any store is involved.
  return with_project(project_id, [&](storage::Connection& c, const WorkspaceProject& p) {
    return image_material_store().load_image_material_revision(c, p, set_id, revision);
  });
}

Result<RawJson> read_latest_image_material_revision(std::string_view project_id,
                                                    std::string_view set_id) {
  return with_project(project_id, [&](storage::Connection& c, const WorkspaceProject& p) {
    return image_material_store().load_latest_image_material_revision(c, p, set_id);
  });
}

namespace {

namespace im = domain::image_materials;

// A library listing's project, or the empty answer for the default workspace; `table` is the
// table the listing reads, whose absence also reads as empty.
template <class Listing, class List>
Result<Listing> with_library(std::optional<std::string> project_id, std::string_view table,
                             List&& list) {
  // `wanted` is a view into project_id, which this call owns, so it stays valid for the lookup
  // below. An id of spaces alone leaves it empty and asks for the default instead of being refused
  // as unknown.
  std::optional<std::string_view> wanted;
  if (project_id && !is_blank(*project_id)) wanted = trim(*project_id);
  // Fills just the three project fields. The remaining fields keep their initial state until
  // `list` sets them, which makes this the empty answer as well.
  auto answer = [&](std::string_view id, std::string_view name, const std::string& dir) {
    Listing o;
    o.project_id = std::string(id);
    o.project_name = std::string(name);
    o.project_directory = dir;
    return o;
  };
  // Kept as a lambda so that the default directory is worked out only on the paths that return it.
  auto default_answer = [&]() -> Result<Listing> {
    return answer("default-workspace", "Default Workspace",
                  domain::company::default_project_workspace_dir("default-workspace").string());
  };
  // Checked before opening, so that a missing app.db reads as an empty default workspace and not
  // as a failed open. A named project cannot be found without the database and is refused. With
  // `ec` the check does not throw, and an error while checking counts as absent.
  std::error_code ec;
  if (!std::filesystem::exists(storage_plane::app_db_path(), ec)) {
    if (wanted) return fail("Project not found");
    return default_answer();
  }
  NUVRA_TRY_LET(storage::Connection c,
                storage::Connection::open(storage_plane::app_db_path(), /*read_only=*/true));
  NUVRA_TRY_LET(std::optional<WorkspaceProject> project, find_default_workspace_project(c, wanted));
  // A named project that has no row is refused, so a mistyped id does not look like an empty
  // library. Without a name, having no row falls back to the default answer.
  if (!project) {
    if (wanted) return fail("Project not found");
    return default_answer();
  }
  NUVRA_TRY_LET(auto dir, domain::company::project_workspace_dir(c, project->id));
  // From here `o` is already a valid empty listing, so the return for a missing table needs no
  // further work.
  Listing o = answer(project->id, project->name, dir.string());
  // The connection is read-only and runs no migrations, so the table may not exist yet; without
  // this check the listing query would fail on it. EXISTS yields one row holding 0 or 1, so the
  // value decides and not the presence of a row.
  NUVRA_TRY_LET(auto s, c.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' "
                                  "AND name=?1)"));
  // The name is compared as a bound value and never becomes part of the SQL text, so it needs no
  // quoting.
  NUVRA_TRY(s.bind_text(1, table));
  NUVRA_TRY_LET(auto step, s.step());
  if (step != storage::StepResult::kRow || s.column_int64(0) == 0) return o;
  // `list` fills `o` in place. If it fails, the error is returned and the partly filled answer is
  // dropped.
  NUVRA_TRY(list(c, project->id, dir, o));
  return o;
}

}  // namespace

Result<ImageMaterialSetListResult> list_image_material_sets(std::optional<std::string> project_id) {
  return with_library<ImageMaterialSetListResult>(
      std::move(project_id), "image_material_sets",
      [](storage::Connection& c, const std::string& id, const std::filesystem::path& dir,
         ImageMaterialSetListResult& o) -> Status {
        // The results are moved over field by field, so the project fields that with_library has
        // already set stay as they are.
        NUVRA_TRY_LET(auto list, im::list_project_material_sets(c, id, dir));
        o.sets = std::move(list.sets);
        o.warnings = std::move(list.warnings);
        return {};
      });
}

// Depends on another table than the full listing does. A database that has image_material_sets but
// no image_material_set_summaries gives an empty page here, while list_image_material_sets still
// reads its sets.
Result<ImageMaterialSetSummaryPage> list_image_material_set_summaries(
    std::optional<std::string> project_id, std::optional<std::string> cursor,
    std::optional<std::uint32_t> limit) {
  return with_library<ImageMaterialSetSummaryPage>(
      std::move(project_id), "image_material_set_summaries",
      [&](storage::Connection& c, const std::string& id, const std::filesystem::path& dir,
          ImageMaterialSetSummaryPage& o) -> Status {
        // An absent cursor or limit is passed on as absent; the reader decides where the page
        // starts and how long it is.
        NUVRA_TRY_LET(auto page, im::read_material_summary_page(c, id, dir, cursor, limit));
        o.items = std::move(page.items);
        o.next_cursor = std::move(page.next_cursor);
        o.warnings = std::move(page.warnings);
        return {};
      });
}

// The guard, the project lookup and the archive check come before open_app_database, so a refused
// save does not get as far as that call.
Result<RawJson> save_image_material_set(const SaveImageMaterialSetInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("image_material_set.save"));
  std::optional<std::string_view> wanted;
  if (input.project_id && !is_blank(*input.project_id)) wanted = trim(*input.project_id);
  // An absent or blank id reaches the resolver as none, and entry.project_id is the id it settled
  // on. The archive check and the save both use that id, so they concern the same project.
  NUVRA_TRY_LET(auto entry, domain::company::resolve_project_workspace_root(wanted));
  NUVRA_TRY_LET(auto project, domain::company::get_active_project(entry.project_id));
  if (project.archived_at) return fail("Project is archived");
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  im::MaterialSetDraft draft;
  draft.id = input.id;
  // The draft keeps the id as the caller sent it, untrimmed and perhaps absent. The resolved id
  // travels to the save as a separate argument.
  draft.project_id = input.project_id;
  draft.expected_revision = input.expected_revision;
  draft.kind = im::kind_text(input.kind);
  draft.title = input.title;
  draft.description = input.description;
  draft.cover_reference_id = input.cover_reference_id;
  draft.cover_client_key = input.cover_client_key;
  // The kit and the profile were typed when the input was read, so an unknown key was refused
  // before this call. Here they are turned back into JSON for the draft.
  draft.brand_kit = im::brand_kit_json(input.brand_kit);
  draft.profile = im::material_profile_json(input.profile);
  for (const ImageMaterialImport& image : input.images) {
    // The initialiser is positional and has to follow the field order of the draft's image type.
    // Where neighbouring fields share a type, the compiler will not point out a swap.
    draft.images.push_back({image.client_key, image.path, image.purpose, image.role,
                            image.source_artifact_id, image.source_job_id,
                            image.existing_reference_id, image.website_image_url});
  }
  NUVRA_TRY_LET(auto saved, im::save_image_material_revision(
                                c, entry.project_id, entry.workspace_root, draft, std::nullopt));
  // Answers with the saved set alone, not with the whole result of the save.
  return in_record_order(saved.set);
}

namespace {

// The character set operations' frame: the guard, the project, app.db, then the operation.
// The record was read by the command's frame, before any of them.
template <class Input, class Operation>
Result<RawJson> on_character_set(std::string_view guard, Input input, Operation&& operation) {
  NUVRA_TRY(storage::guard_read_only_write(guard));
  // The lookup takes a view of the record's project id, so it has to run while `input` is still
  // whole.
  NUVRA_TRY_LET(auto entry, domain::company::resolve_project_workspace_root(
                                std::string_view(input.project_id)));
  NUVRA_TRY_LET(auto active, domain::company::get_active_project(entry.project_id));
  // Checked on the resolved project before app.db is opened, so an archived project does not reach
  // the operation.
  if (active.archived_at) return fail("Project is archived");
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // `input` is moved here, as the last step, because the lookup above needed its project id. The
  // operation works with the resolved id and root and not with the record's own text.
  NUVRA_TRY_LET(auto receipt,
                operation(c, entry.project_id, entry.workspace_root, std::move(input)));
  return in_record_order(receipt);
}

}  // namespace

// Takes the record by value so that it can be moved through the frame into the domain call without
// a copy.
Result<RawJson> accept_image_material_candidate(im::AcceptImageMaterialCandidateInput input) {
  return on_character_set(
      "image_material_candidate.accept", std::move(input),
      [](storage::Connection& c, const std::string& id, const std::filesystem::path& dir,
         im::AcceptImageMaterialCandidateInput in) {
        return im::accept_image_material_candidate(c, id, dir, std::move(in));
      });
}

// Differs from the candidate acceptance in its guard name and domain call alone; a change to the
// checks they have in common belongs in on_character_set.
Result<RawJson> accept_character_anchors(im::AcceptCharacterAnchorsInput input) {
  return on_character_set("character_anchors.accept", std::move(input),
                          [](storage::Connection& c, const std::string& id,
                             const std::filesystem::path& dir, im::AcceptCharacterAnchorsInput in) {
                            return im::accept_character_anchors(c, id, dir, std::move(in));
                          });
}

Result<RawJson> accept_character_sheet_crops(im::AcceptCharacterSheetCropsInput input) {
  return on_character_set(
      "character_sheet_crops.accept", std::move(input),
      [](storage::Connection& c, const std::string& id, const std::filesystem::path& dir,
         im::AcceptCharacterSheetCropsInput in) {
        return im::accept_character_sheet_crops(c, id, dir, in);
      });
}

// The record is read by the handler, before the project is looked up.
Result<RawJson> preview_character_sheet_grid(const im::PreviewCharacterSheetGridInput& input) {
  // Uses the read-only connection and no write guard, as the preview is a read. The callback
  // states its return type because its error path and its record path return different types;
  // with_project takes that type as its own.
  return with_project(
      input.project_id,
      [&](storage::Connection& c, const WorkspaceProject& found) -> Result<RawJson> {
        NUVRA_TRY_LET(auto preview, im::preview_character_sheet_grid(c, found.id, input));
        return in_record_order(preview);
      });
}

// Makes the same checks in the same order as a save. The project id is plain text here, so a blank
// one goes to the resolver as it is and is not treated as absent.
Result<RawJson> delete_image_material_set(const DeleteImageMaterialSetInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("image_material_set.delete"));
  NUVRA_TRY_LET(auto entry, domain::company::resolve_project_workspace_root(
                                std::string_view(input.project_id)));
  NUVRA_TRY_LET(auto project, domain::company::get_active_project(entry.project_id));
  if (project.archived_at) return fail("Project is archived");
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // The expected revision goes along with the set id, so the domain call can hold the request
  // against the revision the caller had in view.
  NUVRA_TRY_LET(auto removal, im::archive_image_material_set(c, entry.project_id, input.set_id,
                                                             input.expected_revision));
  return in_record_order(removal);
}

// Copies the optional view into an owned string for the domain call. No project stays absent and
// does not become an empty id.
Result<RoleSchedulerState> RoleScheduler::build_role_scheduler_state(
    std::string_view role_id, std::optional<std::string_view> project_id) const {
  return domain::workflow::build_role_scheduler_state(
      role_id, project_id ? std::optional<std::string>(*project_id) : std::nullopt);
}

// Cuts the started run down to its id, which is all that wake_role_now puts into its result.
Result<std::string> RoleScheduler::start_agent_assignment_run(std::string_view assignment_id,
                                                              std::string_view reason) const {
  NUVRA_TRY_LET(auto run, domain::workflow::start_agent_assignment_run(assignment_id, reason));
  return run.run_id;
}

// Works like image_material_store. wake_role_now takes its scheduler as a parameter, so it can run
// with another instance than the one returned here.
const RoleScheduler& role_scheduler() {
  static const RoleScheduler builtin;
  return platform::current_or(builtin);
}

// Reads the state once and ends in one of three ways: a skipped result, an error or a started run.
// For example, a locked role without `force` gives status "skipped" with reason "run_in_progress"
// and no run id; with `force` the same state goes on to the start, provided it names an
// assignment.
Result<WakeRoleResult> wake_role_now(const RoleScheduler& scheduler, std::string_view role_id,
                                     std::optional<std::string_view> project_id,
                                     std::optional<std::string_view> reason, bool force) {
  NUVRA_TRY_LET(RoleSchedulerState state,
                scheduler.build_role_scheduler_state(role_id, project_id));
  // Starts out as skipped, without a reason or a run id, so the early returns just add a reason.
  // The initialiser is positional and has to follow the field order of WakeRoleResult.
  WakeRoleResult result{std::string(role_id), state.project_id, "skipped",
                        std::nullopt,         std::nullopt,     state.wake_assignment_id,
                        state.wake_target_ref};
  if (!force) {
    // Tested before can_wake_now, so a role with a run in progress reports that, even if the state
    // also holds another skip reason.
    if (state.concurrency_lock_state == "locked") {
      result.reason = "run_in_progress";
      return result;
    }
    if (!state.can_wake_now) {
      result.reason = state.last_skip_reason;
      return result;
    }
  }
  // Applies to forced wakes too: `force` passes over the lock and the readiness test, but without
  // an assignment there is nothing to start. This is an error and not a skipped result.
  if (!state.wake_assignment_id) return fail("只有 workflow assignment 支持直接运行");
  // `text` is a view of the caller's reason or of the constant, and both outlast the start call. A
  // reason made of spaces falls back to the default.
  const std::string_view text = reason && !is_blank(*reason) ? trim(*reason) : kDefaultWakeReason;
  auto run = scheduler.start_agent_assignment_run(*state.wake_assignment_id, text);
  if (!run) {
    // Busy resources are recognised by the opening of the error text, full-width colon included.
    // The prefix has to match what the run start writes; if the wording changes on one side alone,
    // a skip becomes an error. Other errors go back unchanged.
    if (!run.error().text().starts_with("执行资源繁忙：")) return std::unexpected(run.error());
    result.reason = "execution_resources_busy";
    return result;
  }
  // The status changes only once the run exists, so "started" comes with a run id.
  result.status = "started";
  result.run_id = std::move(*run);
  return result;
}

namespace {

// Registers one command after another and returns at the first failure, so the commands after it
// are not added. Each handler receives its arguments by position: the json_arg entries have to
// stand in the order of the handler's parameters, whatever the JSON keys are called.
Status register_action_neighbour_commands(invoke::CommandTable& table) {
  NUVRA_TRY(register_role_task_commands(table));
  using invoke::add_blocking_command;
  using invoke::add_sync_command;
  using invoke::json_arg;
  namespace be = domain::browser_extension;
  // The capture overlay's look is a preference, kept in read-only mode too. Its record is read
  // from the parsed arguments: a key that its text names twice counts once, with its last value.
  invoke::CommandTable last_value = table.doubled_keys_last_value();
  // This is the one registration made through `last_value`; those below use `table` and keep its
  // own handling of doubled keys.
  NUVRA_TRY(add_blocking_command(
      last_value, "browser_capture_set_appearance", "browser_capture_set_appearance",
      [](be::CaptureAppearance appearance) -> Result<bj::value> {
        NUVRA_TRY(be::save_capture_appearance(appearance));
        return bj::value(nullptr);
      },
      json_arg<be::CaptureAppearance>("appearance")));
  // The revision is read as an unsigned 32-bit number here, so the store's range check matters for
  // callers of read_image_material_revision that pass 64 bits. A 0 fits the type and is left for
  // the load to refuse.
  NUVRA_TRY(add_sync_command(
      table, "get_image_material_revision",
      [](std::string project_id, std::string set_id, std::uint32_t revision) {
        return read_image_material_revision(project_id, set_id, revision);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("setId"),
      json_arg<std::uint32_t>("revision")));
  NUVRA_TRY(add_sync_command(
      table, "get_latest_image_material_revision",
      [](std::string project_id, std::string set_id) {
        return read_latest_image_material_revision(project_id, set_id);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("setId")));
  NUVRA_TRY(add_sync_command(
      table, "list_image_material_sets",
      [](std::optional<std::string> project_id) {
        return list_image_material_sets(std::move(project_id));
      },
      json_arg<std::optional<std::string>>("projectId")));
  NUVRA_TRY(add_sync_command(
      table, "list_image_material_set_summaries",
      [](std::optional<std::string> project_id, std::optional<std::string> cursor,
         std::optional<std::uint32_t> limit) {
        return list_image_material_set_summaries(std::move(project_id), std::move(cursor), limit);
      },
      json_arg<std::optional<std::string>>("projectId"),
      json_arg<std::optional<std::string>>("cursor"),
      json_arg<std::optional<std::uint32_t>>("limit")));
  // The record is read before the handler runs, so malformed input is reported ahead of a
  // read-only refusal, which comes from inside save_image_material_set.
  NUVRA_TRY(add_blocking_command(
      table, "save_image_material_set", "save_image_material_set",
      [](SaveImageMaterialSetInput input) { return save_image_material_set(input); },
      json_arg<SaveImageMaterialSetInput>("input")));
  NUVRA_TRY(add_blocking_command(
      table, "accept_image_material_candidate", "accept_image_material_candidate",
      [](im::AcceptImageMaterialCandidateInput input) {
        return accept_image_material_candidate(std::move(input));
      },
      json_arg<im::AcceptImageMaterialCandidateInput>("input")));
  NUVRA_TRY(add_blocking_command(
      table, "accept_character_anchors", "accept_character_anchors",
      [](im::AcceptCharacterAnchorsInput input) {
        return accept_character_anchors(std::move(input));
      },
      json_arg<im::AcceptCharacterAnchorsInput>("input")));
  NUVRA_TRY(add_sync_command(
      table, "preview_character_sheet_grid",
      [](const im::PreviewCharacterSheetGridInput& input) {
        return preview_character_sheet_grid(input);
      },
      json_arg<im::PreviewCharacterSheetGridInput>("input")));
  NUVRA_TRY(add_blocking_command(
      table, "accept_character_sheet_crops", "accept_character_sheet_crops",
      [](im::AcceptCharacterSheetCropsInput input) {
        return accept_character_sheet_crops(std::move(input));
      },
      json_arg<im::AcceptCharacterSheetCropsInput>("input")));
  NUVRA_TRY(add_sync_command(
      table, "delete_image_material_set",
      [](DeleteImageMaterialSetInput input) { return delete_image_material_set(input); },
      json_arg<DeleteImageMaterialSetInput>("input")));
  // Proposals read from a public website, answered with their keys in the records' order;
  // nothing is stored, so read-only mode allows them.
  NUVRA_TRY(add_blocking_command(
      table, "inspect_brand_website", "inspect_brand_website",
      [](std::string website) { return im::extract_brand_kit_from_website(website); },
      json_arg<std::string>("website")));
  NUVRA_TRY(add_blocking_command(
      table, "inspect_product_website", "inspect_product_website",
      [](std::string website) { return im::inspect_product_website(website); },
      json_arg<std::string>("website")));
  // Read only: the state is computed from the company's stores each time.
  NUVRA_TRY(add_sync_command(
      table, "opc_get_role_scheduler_state",
      [](std::string role_id, std::optional<std::string> project_id) {
        return domain::workflow::build_role_scheduler_state(role_id, project_id);
      },
      json_arg<std::string>("roleId"), json_arg<std::optional<std::string>>("projectId")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_list_role_scheduler_states", "opc_list_role_scheduler_states",
      invoke::reporting_background_failure(
          [](std::string company_id, std::optional<std::string> project_id) {
            return domain::workflow::list_role_scheduler_states(company_id, project_id);
          }),
      json_arg<std::string>("companyId"), json_arg<std::optional<std::string>>("projectId")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_get_company_operating_snapshot", "opc_get_company_operating_snapshot",
      invoke::reporting_background_failure(
          [](std::string company_id, std::optional<std::string> project_id) {
            return domain::workflow::get_company_operating_snapshot(company_id, project_id);
          }),
      json_arg<std::string>("companyId"), json_arg<std::optional<std::string>>("projectId")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_list_manager_tasks", "opc_list_manager_tasks",
      invoke::reporting_background_failure(
          [](std::string company_id, std::optional<std::string> project_id) {
            return domain::workflow::list_manager_tasks(company_id, project_id);
          }),
      json_arg<std::string>("companyId"), json_arg<std::optional<std::string>>("projectId")));
  // The run start ticks the new run once, so it waits on the blocking pool, not on the thread
  // that delivers every other command.
  NUVRA_TRY(add_blocking_command(
      table, "opc_agent_assignment_run_workflow", "opc_agent_assignment_run_workflow",
      [](std::string assignment_id, std::string task) {
        return domain::workflow::start_agent_assignment_run(assignment_id, task);
      },
      json_arg<std::string>("assignmentId"), json_arg<std::string>("task")));
  // The answer is true or an error, never false: a read-only refusal or a failed recording is
  // returned before the last line. The keys companyRoleId and roleTemplateId fill role_id and
  // template_id by position.
  NUVRA_TRY(add_sync_command(
      table, "opc_governance_gate_record_event",
      [](std::string role_id, std::optional<std::string> template_id, std::string action,
         std::string stage, std::uint32_t warning_count,
         std::vector<std::string> warning_labels) -> Result<bool> {
        NUVRA_TRY(storage::guard_read_only_write("opc.governance_gate.record_event"));
        NUVRA_TRY(domain::workflow::record_governance_gate_event(
            role_id, template_id, action, stage, warning_count, warning_labels));
        return true;
      },
      json_arg<std::string>("companyRoleId"),
      json_arg<std::optional<std::string>>("roleTemplateId"), json_arg<std::string>("action"),
      json_arg<std::string>("stage"), json_arg<std::uint32_t>("warningCount"),
      json_arg<std::vector<std::string>>("warningLabels")));
  // The guard runs before the state is read, so read-only mode refuses even a wake that would have
  // been skipped. The views passed on point into this handler's own strings, which live until the
  // call returns. An absent `force` counts as false.
  NUVRA_TRY(add_blocking_command(
      table, "opc_wake_role_now", "opc_wake_role_now",
      [](std::string role_id, std::optional<std::string> project_id,
         std::optional<std::string> reason, std::optional<bool> force) -> Result<WakeRoleResult> {
        NUVRA_TRY(storage::guard_read_only_write("opc.role_scheduler.wake"));
        return wake_role_now(
            role_scheduler(), role_id,
            project_id ? std::optional<std::string_view>(*project_id) : std::nullopt,
            reason ? std::optional<std::string_view>(*reason) : std::nullopt,
            force.value_or(false));
      },
      json_arg<std::string>("roleId"), json_arg<std::optional<std::string>>("projectId"),
      json_arg<std::optional<std::string>>("reason"), json_arg<std::optional<bool>>("force")));
  // The image reference commands join the same table last, and their status becomes the result of
  // the whole registration.
  return register_image_reference_commands(table);
}

}  // namespace

// Hands over the registration function without calling it, so nothing is added until the receiver
// runs it with a table. This is how the function can stay in the unnamed namespace and still be
// reached from outside.
invoke::CommandFamily action_neighbour_command_family() {
  return invoke::CommandFamily{.name = "action_neighbours",
                               .register_commands = register_action_neighbour_commands};
}

}  // namespace nuvra::commands::action_neighbours
