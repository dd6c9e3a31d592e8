// Writing the usage report of the operations views. The usage store is not part of this
// build, so the export answers that it is not available; it never reports a file it did not
// write.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::operations {

// `query` is the usage filter (nothing: the default one); `format` "csv" or tab-separated.
// The result object carries "columnCount", "rows", "sourceKind" and the written path.
Result<boost::json::value> operations_export_usage_report(
    const std::optional<boost::json::value>& query, const std::string& format);

}  // namespace nuvra::domain::operations
