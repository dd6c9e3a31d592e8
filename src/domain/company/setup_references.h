// What a company setup payload refers to: the sorted reference lists of its snapshots and the
// missing references grouped by kind; and the small text utilities they share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct MissingRefGroup {
  std::string kind;
  std::uint32_t count = 0;
  std::vector<boost::json::value> items;
  friend bool operator==(const MissingRefGroup&, const MissingRefGroup&) = default;
};
NUVRA_RECORD(MissingRefGroup, "MissingRefGroup", field("kind", &T::kind), field("count", &T::count),
             field("items", &T::items))

// Exactly "skill", "runtime_adapter" or "workflow".
Status validate_assignment_kind(std::string_view kind);
// Backslashes doubled first, then each double quote escaped.
std::string escape_double_quoted(std::string_view text);
// Ascending byte order, each text once.
std::vector<std::string> sorted_unique_texts(std::vector<std::string> texts);

// By "kind" ("unknown" when it is not a string), groups in byte order of their kinds.
std::vector<MissingRefGroup> group_missing_refs(const std::vector<boost::json::value>& items);
// "workflowRefs", "skillRefs", "runtimeRefs", "roleIds", "goalIds", "policyIds" and
// "missingRefGroups".
Result<boost::json::object> build_setup_reference_summary(
    const boost::json::value& payload, const std::vector<MissingRefGroup>& missing);

}  // namespace nuvra::domain::company
