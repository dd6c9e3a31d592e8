// Company setup drafts: the `company_setup_drafts` table and its store, and the operations on
// a draft: made from a company's live records, validated against the workflows and skills of
// this machine, a workflow or skill reference replaced throughout, one assignment changed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/setup_references.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/json_members.h"
#include "utils/record.h"
#include "utils/record_reread.h"

namespace nuvra::domain::company {

struct CompanySetupDraft {
  std::string id;
  std::string tenant_id;
  std::optional<std::string> source_company_id;
  std::string title;
  std::string summary;
  std::string status;
  // Written in the order it was built or read: each snapshot in it keeps its record's key order.
  OrderedJson payload_json;
  // The same: its missing-reference groups keep their record's key order.
  OrderedJson reference_summary_json;
  std::string created_by;
  std::string updated_by;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  // Not a column of its own: the payload's stored text, kept only when it names a key twice, so
  // that the snapshots in it are read from their text and refuse the key.
  std::optional<std::string> payload_text;
  friend bool operator==(const CompanySetupDraft&, const CompanySetupDraft&) = default;
};
NUVRA_RECORD(CompanySetupDraft, "CompanySetupDraft", field("id", &T::id),
             field("tenantId", &T::tenant_id), field("sourceCompanyId", &T::source_company_id),
             field("title", &T::title), field("summary", &T::summary), field("status", &T::status),
             field("payloadJson", &T::payload_json),
             field("referenceSummaryJson", &T::reference_summary_json),
             field("createdBy", &T::created_by), field("updatedBy", &T::updated_by),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("archivedAt", &T::archived_at))

struct CompanySetupDraftSummary {
  std::string id;
  std::optional<std::string> source_company_id;
  std::string title;
  std::string summary;
  std::string status;
  std::string updated_at;
};
NUVRA_RECORD(CompanySetupDraftSummary, "CompanySetupDraftSummary", field("id", &T::id),
             field("sourceCompanyId", &T::source_company_id), field("title", &T::title),
             field("summary", &T::summary), field("status", &T::status),
             field("updatedAt", &T::updated_at))

struct CompanySetupDraftListQuery {
  std::optional<std::string> source_company_id;
  std::optional<std::string> status;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(CompanySetupDraftListQuery, "CompanySetupDraftListQuery",
             field("sourceCompanyId", &T::source_company_id), field("status", &T::status),
             field("limit", &T::limit))

struct NewCompanySetupDraft {
  std::string tenant_id;
  std::optional<std::string> source_company_id;
  std::string title;
  std::string summary;
  std::string status;
  boost::json::value payload;
  boost::json::value reference_summary;
  std::string created_by;
  std::string updated_by;
};

struct CompanySetupCounts {
  std::uint32_t workflow_bindings = 0;
  std::uint32_t agent_assignments = 0;
};
NUVRA_RECORD(CompanySetupCounts, "CompanySetupCounts",
             field("workflowBindings", &T::workflow_bindings),
             field("agentAssignments", &T::agent_assignments))

struct CompanySetupValidation {
  bool valid = true;
  std::vector<std::string> warnings;
  std::vector<boost::json::value> missing_refs;
  std::vector<MissingRefGroup> missing_ref_groups;
  CompanySetupCounts counts;
};
NUVRA_RECORD(CompanySetupValidation, "CompanySetupValidation", field("valid", &T::valid),
             field("warnings", &T::warnings), field("missingRefs", &T::missing_refs),
             field("missingRefGroups", &T::missing_ref_groups), field("counts", &T::counts))

// The ids of the workflows and skills on this machine; a catalogue that cannot be read is
// empty. The commands layer knows where both live.
struct SetupCatalogue {
  std::set<std::string, std::less<>> workflow_ids;
  std::set<std::string, std::less<>> skill_ids;
};
using SetupCatalogueLoader = std::function<SetupCatalogue()>;

Status register_company_setup_draft_migrations();

Result<CompanySetupDraft> get_company_setup_draft(storage::Connection& connection,
                                                  std::string_view id);
Result<std::vector<CompanySetupDraftSummary>> list_company_setup_drafts(
    storage::Connection& connection, std::string_view tenant_id,
    const CompanySetupDraftListQuery& query);
Result<CompanySetupDraft> insert_company_setup_draft(storage::Connection& connection,
                                                     const NewCompanySetupDraft& input);
Result<CompanySetupDraft> update_company_setup_draft(storage::Connection& connection,
                                                     std::string_view id,
                                                     const boost::json::value& payload,
                                                     const boost::json::value& reference_summary,
                                                     std::string_view updated_by);

// The local tenant's drafts, and one draft by id.
Result<std::vector<CompanySetupDraftSummary>> list_company_setup_drafts_for_local_tenant(
    const std::optional<CompanySetupDraftListQuery>& query);
Result<CompanySetupDraft> get_company_setup_draft_for_local_tenant(std::string_view id);

// The snapshot `index` of the payload's list `key` as its record: from its stored text when
// that names a key twice (a key the record refuses), else from the parsed item.
template <class T>
Result<T> read_setup_snapshot(const CompanySetupDraft& draft, std::string_view key,
                              std::size_t index, const boost::json::value& item) {
  return from_json_value_or_doubled_text<T>(
      item, json::element_text_at(json::member_text_at(draft.payload_text, {key}), index));
}

Result<CompanySetupDraft> create_company_setup_draft(std::string_view company_id);
Result<CompanySetupValidation> validate_company_setup_payload(std::string_view draft_id,
                                                              const SetupCatalogueLoader& load);
Result<CompanySetupDraft> replace_setup_draft_reference(std::string_view draft_id,
                                                        std::string_view kind,
                                                        std::string_view old_ref,
                                                        std::string_view new_ref,
                                                        const std::optional<std::string>& new_name,
                                                        const SetupCatalogueLoader& load);
// Sets the binding's workflow and status as given (the status is not checked), then
// validates and stores the draft as the other edits do.
Result<CompanySetupDraft> update_setup_draft_binding(std::string_view draft_id,
                                                     std::uint64_t binding_index,
                                                     std::string_view workflow_id,
                                                     std::string_view status,
                                                     const SetupCatalogueLoader& load);
Result<CompanySetupDraft> update_setup_draft_assignment(
    std::string_view draft_id, std::uint64_t assignment_index, std::string_view target_ref,
    std::string_view target_name, std::string_view status, const SetupCatalogueLoader& load);

}  // namespace nuvra::domain::company
