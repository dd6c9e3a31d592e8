// Companies and projects store.
#include "domain/company/companies_projects.h"

#include "domain/company/company_schema.h"
#include "domain/company/manifest_publication.h"
#include "domain/company/project_manifest.h"
#include "domain/company/workspace_paths.h"
#include "storage/read_only_guard.h"
#include "storage/row_table.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/time.h"

namespace nuvra::domain::company {

using storage::Connection;
using storage::Statement;
using storage::StepResult;
using storage::Transaction;

namespace {

// Stores companies and projects as database rows and reads a changed row back, so callers of most
// writes get what was actually stored. Archiving sets archived_at and keeps the row; the "active"
// lookups filter on that column. Operations that must see a stable state, such as updating a
// project or finding the owner of a folder, run in an immediate transaction. A change of workspace
// also registers a manifest publication in that transaction and finishes it after the commit. The
// single-row reads pass through this helper, which binds the id as ?1 and needs a row before the
// mapper touches the columns.
template <class Row, class Map>
Result<Row> read_one(Connection& connection, std::string_view sql, std::string_view id, Map map) {
  NUVRA_TRY_LET(auto s, connection.prepare(sql));
  NUVRA_TRY(s.bind_text(1, id));
  NUVRA_TRY(storage::step_to_row(s));
  return map(s);
}

// Fixes the row type and the mapper; the query must select whole project rows and take the id as
// its one parameter.
Result<Project> read_project(Connection& connection, std::string_view sql, std::string_view id) {
  return read_one<Project>(connection, sql, id, map_project_row);
}

// Has no archived filter on purpose: rereads after a write, including the one that archives, must
// still find the row.
constexpr std::string_view kProjectById = "SELECT * FROM projects WHERE id = ?1";

// The caller chooses the id and the time, so it can reread the row by that id. Errors come back
// without a prefix for the caller to add its own, and no transaction is opened here.
Status insert_project(Connection& connection, const NewProject& input, const std::string& id,
                      const std::string& now) {
  // The SQL and the bindings come from the same row table, which keeps columns and values in step.
  const auto& rows = project_rows();
  NUVRA_TRY_LET(auto s, connection.prepare(rows.insert_sql()));
  NUVRA_TRY(rows.bind(s, Project{.id = id,
                                 .tenant_id = input.tenant_id,
                                 .company_id = input.company_id,
                                 .owner_role_id = input.owner_role_id,
                                 .workspace_root = input.workspace_root,
                                 .workspace_mode = input.workspace_mode,
                                 .icon_url = input.icon_url,
                                 .slug = input.slug,
                                 .name = input.name,
                                 .summary = input.summary,
                                 .status = input.status,
                                 .created_by = input.created_by,
                                 .updated_by = input.updated_by,
                                 .created_at = now,
                                 .updated_at = now,
                                 .archived_at = std::nullopt}));
  return s.run();
}

// Rows of the tenant that hold a root, oldest first, kept when they name the given folder.
Result<std::vector<Project>> root_owners(Connection& connection, std::string_view tenant_id,
                                         std::string_view canonical_root) {
  // Archived projects are not filtered out, so an archived project still counts as the owner of
  // its folder.
  auto s = connection.prepare(
      "SELECT * FROM projects WHERE tenant_id = ?1 AND workspace_root IS NOT NULL "
      "ORDER BY created_at ASC, id ASC");
  if (!s) return fail("Failed to prepare project root owner query: {}", s.error());
  if (Status b = s->bind_text(1, tenant_id); !b) {
    return fail("Failed to query project root owners: {}", b.error());
  }
  std::vector<Project> owners;
  while (true) {
    auto r = s->step();
    if (!r) return fail("Failed to query project root owners: {}", r.error());
    // Any step result other than a row ends the loop; errors have already returned above.
    if (*r != StepResult::kRow) break;
    auto project = map_project_row(*s);
    if (!project) return fail("Failed to read project root owner: {}", project.error());
    // The comparison is done here and not in SQL, so the tenant's rows that have a root are all
    // read and mapped. The sort order of the query carries over to the result.
    if (workspace_root_matches(project->workspace_root, canonical_root)) {
      owners.push_back(std::move(*project));
    }
  }
  return owners;
}

}  // namespace

// An archived company is filtered out by the query, so it is treated just like an unknown id.
Result<Company> get_active_company(storage::Connection& connection, std::string_view company_id) {
  auto company =
      read_one<Company>(connection, "SELECT * FROM companies WHERE id = ?1 AND archived_at IS NULL",
                        company_id, map_company_row);
  if (!company) return fail("Failed to read company: {}", company.error());
  return company;
}

// The most recently updated company comes first; companies with equal times have no defined order.
Result<std::vector<Company>> list_active_companies(storage::Connection& connection,
                                                   std::string_view tenant_id) {
  auto s = connection.prepare(
      "SELECT * FROM companies WHERE tenant_id = ?1 AND archived_at IS NULL "
      "ORDER BY updated_at DESC");
  if (!s) return fail("Failed to prepare company query: {}", s.error());
  if (Status b = s->bind_text(1, tenant_id); !b) {
    return fail("Failed to query company: {}", b.error());
  }
  return storage::collect_rows(*s, map_company_row,
                               "Failed to query company: ", "Failed to read company: ");
}

Result<Company> create_company(storage::Connection& connection, const NewCompany& input) {
  // The id is made before the insert because the reread below needs it.
  const std::string id = new_uuid_v4();
  // The lambda gathers the failures of preparing, binding and running, so that one message prefix
  // covers them all.
  auto insert = [&]() -> Status {
    const auto& rows = company_rows();
    NUVRA_TRY_LET(auto s, connection.prepare(rows.insert_sql()));
    // One reading of the clock serves both columns, so a new row has equal creation and update
    // times.
    const std::string now = now_rfc3339();
    NUVRA_TRY(rows.bind(s, Company{.id = id,
                                   .tenant_id = input.tenant_id,
                                   .slug = input.slug,
                                   .name = input.name,
                                   .summary = input.summary,
                                   .status = input.status,
                                   .created_by = input.created_by,
                                   .updated_by = input.updated_by,
                                   .created_at = now,
                                   .updated_at = now,
                                   .archived_at = std::nullopt}));
    return s.run();
  };
  if (Status s = insert(); !s) return fail("Failed to create company: {}", s.error());
  // No transaction is opened here. If this read fails, the inserted row stays, unless the caller
  // holds a transaction and rolls it back.
  auto company =
      read_one<Company>(connection, "SELECT * FROM companies WHERE id = ?1", id, map_company_row);
  if (!company) return fail("Failed to read company: {}", company.error());
  return company;
}

Result<Project> get_active_project(storage::Connection& connection, std::string_view project_id) {
  auto project = read_project(
      connection, "SELECT * FROM projects WHERE id = ?1 AND archived_at IS NULL", project_id);
  if (!project) return fail("Failed to read project: {}", project.error());
  return project;
}

// Inserts without looking for another project on the same folder; resolve_project_for_root is the
// variant that reuses an owner.
Result<Project> create_project(storage::Connection& connection, const NewProject& input) {
  const std::string id = new_uuid_v4();
  if (Status s = insert_project(connection, input, id, now_rfc3339()); !s) {
    return fail("Failed to create project: {}", s.error());
  }
  auto project = read_project(connection, kProjectById, id);
  if (!project) return fail("Failed to read project: {}", project.error());
  return project;
}

Result<Project> update_project(storage::Connection& connection, const ProjectUpdate& update) {
  // Declared outside the block because it is needed after the transaction has gone out of scope.
  Project updated;
  {
    // An immediate transaction takes the write lock at once, so the row read next cannot be
    // changed by another connection before the update.
    NUVRA_TRY_LET(auto tx, Transaction::immediate(connection));
    // An archived project is not found here and so cannot be updated. The UPDATE below has no such
    // filter and relies on this read.
    NUVRA_TRY_LET(Project current, read_project(connection,
                                                "SELECT * FROM projects WHERE id=?1 AND "
                                                "archived_at IS NULL",
                                                update.id));
    // The guard and the root check both come before the first write, so a refusal leaves nothing
    // to undo.
    NUVRA_TRY(storage::guard_read_only_write("opc.project.update"));
    NUVRA_TRY(verify_project_workspace_roots(connection, current, update.workspace_root));

    // The column list is closed: slug, status and the archive time are not changed by this path.
    auto write = [&]() -> Status {
      NUVRA_TRY_LET(
          auto s, connection.prepare("UPDATE projects SET owner_role_id = ?2, workspace_root = ?3, "
                                     "workspace_mode = ?4, icon_url = ?5, name = ?6, summary = ?7, "
                                     "updated_by = ?8, updated_at = ?9 WHERE id = ?1"));
      NUVRA_TRY(s.bind_text(1, update.id));
      NUVRA_TRY(storage::bind_optional_text(s, 2, update.owner_role_id));
      NUVRA_TRY(storage::bind_optional_text(s, 3, update.workspace_root));
      NUVRA_TRY(s.bind_text(4, update.workspace_mode));
      NUVRA_TRY(storage::bind_optional_text(s, 5, update.icon_url));
      NUVRA_TRY(s.bind_text(6, update.name));
      NUVRA_TRY(s.bind_text(7, update.summary));
      NUVRA_TRY(s.bind_text(8, update.updated_by));
      NUVRA_TRY(s.bind_text(9, now_rfc3339()));
      return s.run();
    };
    if (Status s = write(); !s) return fail("Failed to update project: {}", s.error());
    // The row is reread into a second object because the old values in "current" are still needed
    // below.
    auto reread = read_project(connection, kProjectById, update.id);
    if (!reread) return fail("Failed to read project: {}", reread.error());
    updated = std::move(*reread);

    // True when the old row was managed and its root did not change. Renaming a managed project in
    // place gives true; moving it from /a to /b gives false, as the new folder was not managed by
    // this row before.
    const bool previously_managed =
        current.workspace_mode == "managed" && current.workspace_root == updated.workspace_root;
    // Registering inside the transaction ties the pending publication to the row change: both are
    // committed or neither is.
    NUVRA_TRY(register_manifest_publication(connection, updated, current.workspace_root,
                                            previously_managed));
    NUVRA_TRY(tx.commit());
  }
  // Runs after the commit, so an error here is returned although the update itself is already
  // stored.
  NUVRA_TRY(finish_manifest_publication(connection, updated.id));
  return updated;
}

// Archiving twice is harmless to the row: the second UPDATE matches nothing, so the first time and
// user stay, and the archived row is returned as it is.
Result<Project> archive_project(storage::Connection& connection, std::string_view project_id,
                                std::string_view acting_user_id) {
  auto write = [&]() -> Status {
    NUVRA_TRY_LET(auto s,
                  connection.prepare(
                      "UPDATE projects SET status = 'archived', archived_at = ?2, "
                      "updated_by = ?3, updated_at = ?2 WHERE id = ?1 AND archived_at IS NULL"));
    NUVRA_TRY(s.bind_text(1, project_id));
    // The value is used for both archived_at and updated_at, so the two are equal.
    NUVRA_TRY(s.bind_text(2, now_rfc3339()));
    NUVRA_TRY(s.bind_text(3, acting_user_id));
    return s.run();
  };
  if (Status s = write(); !s) return fail("Failed to archive project: {}", s.error());
  auto project = read_project(connection, kProjectById, project_id);
  if (!project) return fail("Failed to read archived project: {}", project.error());
  return project;
}

// Changes the status text alone: archived_at is left as it is, and the query also matches archived
// projects. The status is not checked against a list here.
Result<Project> set_project_status(storage::Connection& connection, std::string_view project_id,
                                   std::string_view status, std::string_view acting_user_id) {
  auto write = [&]() -> Status {
    NUVRA_TRY_LET(auto s, connection.prepare("UPDATE projects SET status = ?2, updated_by = ?3, "
                                             "updated_at = ?4 WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, project_id));
    NUVRA_TRY(s.bind_text(2, status));
    NUVRA_TRY(s.bind_text(3, acting_user_id));
    NUVRA_TRY(s.bind_text(4, now_rfc3339()));
    return s.run();
  };
  if (Status s = write(); !s) return fail("Failed to update project status: {}", s.error());
  // An unknown id makes the UPDATE match no row without an error, so it is this read that has to
  // notice.
  auto project = read_project(connection, kProjectById, project_id);
  if (!project) return fail("Failed to read project: {}", project.error());
  return project;
}

// Returns a status and no row, so the affected row count takes the place of a reread.
Status update_project_icon(storage::Connection& connection, std::string_view project_id,
                           std::string_view icon_url, std::string_view acting_user_id) {
  auto write = [&]() -> Status {
    NUVRA_TRY_LET(auto s, connection.prepare("UPDATE projects SET icon_url=?2, updated_by=?3, "
                                             "updated_at=?4 WHERE id=?1 AND archived_at IS NULL"));
    NUVRA_TRY(s.bind_text(1, project_id));
    NUVRA_TRY(s.bind_text(2, icon_url));
    NUVRA_TRY(s.bind_text(3, acting_user_id));
    NUVRA_TRY(s.bind_text(4, now_rfc3339()));
    return s.run();
  };
  if (Status s = write(); !s) return fail("Failed to update project icon: {}", s.error());
  // Zero changes mean that the project is unknown or archived. The count belongs to the latest
  // write on the connection, so no other write may come between the two.
  if (connection.changes() != 1) return fail("workspace_project_unavailable");
  return ok();
}

// Reads ids alone, so no project row is mapped. A managed project without a root is left out.
Result<std::vector<std::string>> list_managed_project_ids(storage::Connection& connection,
                                                          std::string_view tenant_id) {
  NUVRA_TRY_LET(auto s, connection.prepare(
                            "SELECT id FROM projects WHERE tenant_id = ?1 AND archived_at IS NULL "
                            "AND workspace_mode = 'managed' AND workspace_root IS NOT NULL"));
  NUVRA_TRY(s.bind_text(1, tenant_id));
  std::vector<std::string> ids;
  while (true) {
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) break;
    ids.push_back(s.column_text(0));
  }
  return ids;
}

// Returns the project that owns the folder, or creates one. The root must already be canonical, as
// it is both compared in that form and stored unchanged.
Result<Project> resolve_project_for_root(storage::Connection& connection, const NewProject& input) {
  // The lock is taken before the lookup; otherwise two connections could both find no owner and
  // both insert one.
  auto tx = Transaction::immediate(connection);
  if (!tx) return fail("Failed to start project root transaction: {}", tx.error());
  if (!input.workspace_root) return fail("workspace_project_root_missing");
  NUVRA_TRY_LET(std::vector<Project> owners,
                root_owners(connection, input.tenant_id, *input.workspace_root));
  // With several owners there is no rule for choosing one, so the call fails and writes nothing.
  if (owners.size() > 1) return fail("workspace_project_duplicate_owners");
  // The existing owner is returned as stored; the name, summary and other input fields are not
  // applied to it.
  if (owners.size() == 1) {
    if (Status s = tx->commit(); !s)
      return fail("Failed to commit project root lookup: {}", s.error());
    return std::move(owners.front());
  }
  const std::string id = new_uuid_v4();
  if (Status s = insert_project(connection, input, id, now_rfc3339()); !s) {
    return fail("Failed to create project for canonical root: {}", s.error());
  }
  // Reading before the commit means that a failed read returns with the insert still uncommitted.
  auto project = read_project(connection, kProjectById, id);
  if (!project) return fail("Failed to read project for canonical root: {}", project.error());
  if (Status s = tx->commit(); !s) {
    return fail("Failed to commit project root transaction: {}", s.error());
  }
  return project;
}

// Registers a project again under an id the caller already knows. Unlike resolve_project_for_root
// it does not look for other owners of the folder, so that question is left to the caller.
Result<Project> recover_project_registration(storage::Connection& connection,
                                             const NewProject& input, std::string_view id) {
  auto tx = Transaction::immediate(connection);
  if (!tx) return fail("Failed to start project recovery transaction: {}", tx.error());
  if (Status s = insert_project(connection, input, std::string(id), now_rfc3339()); !s) {
    return fail("Failed to recover project registration: {}", s.error());
  }
  // As above, the row is read while the insert can still be abandoned.
  auto project = read_project(connection, kProjectById, id);
  if (!project) return fail("Failed to read recovered project: {}", project.error());
  if (Status s = tx->commit(); !s) {
    return fail("Failed to commit project recovery transaction: {}", s.error());
  }
  return project;
}

// Opens no transaction, so the owners may change once the list is returned. Code that acts on the
// answer needs the lookup and the write under one lock, as resolve_project_for_root has them.
Result<std::vector<Project>> list_project_root_owners(storage::Connection& connection,
                                                      std::string_view tenant_id,
                                                      std::string_view canonical_root) {
  return root_owners(connection, tenant_id, canonical_root);
}

Status ensure_project_manifest_publication(storage::Connection& connection,
                                           std::string_view tenant_id, std::string_view project_id,
                                           ManifestPublicationReason reason) {
  // The lock covers the check for a pending publication and the publishing that depends on it, so
  // two callers cannot both find none pending.
  NUVRA_TRY_LET(auto tx, Transaction::immediate(connection));
  // Declared outside the block so that the statement is gone before the transaction is ended,
  // while the project lives on.
  Project project;
  {
    NUVRA_TRY_LET(auto s, connection.prepare("SELECT * FROM projects WHERE tenant_id = ?1 AND "
                                             "id = ?2 AND archived_at IS NULL"));
    // The tenant is part of the condition, so a project id of another tenant is treated as
    // unknown.
    NUVRA_TRY(s.bind_text(1, tenant_id));
    NUVRA_TRY(s.bind_text(2, project_id));
    NUVRA_TRY(storage::step_to_row(s));
    NUVRA_TRY_ASSIGN(project, map_project_row(s));
  }
  NUVRA_TRY_LET(bool pending, has_manifest_publication(connection, project.id));
  if (pending) {
    // During start-up recovery a pending publication is left as it is and counts as success; the
    // transaction has written nothing.
    if (reason == kPublishStartupRecovery) return ok();
    // The transaction is ended first, so that finishing runs outside it, as it does in
    // update_project. Only reads have happened, so the rollback loses nothing.
    NUVRA_TRY(tx.rollback());
    return finish_manifest_publication(connection, project.id);
  }
  // With nothing pending, the publishing runs inside this transaction, and a failure returns
  // before the commit.
  NUVRA_TRY(publish_project_workspace(connection, project, true, reason));
  return tx.commit();
}

}  // namespace nuvra::domain::company
