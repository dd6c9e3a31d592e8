// Reads and comparisons the company service and the connection commands share: facts of the
// audit event of an instantiated setup draft, a manifest against its project, a company by
// id, and whether a reviewed foreign-host action's catalog changed.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/company/records.h"

namespace nuvra::storage {
class Connection;
}  // namespace nuvra::storage

namespace nuvra::domain::shared_helpers {

// Over the event's metadata; null when there is no event. `draftId` when it is a string.
std::optional<std::string> setup_event_draft_id(const boost::json::value* event_metadata);
// The length of `missingRefs` when it is an array.
std::optional<std::size_t> setup_event_missing_ref_count(const boost::json::value* event_metadata);

// The draft's title from `company_setup_drafts`; nothing without an id, without the draft or
// when it cannot be read (a data directory without drafts has no such table).
std::optional<std::string> setup_draft_title(const std::optional<std::string>& draft_id,
                                             storage::Connection& c);

struct ProjectManifestIds {
  std::string project_id;
  std::string company_id;
};
// Byte-wise equal project and company ids; false without a registered project.
bool same_project_and_company(const company::Project* project, const ProjectManifestIds& manifest);

// A copy of the first company with this id.
std::optional<company::Company> find_company_record(const std::optional<std::string>& id,
                                                    std::span<const company::Company> companies);

// Over the records' metadata (null without a current record): true without a current record,
// when only one has a string `catalogDigest`, or when the two differ.
bool catalog_digest_changed(const boost::json::value* current_metadata,
                            const boost::json::value& reviewed_metadata);

}  // namespace nuvra::domain::shared_helpers
