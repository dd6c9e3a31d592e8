/*
 * Copies a connection's stored API key and base URL into the configuration an action runs with.
 * The stored authorization comes from the caller's loader or, without one, from the auth registry.
 * A failed load ends the call with an error, while an absent, foreign or keyless authorization
 * gives the configuration back unchanged. Only after these checks is a copy made and the
 * connector's entry filled in.
 */
#include "domain/connectors/service/action_configuration.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {

namespace bj = boost::json;

Result<bj::value> apply_connection_api_key(const bj::value& config, std::string_view instance_id,
                                           std::string_view connector_id,
                                           const ConnectionAuthLoader& load, StoredKeyUse use) {
  auto loaded = load ? load(instance_id)
                     : auth::load_connection_auth_state(
                           auth::resolve_connection_auth_registry_path(), instance_id);
  if (!loaded) {
    // Only a text that equals a vault code once trimmed is passed on; any other is replaced by a
    // general code, so its details do not reach the caller.
    const std::string text(trim(loaded.error().text()));
    const auto codes = secret_vault::secret_vault_error_codes();
    const bool known = std::find(codes.begin(), codes.end(), text) != codes.end();
    return fail("{}: {} credentials could not be read",
                known ? text : std::string("connection_secret_unavailable"), connector_id);
  }
  if (!*loaded || (*loaded)->state.connector_id != connector_id || !(*loaded)->secret)
    return config;
  const auto& values = (*loaded)->secret->credential_values;
  const auto key = values.find("apiKey");
  if (key == values.end() || is_blank(key->second)) return config;

  // A value on the way down that is no object is replaced by an empty one. Existing objects are
  // kept, so fields not set below survive.
  bj::value out = config.is_object() ? config : bj::value(bj::object());
  bj::value& connections = out.as_object()["appConnections"];
  if (!connections.is_object()) connections = bj::object();
  bj::value& entry = connections.as_object()[connector_id];
  if (!entry.is_object()) entry = bj::object();
  bj::object& e = entry.as_object();
  e["enabled"] = true;
  // With kBaseUrlOnly an "apiKey" already in the entry stays as it was.
  if (use == StoredKeyUse::kKeyAndBaseUrl) e["apiKey"] = key->second;
  const auto& snapshot = (*loaded)->state.auth;
  if (snapshot && snapshot->base_url && !is_blank(*snapshot->base_url))
    e["baseUrl"] = *snapshot->base_url;
  return out;
}

}  // namespace nuvra::domain::connectors::service
