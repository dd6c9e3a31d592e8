// PostgreSQL's binary `numeric` form (base-10000 digits) to and from exact decimal text.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::domain::connectors::database {

Result<std::string> numeric_binary_to_text(std::string_view bytes);
Status numeric_text_to_binary(std::string_view text, std::string& out);

}  // namespace nuvra::domain::connectors::database
