// Small tests that steer connector work: whether an action runs in a throw-away browser, and
// whether a runtime id names one of the built-in custom runtimes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/connectors/records/connection_records.h"

namespace nuvra::domain::connectors::service {

bool is_custom_runtime_executor(std::string_view runtime_id);

// The custom runtime named by the request specification of a route's provider action; none
// when there is no specification or it names none. The provider pool fills this in when it
// exists; until then no route has a specification.
using ProviderPoolRuntimeLookup =
    std::function<std::optional<std::string>(const records::ResolvedConnectionRoute&)>;
void set_provider_pool_runtime_lookup(ProviderPoolRuntimeLookup lookup);

bool uses_transient_browser_executor(const records::ResolvedConnectionRoute& route);

}  // namespace nuvra::domain::connectors::service
