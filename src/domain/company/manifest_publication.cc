// Manifest publication rows, their finishing pass, the project listing and the health listing.
#include "domain/company/manifest_publication.h"

#include <system_error>

#include "domain/company/company_schema.h"
#include "domain/company/workspace_paths.h"
#include "storage/read_only_guard.h"
#include "storage/row_table.h"
#include "storage/rows.h"
#include "storage_plane/data_dir.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "utils/neighbour_texts.h"
#include "utils/text.h"

namespace nuvra::domain::company {
namespace fs = std::filesystem;

using storage::Connection;
using storage::Statement;
using storage::StepResult;
using storage::Transaction;

namespace {

// Read by name from selects that alias the phase column as publication_phase.
Result<ManifestPublication> read_publication_columns(const Statement& row) {
  using R = ManifestPublication;
  // The table is built once, on first use, and matches columns by name, so the two selects that
  // feed it may list their columns in different orders. Each of them must supply all four names.
  static const storage::RowTable<R> kRows(
      "project_manifest_publications",
      {
          storage::column<&R::publication_phase>("publication_phase"),
          storage::column<&R::original_root>("original_root"),
          storage::column<&R::target_root>("target_root"),
          storage::column<&R::previously_managed>("previously_managed"),
      });
  return kRows.read_named(row);
}

}  // namespace

// The codes are matched exactly and anything unlisted falls through to "publication_pending", so a
// new or unexpected error code still leaves the row in a phase that a later pass picks up. For
// example, "workspace_project_duplicate_owners" gives "ambiguous", while "io" gives
// "publication_pending".
std::string publication_phase_for(std::string_view outcome) {
  if (outcome == "conflict") return "conflict";
  if (outcome == "ambiguous" || outcome == "workspace_project_duplicate_owners") return "ambiguous";
  if (outcome == "unsafe_path") return "unsafe_path";
  if (outcome == "snapshot_pending") return "snapshot_pending";
  if (outcome == "directory_sync_pending") return "directory_sync_pending";
  return "publication_pending";
}

// All three roots must be present and equal as text, with no path clean-up: "/w/a" and "/w/a/."
// count as different places. A missing root on either side gives false, which makes the health
// listing and the repair treat the project as moved.
bool managed_same_root(const ManifestPublication& publication, const Project& project) {
  return publication.previously_managed && project.workspace_mode == "managed" &&
         publication.original_root && publication.target_root && project.workspace_root &&
         *publication.original_root == *publication.target_root &&
         *publication.target_root == *project.workspace_root;
}

Status register_manifest_publication(Connection& connection, const Project& project,
                                     const std::optional<std::string>& original_root,
                                     bool previously_managed) {
  // The conflict branch touches the row only when the target is unchanged, and it resets just the
  // phase, so the first original_root and previously_managed survive repeated registrations. IS
  // rather than = is needed because two NULL targets must compare equal here.
  NUVRA_TRY_LET(auto s, connection.prepare(
                            "INSERT INTO project_manifest_publications(project_id,original_root,"
                            "target_root,previously_managed) VALUES (?1,?2,?3,?4) "
                            "ON CONFLICT(project_id) DO UPDATE SET phase='publication_pending' "
                            "WHERE target_root IS excluded.target_root"));
  NUVRA_TRY(s.bind_text(1, project.id));
  NUVRA_TRY(storage::bind_optional_text(s, 2, original_root));
  NUVRA_TRY(storage::bind_optional_text(s, 3, project.workspace_root));
  NUVRA_TRY(s.bind_int64(4, previously_managed ? 1 : 0));
  NUVRA_TRY(s.run());
  // An insert or a re-armed row counts as one change. Zero changes means the WHERE refused the
  // update: with "/w/a" pending, registering "/w/b" ends here and the pending row stays as it was.
  if (connection.changes() == 0) return fail("project_manifest_publication_pending");
  return ok();
}

// SELECT EXISTS gives one row whether or not a publication is there, so the answer is in the
// column value and not in the presence of a row.
Result<bool> has_manifest_publication(Connection& connection, std::string_view project_id) {
  NUVRA_TRY_LET(auto s, connection.prepare("SELECT EXISTS(SELECT 1 FROM "
                                           "project_manifest_publications WHERE project_id=?1)"));
  NUVRA_TRY(s.bind_text(1, project_id));
  NUVRA_TRY(storage::step_to_row(s));
  return s.column_int64(0) != 0;
}

Result<std::optional<ManifestPublication>> load_manifest_publication(Connection& connection,
                                                                     std::string_view project_id) {
  NUVRA_TRY_LET(auto s,
                connection.prepare(
                    "SELECT original_root,target_root,previously_managed,phase AS "
                    "publication_phase FROM project_manifest_publications WHERE project_id=?1"));
  NUVRA_TRY(s.bind_text(1, project_id));
  NUVRA_TRY_LET(StepResult r, s.step());
  // No row is an ordinary answer and not an error: callers read the empty optional as nothing
  // pending.
  if (r != StepResult::kRow) return std::optional<ManifestPublication>();
  NUVRA_TRY_LET(ManifestPublication p, read_publication_columns(s));
  return std::optional<ManifestPublication>(std::move(p));
}

// Settles one attempt: no outcome deletes the row, and an error code is stored as its phase. The
// caller gets the phase back, or none after a delete. The phase is returned even if the update
// changed nothing, so the result speaks of the attempt and not of the row.
Result<std::optional<std::string>> record_publication_outcome(
    Connection& connection, std::string_view project_id,
    const std::optional<std::string>& outcome) {
  if (!outcome) {
    NUVRA_TRY_LET(auto s, connection.prepare(
                              "DELETE FROM project_manifest_publications WHERE project_id=?1"));
    NUVRA_TRY(s.bind_text(1, project_id));
    NUVRA_TRY(s.run());
    return std::optional<std::string>();
  }
  const std::string phase = publication_phase_for(*outcome);
  // This is an update only, so it cannot create a publication for a project that has none. The
  // phase<>?2 test leaves a row alone when it already holds the phase.
  NUVRA_TRY_LET(auto s, connection.prepare("UPDATE project_manifest_publications SET phase=?2 "
                                           "WHERE project_id=?1 AND phase<>?2"));
  NUVRA_TRY(s.bind_text(1, project_id));
  NUVRA_TRY(s.bind_text(2, phase));
  NUVRA_TRY(s.run());
  return std::optional<std::string>(phase);
}

Status finish_manifest_publication(storage::Connection& connection, std::string_view project_id) {
  // The write transaction starts before the first read, so the publication, the project and the
  // ownership index all describe one state that no other writer can change before the commit.
  NUVRA_TRY_LET(auto tx, Transaction::immediate(connection));
  NUVRA_TRY_LET(std::optional<ManifestPublication> publication,
                load_manifest_publication(connection, project_id));
  // This test comes before the read-only check on purpose of order: a project with nothing pending
  // succeeds even while the system is read-only.
  if (!publication) return ok();
  if (storage::system_mode_is_read_only()) return fail("project_manifest_repair_read_only");

  NUVRA_TRY_LET(auto s,
                connection.prepare("SELECT * FROM projects WHERE id=?1 AND archived_at IS NULL"));
  NUVRA_TRY(s.bind_text(1, project_id));
  NUVRA_TRY(storage::step_to_row(s));
  NUVRA_TRY_LET(Project project, map_project_row(s));
  // The select was stepped once and not run to its end. The project is already mapped, so the
  // statement is dropped before the index build, the publication and the commit use the same
  // connection.
  s = Statement();

  NUVRA_TRY_LET(WorkspaceOwnershipIndex index, build_workspace_ownership_index(connection));

  std::optional<std::string> outcome;
  const fs::path work = storage_plane::work_root();
  // A project whose stored root no longer equals the row's target was changed after the row was
  // registered. The row then cannot tell where to publish, so the attempt ends as "ambiguous"
  // without calling the writer.
  if (project.workspace_root != publication->target_root) {
    outcome = "ambiguous";
  } else {
    // Both ends of the move are checked before anything is published, and an absent root is
    // skipped. The first root that fails ends the loop.
    for (const auto* root : {&publication->original_root, &publication->target_root}) {
      if (!*root) continue;
      // The old root is no longer stored for this project, so it counts as this project's
      // when no other project holds it.
      if (!may_claim_workspace_root(index, project.id, fs::path(**root)) ||
          check_workspace_directory_safe(fs::path(**root), work)) {
        // A directory that fails the safety check is also recorded as "ambiguous" here. The
        // "unsafe_path" phase can only come from the publishing call below.
        outcome = "ambiguous";
        break;
      }
    }
  }
  if (!outcome) {
    Status published = publish_project_workspace(
        connection, project, managed_same_root(*publication, project), kPublishPending);
    // The error is kept as a code instead of being returned at once, because returning here would
    // skip recording the phase and the commit.
    if (!published) outcome = published.error().text();
  }
  NUVRA_TRY_LET(std::optional<std::string> phase,
                record_publication_outcome(connection, project_id, outcome));
  // The commit comes before the failure is reported, so the new phase is stored even when the
  // caller gets an error. An "io" code, for example, is committed as "publication_pending" and
  // returned as "project_manifest_publication_pending".
  NUVRA_TRY(tx.commit());
  if (!phase || *phase == "snapshot_pending") return ok();
  return fail("project_manifest_{}", *phase);
}

namespace {

Status publish_project_manifests(Connection& connection, std::string_view tenant_id) {
  // Read-only mode skips the pass with success, since an error here would make list_projects fail
  // as well.
  if (storage::system_mode_is_read_only()) return ok();
  std::vector<std::string> ids;
  {
    // The ids are collected first and the select goes out of scope with this block, because
    // finish_manifest_publication opens its own transaction on the same connection and changes the
    // table being read.
    NUVRA_TRY_LET(auto s,
                  connection.prepare("SELECT m.project_id FROM project_manifest_publications m "
                                     "JOIN projects p ON p.id=m.project_id WHERE p.tenant_id=?1 "
                                     "AND p.archived_at IS NULL ORDER BY m.project_id"));
    NUVRA_TRY(s.bind_text(1, tenant_id));
    while (true) {
      NUVRA_TRY_LET(StepResult r, s.step());
      if (r != StepResult::kRow) break;
      ids.push_back(s.column_text(0));
    }
  }
  for (const std::string& id : ids) {
    // Each project is finished in a separate transaction, so one failure neither undoes the
    // projects before it nor stops those after it.
    if (Status s = finish_manifest_publication(connection, id); !s) {
      log::log(log::Level::kDebug, kManifestPublicationLogTarget,
               "Project manifest publication deferred for {}: {}", id, s.error());
    }
  }
  return ok();
}

}  // namespace

// The pending publications are retried before the query runs. The query text and the list of
// values then grow together, so the placeholder numbers and the binding order must be kept in
// step.
Result<std::vector<Project>> list_projects(storage::Connection& connection,
                                           std::string_view tenant_id,
                                           const ProjectListQuery& query) {
  NUVRA_TRY(publish_project_manifests(connection, tenant_id));
  std::string sql = "SELECT * FROM projects WHERE tenant_id = ?1 AND archived_at IS NULL";
  std::vector<const std::string*> values;
  // A blank filter counts as absent. ?1 is the tenant, so the next placeholder is the number of
  // values so far plus 2, taken before the new value is added. With only owner and status set, the
  // owner is ?2, the status ?3 and the limit ?4. The stored pointers refer into query, which
  // outlives them.
  auto filter = [&](const std::optional<std::string>& value, std::string_view clause) {
    if (!value || is_blank(*value)) return;
    sql += fmt::format("{}{}", clause, values.size() + 2);
    values.push_back(&*value);
  };
  filter(query.company_id, " AND company_id = ?");
  filter(query.owner_role_id, " AND owner_role_id = ?");
  filter(query.status, " AND status = ?");
  sql += fmt::format(" ORDER BY updated_at DESC LIMIT ?{}", values.size() + 2);
  // A requested limit of 0 becomes 1, and an absent one becomes 100.
  const std::int64_t limit = query.limit ? std::max<std::uint32_t>(*query.limit, 1) : 100;

  auto s = connection.prepare(sql);
  if (!s) return fail("Failed to prepare project query: {}", s.error());
  // The values are bound in the order in which filter added them. After the loop n is the number
  // of the LIMIT placeholder: 2 without filters, 4 with two.
  auto bind = [&]() -> Status {
    NUVRA_TRY(s->bind_text(1, tenant_id));
    int n = 2;
    for (const std::string* value : values) NUVRA_TRY(s->bind_text(n++, *value));
    return s->bind_int64(n, limit);
  };
  if (Status b = bind(); !b) return fail("Failed to query project: {}", b.error());
  return storage::collect_rows(*s, map_project_row,
                               "Failed to query project: ", "Failed to read project: ");
}

Result<ProjectManifestHealth> list_project_manifest_health(storage::Connection& connection) {
  // One transaction spans the index and the select, so ownership is judged against the same
  // projects that are listed.
  NUVRA_TRY_LET(auto tx, Transaction::begin(connection));
  NUVRA_TRY_LET(WorkspaceOwnershipIndex index, build_workspace_ownership_index(connection));
  // The LEFT JOIN keeps projects without a publication, whose three m columns and phase are then
  // NULL. A plain join would hide damaged manifests that have nothing pending.
  NUVRA_TRY_LET(
      auto s, connection.prepare(
                  "SELECT p.*, m.original_root, m.target_root, m.previously_managed, "
                  "m.phase AS publication_phase FROM projects p JOIN tenants t ON t.id=p.tenant_id "
                  "LEFT JOIN project_manifest_publications m ON m.project_id=p.id "
                  "WHERE t.slug='local-default' AND p.archived_at IS NULL "
                  "AND p.workspace_root IS NOT NULL ORDER BY p.id"));
  const bool read_only = storage::system_mode_is_read_only();
  ProjectManifestHealth health;
  while (true) {
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) break;
    NUVRA_TRY_LET(Project project, map_project_row(s));
    std::optional<ManifestPublication> publication;
    // A NULL phase marks a project that the join found no publication for, so the publication
    // columns are read only when there is a row behind them.
    if (!storage::RowReader(s).optional_text("publication_phase").value_or(std::nullopt)) {
      publication = std::nullopt;
    } else {
      NUVRA_TRY_ASSIGN(publication, read_publication_columns(s));
    }
    // The stored root is trimmed before it is classified, as in the repair, so both reach the same
    // verdict for a root with stray spaces.
    const WorkspaceRootOwner verdict = classify_workspace_root_owner(
        index, project.id, fs::path(std::string(trim(*project.workspace_root))));
    NUVRA_TRY_LET(ManifestOutcome outcome, write_project_manifest(project, verdict, kInspectOnly));
    ProjectManifestHealthEntry entry = std::move(outcome.health);
    if (!publication) {
      if (entry.reason == "healthy") continue;
      // Without a publication, a missing manifest is worth reporting only for the default
      // workspace, and only when its mode is not "external". For other projects it is left out.
      if (entry.reason == "missing" &&
          !(project.workspace_mode != "external" && project.slug == "default-workspace")) {
        continue;
      }
      if (entry.reason == "recovered") {
        health.recovered.push_back(std::move(entry));
      } else {
        health.attention.push_back(std::move(entry));
      }
      continue;
    }
    // This can only take the permission away. A repair that the inspection refused stays refused
    // even when the project is in place.
    if (!managed_same_root(*publication, project)) entry.can_repair = false;
    const std::string& reason = entry.reason;
    // These reasons give way to the pending phase, or to "read_only" in that mode: "missing" with
    // the phase "snapshot_pending" is shown as "snapshot_pending". Others, such as "conflict" or
    // "malformed", stay because they tell more about the file. With a publication pending, even a
    // healthy manifest is listed.
    if (reason == "io" || reason == "healthy" || reason == "missing" || reason == "recovered" ||
        reason == "publication_pending") {
      entry.reason = read_only ? "read_only" : publication->publication_phase;
    }
    health.attention.push_back(std::move(entry));
  }
  return health;
}

Result<ProjectManifestHealthEntry> repair_project_manifest(storage::Connection& connection,
                                                           std::string_view project_id) {
  // The refusal comes before the transaction, so read-only mode never takes the write lock for a
  // repair.
  NUVRA_TRY(
      read_only_repair_refusal(storage::guard_read_only_write("opc.project.manifest_repair")));
  NUVRA_TRY_LET(auto tx, Transaction::immediate(connection));
  std::optional<Project> project;
  {
    NUVRA_TRY_LET(auto s, connection.prepare(
                              "SELECT p.* FROM projects p JOIN tenants t ON t.id=p.tenant_id "
                              "WHERE p.id=?1 AND t.slug='local-default' AND p.archived_at IS NULL "
                              "AND p.workspace_root IS NOT NULL"));
    NUVRA_TRY(s.bind_text(1, project_id));
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r == StepResult::kRow) {
      NUVRA_TRY_LET(Project row, map_project_row(s));
      project = std::move(row);
    }
  }
  // The select already excludes NULL roots, which is why the root can be dereferenced here. A root
  // of spaces alone is treated like a missing project.
  if (!project || is_blank(*project->workspace_root)) return fail("workspace_project_unavailable");
  NUVRA_TRY_LET(WorkspaceOwnershipIndex index, build_workspace_ownership_index(connection));
  const WorkspaceRootOwner verdict = classify_workspace_root_owner(
      index, project->id, fs::path(std::string(trim(*project->workspace_root))));
  NUVRA_TRY_LET(std::optional<ManifestPublication> publication,
                load_manifest_publication(connection, project->id));
  if (!publication) {
    // The writer names its failures "project_manifest_repair_<code>" in this mode.
    NUVRA_TRY_LET(ManifestOutcome outcome,
                  write_project_manifest(*project, verdict, kPublishRepair));
    NUVRA_TRY(tx.commit());
    return std::move(outcome.health);
  }
  // The inspection comes first so that a refusal is decided before the writer may change anything.
  NUVRA_TRY_LET(ManifestOutcome inspected, write_project_manifest(*project, verdict, kInspectOnly));
  const std::string& reason = inspected.health.reason;
  if (!managed_same_root(*publication, *project) || !inspected.health.can_repair) {
    // These reasons are passed on by name because they explain the refusal. Any other one, such as
    // "missing" for a moved project, is reported as a publication that is still pending.
    for (std::string_view refused :
         {"external", "conflict", "unsafe_path", "read_only", "ambiguous"}) {
      if (reason == refused) return fail("project_manifest_repair_{}", reason);
    }
    return fail("project_manifest_publication_pending");
  }
  // A failed write is recorded on the publication too, so its phase says what happened.
  auto outcome = write_project_manifest(*project, verdict, kPublishPendingRepair);
  const std::optional<std::string> failure =
      outcome ? std::nullopt : std::optional<std::string>(outcome.error().text());
  // No failure deletes the publication, and a failure updates its phase. The commit follows in
  // both cases, before the error is returned, so the record is kept. The caller sees the raw code
  // and not the phase: "io" is stored as "publication_pending" but reported as
  // "project_manifest_repair_io".
  NUVRA_TRY(record_publication_outcome(connection, project->id, failure));
  NUVRA_TRY(tx.commit());
  if (failure) return fail("project_manifest_repair_{}", *failure);
  return std::move(outcome->health);
}

// Every check that fails returns success and leaves the file where it is. Only a database error or
// a failed rename is reported. The manifest moves only if this project alone holds the root, the
// document has the expected shape and none of its ids is known here.
Status set_aside_previous_install_manifest(Connection& connection, const Project& project) {
  if (data_dir_redirected_without_work_root() || !project.workspace_root) return ok();
  NUVRA_TRY_LET(WorkspaceOwnershipIndex index, build_workspace_ownership_index(connection));
  if (classify_workspace_root_owner(index, project.id,
                                    fs::path(std::string(trim(*project.workspace_root)))) !=
      WorkspaceRootOwner::kRegisteredOwner) {
    return ok();
  }
  const fs::path manifest =
      fs::path(std::string(trim(*project.workspace_root))) / kManifestFileName;
  auto bytes = read_regular_file_capped(manifest);
  if (!bytes || !*bytes) return ok();
  auto parsed = json::parse(**bytes);
  if (!parsed || !parsed->is_object()) return ok();
  const boost::json::object& doc = parsed->as_object();
  // Gives null both for a missing key and for a value that is not a string, so the checks below
  // treat the two alike. The pointers refer into parsed and are valid only while it lives.
  auto text_of = [&](std::string_view key) -> const boost::json::string* {
    const boost::json::value* v = doc.if_contains(key);
    return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
  };
  const boost::json::value* version = doc.if_contains("schemaVersion");
  // The number may be held as signed or unsigned, so both are accepted. The text "1" and the
  // number 1.5 are not version one.
  const bool version_one =
      version != nullptr && ((version->is_int64() && version->as_int64() == 1) ||
                             (version->is_uint64() && version->as_uint64() == 1));
  const auto* product = text_of("product");
  const auto* kind = text_of("kind");
  const auto* slug = text_of("slug");
  const auto* project_id = text_of("projectId");
  const auto* company_id = text_of("companyId");
  if (!version_one || product == nullptr || *product != "Nuvra" || kind == nullptr ||
      *kind != "project" || slug == nullptr || *slug != "default-workspace" ||
      project_id == nullptr || company_id == nullptr) {
    return ok();
  }
  const auto* tenant_id = text_of("tenantId");

  // One known id is enough to keep the file. A manifest without a usable tenantId binds NULL,
  // which equals no id, so the other two decide alone.
  NUVRA_TRY_LET(auto s, connection.prepare("SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1) "
                                           "OR EXISTS(SELECT 1 FROM companies WHERE id=?2) "
                                           "OR EXISTS(SELECT 1 FROM tenants WHERE id=?3)"));
  NUVRA_TRY(s.bind_text(1, std::string_view(project_id->data(), project_id->size())));
  NUVRA_TRY(s.bind_text(2, std::string_view(company_id->data(), company_id->size())));
  NUVRA_TRY(storage::bind_optional_text(
      s, 3,
      tenant_id != nullptr
          ? std::optional<std::string_view>(std::string_view(tenant_id->data(), tenant_id->size()))
          : std::nullopt));
  NUVRA_TRY(storage::step_to_row(s));
  if (s.column_int64(0) != 0) return ok();

  // The new name is in the same folder, so the rename does not cross file systems, and the fresh
  // UUID keeps it from replacing an earlier kept copy.
  const fs::path aside =
      manifest.parent_path() / (std::string(kPreviousManifestPrefix) + new_uuid_v4() + ".json");
  std::error_code ec;
  fs::rename(manifest, aside, ec);
  if (ec) return fail("Failed to keep the previous project manifest: {}", ec.message());
  log::log(log::Level::kWarn, kManifestPublicationLogTarget,
           "[ProjectManifest] kept a previous install's default manifest as {}", aside.string());
  return ok();
}

}  // namespace nuvra::domain::company
