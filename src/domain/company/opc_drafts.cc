// Opc drafts.
#include "domain/company/opc_drafts.h"

#include <array>
#include <string>

#include "domain/company/company_audit.h"
#include "domain/company/live_rows.h"
#include "storage/migrations.h"
#include "storage/row_table.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::company {

namespace {

// Keeps drafts in one SQLite table and turns its rows into records through a single column table,
// which the reads, the insert and the list share. Creating or updating a draft ends with reading
// the row back, so the caller gets what the database now holds and not an echo of the input. Both
// updates also read the row first, so an unknown id fails before anything is written. The
// migration has to be registered and applied before the other functions are used, since none of
// them creates the table.
constexpr std::string_view kOpcDrafts = R"sql(
CREATE TABLE IF NOT EXISTS opc_drafts (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  template_id TEXT NOT NULL REFERENCES role_templates(id),
  draft_kind TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  content_json TEXT NOT NULL DEFAULT '{}',
  created_by TEXT NOT NULL REFERENCES users(id),
  updated_by TEXT NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_opc_drafts_tenant_template
  ON opc_drafts(tenant_id, template_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_opc_drafts_kind_status
  ON opc_drafts(tenant_id, draft_kind, status, updated_at DESC);
)sql";

// The script creates the table and indexes only if they are absent. Editing a column in it would
// therefore not reach a database that already has the table; such a change needs a further
// migration.
constexpr std::array<storage::Migration, 1> kDraftMigrations = {{
    {60, "0006_opc_drafts", kOpcDrafts, nullptr},
}};

// A new draft's document is stored as it was built, so a draft document keeps its record's key
// order; it reads back leniently.
storage::ColumnSpec<OpcDraft> content_in_built_order() {
  // Supplies the column's name and its lenient reading. Only the binding is replaced below, so
  // what is read does not depend on how the text was ordered.
  storage::ColumnSpec<OpcDraft> spec =
      storage::json_or_empty_object<&OpcDraft::content_json>("content_json");
  // Applies to rows inserted through the column table. The content update has its own statement
  // and writes with json::write, so the built order is a promise for new drafts only.
  spec.bind = [](storage::Statement& s, int i, const OpcDraft& row) {
    std::string text;
    json::Writer writer(text);
    record::write_in_built_order(writer, row.content_json);
    return s.bind_text(i, text);
  };
  return spec;
}

// Built on the first call and then shared; C++ makes this initialization happen once even with
// several threads. The names given here must be the column names in the SQL above, so a renamed or
// added column has to be changed in both places.
const storage::RowTable<OpcDraft>& draft_rows() {
  using R = OpcDraft;
  using storage::column;
  static const storage::RowTable<R> table("opc_drafts", {
                                                            column<&R::id>("id"),
                                                            column<&R::tenant_id>("tenant_id"),
                                                            column<&R::template_id>("template_id"),
                                                            column<&R::draft_kind>("draft_kind"),
                                                            column<&R::title>("title"),
                                                            column<&R::summary>("summary"),
                                                            column<&R::status>("status"),
                                                            content_in_built_order(),
                                                            column<&R::created_by>("created_by"),
                                                            column<&R::updated_by>("updated_by"),
                                                            column<&R::created_at>("created_at"),
                                                            column<&R::updated_at>("updated_at"),
                                                            column<&R::archived_at>("archived_at"),
                                                        });
  return table;
}

}  // namespace

Status register_opc_draft_migrations() {
  // The array has static storage, so it outlives this call even if the registry only refers to it.
  return storage::register_app_migrations(kDraftMigrations);
}

Result<OpcDraft> map_opc_draft_row(const storage::Statement& row) {
  // Goes through the same column table as the reads in this file, so a row from another query gets
  // the same treatment, including damaged content.
  return draft_rows().read_named(row);
}

Result<OpcDraft> get_opc_draft(storage::Connection& connection, std::string_view id) {
  // Looks the row up by id alone and takes no tenant. The tenant it belongs to is in the returned
  // row.
  return read_live_row_by_id(connection, draft_rows(), id, "Failed to read draft details: ");
}

Result<OpcDraft> create_opc_draft(storage::Connection& connection, const NewOpcDraft& input) {
  // Read once for both stamps, so a draft that was never updated has equal created_at and
  // updated_at. Two readings could differ.
  const std::string now = now_rfc3339();
  const OpcDraft row{.id = new_uuid_v4(),
                     .tenant_id = input.tenant_id,
                     .template_id = input.template_id,
                     .draft_kind = input.draft_kind,
                     .title = input.title,
                     .summary = input.summary,
                     .status = input.status,
                     .content_json = input.content,
                     .created_by = input.created_by,
                     .updated_by = input.updated_by,
                     .created_at = now,
                     .updated_at = now,
                     .archived_at = std::nullopt};
  // On failure this returns at once, so the read below runs only for a row that was written.
  // Reading needs the same id, which is why it is taken from the row and not generated again.
  NUVRA_TRY(insert_live_row(connection, draft_rows(), row, "Failed to write draft: "));
  return get_opc_draft(connection, row.id);
}

Result<OpcDraft> write_opc_draft_status(storage::Connection& connection, std::string_view id,
                                        std::string_view status, std::string_view updated_by) {
  // In SQL an UPDATE that matches no row still succeeds. This read turns a missing id into the
  // usual read error before the statement runs.
  NUVRA_TRY(get_opc_draft(connection, id));
  // Inside the lambda an early return leaves only the lambda. Failures to prepare, bind or run
  // thus all end up in one Status and get the same prefix below.
  Status written = [&]() -> Status {
    NUVRA_TRY_LET(auto s, connection.prepare("UPDATE opc_drafts SET status = ?2, updated_by = ?3, "
                                             "updated_at = ?4 WHERE id = ?1"));
    // The numbers refer to the marks in the SQL, not to their order of appearance: the id is ?1
    // although it stands last in the statement.
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_text(2, status));
    NUVRA_TRY(s.bind_text(3, updated_by));
    NUVRA_TRY(s.bind_text(4, now_rfc3339()));
    return s.run();
  }();
  if (!written) return fail("Failed to update draft status: {}", written.error());
  return get_opc_draft(connection, id);
}

Result<OpcDraft> write_opc_draft_content(storage::Connection& connection, std::string_view id,
                                         std::string_view title, std::string_view summary,
                                         const boost::json::value& content,
                                         std::string_view updated_by) {
  // Title, summary and document are replaced together and the status is left alone. A caller that
  // wants to change just one of them must pass the current values of the others.
  NUVRA_TRY(get_opc_draft(connection, id));
  Status written = [&]() -> Status {
    NUVRA_TRY_LET(auto s, connection.prepare(
                              "UPDATE opc_drafts SET title = ?2, summary = ?3, content_json = ?4, "
                              "updated_by = ?5, updated_at = ?6 WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_text(2, title));
    NUVRA_TRY(s.bind_text(3, summary));
    NUVRA_TRY(s.bind_text(4, json::write(content)));
    NUVRA_TRY(s.bind_text(5, updated_by));
    NUVRA_TRY(s.bind_text(6, now_rfc3339()));
    return s.run();
  }();
  if (!written) return fail("Failed to update draft content: {}", written.error());
  return get_opc_draft(connection, id);
}

Result<std::vector<OpcDraft>> list_opc_drafts(storage::Connection& connection,
                                              std::string_view tenant_id,
                                              const OpcDraftListQuery& query) {
  // The tenant is a separate argument and not one of the optional filters, so a query cannot leave
  // it out. The filters are passed as pointers into `query`, which must stay alive during the
  // call.
  return list_live_rows(connection, draft_rows(), tenant_id,
                        {{"template_id", &query.template_id},
                         {"draft_kind", &query.draft_kind},
                         {"status", &query.status}},
                        query.limit, "draft");
}

Result<std::vector<OpcDraft>> list_opc_drafts_for_local_tenant(
    const std::optional<OpcDraftListQuery>& query) {
  // The tenant comes from the opened repository, not from the caller, and a failure to open is
  // returned unchanged. The repository is a local object, so it stays alive until the list has
  // been built.
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  // Without a query an empty one is used: no filters and the default limit. That temporary lives
  // until the end of the return statement, long enough for the filter pointers taken from it.
  return list_opc_drafts(repository.connection, repository.context.tenant_id,
                         query.value_or(OpcDraftListQuery{}));
}

}  // namespace nuvra::domain::company
