// The configuration a connection action runs against: the serving connection's stored API key
// and base URL put under "appConnections". A vault failure becomes a stable code at the front
// of the error text, so callers can match it before the first ":".
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::connectors::auth {
struct LoadedConnectionAuth;
}  // namespace nuvra::domain::connectors::auth

namespace nuvra::domain::connectors::service {

// The instance's stored authorization; the auth registry's when empty.
using ConnectionAuthLoader =
    std::function<Result<std::optional<auth::LoadedConnectionAuth>>(std::string_view instance_id)>;

// What of the stored credentials goes into the configuration: the key and its base URL, or,
// for an adapter that finds its token itself (the configured key first, then the stored
// secret with its token type), the base URL alone.
enum class StoredKeyUse { kKeyAndBaseUrl, kBaseUrlOnly };

// A copy of `config` whose "appConnections"/{connector} entry holds "enabled", the key (unless
// `use` leaves it out) and a base URL when one is stored; unchanged without a key of this
// connector.
Result<boost::json::value> apply_connection_api_key(
    const boost::json::value& config, std::string_view instance_id, std::string_view connector_id,
    const ConnectionAuthLoader& load = {}, StoredKeyUse use = StoredKeyUse::kKeyAndBaseUrl);

}  // namespace nuvra::domain::connectors::service
