// Query parameters sent to PostgreSQL in the binary format of the type the server reports for
// each: a JSON value is taken only when it fits that type, never truncated or wrapped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::domain::connectors::database {

// A parameter's type as the server describes it: its name (int4, timestamptz, a type of the
// database's own) and whether it is an enum.
struct PostgresParamType {
  std::string name;
  bool is_enum = false;
};

// The parameter's bytes, or absent for SQL NULL (a JSON null). A value that does not fit, or a
// type without a JSON form, is refused with "cannot use <value> as a <type> parameter; cast it
// in the query (for example $1::text)".
Result<std::optional<std::string>> encode_postgres_param(const boost::json::value& value,
                                                         const PostgresParamType& type);

}  // namespace nuvra::domain::connectors::database
