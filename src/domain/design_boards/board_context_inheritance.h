// What a generation node takes from another node of its board (context inheritance) and the
// "@" aliases its prompt names (prompt mentions). Pure; the first failure is the answer.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::domain::design_boards {

// Appends an edge from each existing source to its inheriting node to `edge_map`.
Status validate_context_inheritance(const boost::json::value& document,
                                    std::map<std::string, std::vector<std::string>>& edge_map);
Status validate_prompt_mentions(const boost::json::value& document);
bool is_sha256_hex(const boost::json::value* value);

}  // namespace nuvra::domain::design_boards
