// Per-item helpers other subsystems apply to each element of a list while building a result
// (the permissive schema property is the connector catalog's): a word's timing weight, plugin
// import rows, CSV cells, the first knowledge base of a list of references, trimmed copies, role
// labels and the code component format check.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::shared_helpers {

// Unicode letters and digits of the word, at least 1.
std::int64_t word_weight(std::string_view word);

// ("cordis_module", name, "DeepSeek Harness") per module name.
std::vector<std::array<std::string, 3>> deepseek_harness_module_rows(
    const std::vector<std::string>& modules);

// One cell per key: strings as they are, null or missing empty, other values as compact JSON;
// quoted (inner quotes doubled) when holding a comma, a quote or a line break.
std::vector<std::string> csv_row_cells(const boost::json::value& row,
                                       const std::vector<std::string>& keys);

// The first non-empty reference after "nuvra:knowledge:" or else "knowledge:" is taken off.
std::optional<std::string> first_knowledge_base_ref(const std::vector<std::string>& refs);

std::vector<std::string> trimmed_copies(const std::vector<std::string>& texts);

// The role's title, or the id itself when the role is missing or cannot be read.
std::vector<std::pair<std::string, std::string>> role_title_labels(
    storage::Connection& connection, const std::vector<std::string>& role_ids);

// The number when it matched, else "render-code-component-format-mismatch".
Result<double> require_code_component_format_match(bool matched, double value);

}  // namespace nuvra::domain::shared_helpers
