// The one lookup of the built-in provider branches: which of them serves a connector and
// capability (nullptr when none does).
#pragma once

#include <string_view>

#include "domain/connectors/service/action_types.h"

namespace nuvra::domain::connectors::service {

const ConnectionActionExecutor* find_builtin_branch(std::string_view connector_id,
                                                    std::string_view capability_id);

}  // namespace nuvra::domain::connectors::service
