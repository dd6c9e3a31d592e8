// Row conversions the data transforms share with the connection executors: parsed rows into
// records under header names, lists into batches, and one text field of a spec object.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::domain::workflow_expressions {

// The rows past `skip`, each an object of its cells under the headers (missing cells as "";
// a repeated header keeps the later cell).
std::vector<boost::json::value> rows_to_text_records(
    const std::vector<std::vector<std::string>>& rows, const std::vector<std::string>& headers,
    std::size_t skip);
// The same with the cells as they are and null for a missing one.
std::vector<boost::json::value> rows_to_value_records(
    const std::vector<std::vector<boost::json::value>>& rows,
    const std::vector<std::string>& headers, std::size_t skip);
// Consecutive batches of `size` (at least 1), the last one holding the rest.
std::vector<boost::json::value> chunk_items(const std::vector<boost::json::value>& items,
                                            std::size_t size);
std::optional<std::string> object_text_field(const boost::json::value& value,
                                             std::string_view field);

}  // namespace nuvra::domain::workflow_expressions
