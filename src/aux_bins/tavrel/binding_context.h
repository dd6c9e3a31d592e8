// On whose behalf a browser action runs: the organization and role of the request, the missing
// ones filled from the local default company.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace nuvra::tavrel {

struct BindingContext {
  std::optional<std::string> organization_id;
  std::optional<std::string> role_id;
  std::string source;  // "payload", "local-default-workspace" or "unbound"
};

// Never fails: an unreachable company store gives "unbound" with the payload's ids.
BindingContext resolve_binding_context(const boost::json::value& payload);

}  // namespace nuvra::tavrel
