// Drafts made from role templates before they are adopted (`opc_drafts` of app.db): the row,
// with damaged content read as an empty object, and the tenant's newest-first list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct OpcDraft {
  std::string id;
  std::string tenant_id;
  std::string template_id;
  std::string draft_kind;
  std::string title;
  std::string summary;
  std::string status;
  boost::json::value content_json;
  std::string created_by;
  std::string updated_by;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  friend bool operator==(const OpcDraft&, const OpcDraft&) = default;
};
NUVRA_RECORD(OpcDraft, "OpcDraft", field("id", &T::id), field("tenantId", &T::tenant_id),
             field("templateId", &T::template_id), field("draftKind", &T::draft_kind),
             field("title", &T::title), field("summary", &T::summary), field("status", &T::status),
             field("contentJson", &T::content_json), field("createdBy", &T::created_by),
             field("updatedBy", &T::updated_by), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("archivedAt", &T::archived_at))

struct OpcDraftListQuery {
  std::optional<std::string> template_id;
  std::optional<std::string> draft_kind;
  std::optional<std::string> status;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(OpcDraftListQuery, "OpcDraftListQuery", field("templateId", &T::template_id),
             field("draftKind", &T::draft_kind), field("status", &T::status),
             field("limit", &T::limit))

struct NewOpcDraft {
  std::string tenant_id;
  std::string template_id;
  std::string draft_kind;
  std::string title;
  std::string summary;
  std::string status;
  boost::json::value content = boost::json::object();
  std::string created_by;
  std::string updated_by;
};

Status register_opc_draft_migrations();

// Archived or not; "Failed to read draft details: " and the cause when missing.
Result<OpcDraft> get_opc_draft(storage::Connection& connection, std::string_view id);
// A new id, both stamps now, the document written with its members in the order it was built;
// "Failed to write draft: " and the cause (an unknown template is refused by its foreign key).
Result<OpcDraft> create_opc_draft(storage::Connection& connection, const NewOpcDraft& input);

// The status text as given, and the title, summary and document as given; each stamps
// updatedBy and updatedAt and answers the row as read back ("Failed to update draft status: ",
// "Failed to update draft content: ").
Result<OpcDraft> write_opc_draft_status(storage::Connection& connection, std::string_view id,
                                        std::string_view status, std::string_view updated_by);
Result<OpcDraft> write_opc_draft_content(storage::Connection& connection, std::string_view id,
                                         std::string_view title, std::string_view summary,
                                         const boost::json::value& content,
                                         std::string_view updated_by);
Result<OpcDraft> map_opc_draft_row(const storage::Statement& row);
// Not archived, blank filters ignored, newest update first, at most the limit (50 when none).
Result<std::vector<OpcDraft>> list_opc_drafts(storage::Connection& connection,
                                              std::string_view tenant_id,
                                              const OpcDraftListQuery& query);
Result<std::vector<OpcDraft>> list_opc_drafts_for_local_tenant(
    const std::optional<OpcDraftListQuery>& query);

}  // namespace nuvra::domain::company
