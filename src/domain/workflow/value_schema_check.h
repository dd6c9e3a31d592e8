// The small JSON Schema subset workflow definitions use for their input and output schemas:
// one readable message per violation, appended in the order of a depth-first walk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace nuvra::domain::workflow {

// `path` names the value in the messages ("$.nodeInput"); a schema that is not an object with a
// known "type" text accepts everything.
void check_value_against_schema(const boost::json::value& value, const boost::json::value& schema,
                                std::string_view path, std::vector<std::string>& messages);

}  // namespace nuvra::domain::workflow
