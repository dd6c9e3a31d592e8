// One list of everything a company produced or waits on: the stored deliverables, then the
// documents and tasks of the operations document index, the approvals and the Work Pack run
// artifacts seen as deliverables, newest change first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/company/deliverable_projection.h"
#include "domain/company/deliverables.h"
#include "domain/operations/document_index.h"
#include "utils/error.h"

namespace nuvra::domain::company {

// Blank ids count as absent. A company of another tenant fails "组织不存在"; a project of another
// company "project 不属于当前 company". The document index is read from its cached lists only (an
// unreadable cache gives no documents) and a refresh is asked for without waiting on it;
// sources without a cache scope stand for no index.
Result<std::vector<Deliverable>> list_company_deliverables(
    const std::optional<std::string>& company_id, const std::optional<std::string>& project_id,
    const operations::DocumentIndexSources& documents);
// Cut to the first `limit` entries when one is given (0 gives none).
Result<std::vector<Deliverable>> list_company_deliverables_limited(
    const std::optional<std::string>& company_id, const std::optional<std::string>& project_id,
    std::optional<std::uint32_t> limit, const operations::DocumentIndexSources& documents);
Result<DeliverableSummary> summarize_company_deliverables(
    const std::optional<std::string>& company_id, const std::optional<std::string>& project_id,
    const operations::DocumentIndexSources& documents);

}  // namespace nuvra::domain::company
