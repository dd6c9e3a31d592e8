// The reference plugin's one capability, "debug.echo" of "nuvra.reference.local-echo": the
// caller's input posted to the plugin's loopback "/echo" endpoint and the answer handed back as
// a capability run, with an attempted and a completed audit event. Narrower than a local JSON
// action: no declaration lookup, no execution guard, no size limits, and a body that is not JSON
// comes back as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/plugins/local_json_action_run.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

struct PluginReferenceActionInput {
  std::string plugin_id;
  std::string capability_id;
  std::optional<boost::json::value> input_json;
  std::optional<std::string> idempotency_key;
  std::optional<std::uint64_t> timeout_ms;
};
NUVRA_RECORD(PluginReferenceActionInput, "PluginReferenceActionInput",
             field("pluginId", &T::plugin_id), field("capabilityId", &T::capability_id),
             field("inputJson", &T::input_json), field("idempotencyKey", &T::idempotency_key),
             field("timeoutMs", &T::timeout_ms), optional_tail())

// The connector's base URL with its path replaced by "/echo" and its query dropped; only a
// loopback host ("localhost", "127.0.0.1", "[::1]") is accepted.
Result<std::string> build_local_echo_endpoint(std::string_view base_url);

// 2500 ms when absent, else clamped to 250..10000 ms.
std::uint64_t reference_echo_timeout_ms(std::optional<std::uint64_t> timeout_ms);

// Who runs the echo. Both run the same checks, request, audits and exchange; they write their
// ids and a failed exchange differently.
enum class ReferenceEchoCaller : std::uint8_t {
  // The plugin store's own command: ids of 32 hex digits, a transport failure keeps the client's
  // error text as the blocked reason, and a failed answer's body is written as its shape only.
  kPluginStore,
  // The connection action's reference route: hyphenated UUIDs in the ids, a failure named by its
  // code ("request_failed", "http_status_<status>"), a failed answer's body kept whole, and its
  // audit summary "Reference debug.echo failed with HTTP <status>" without a closing full stop.
  kConnectionAction,
};

// Errors before the exchange are texts; every outcome of the exchange is a run.
Result<PluginCapabilityRun> execute_reference_debug_echo(
    const PluginReferenceActionInput& input,
    ReferenceEchoCaller caller = ReferenceEchoCaller::kPluginStore);

}  // namespace nuvra::domain::plugins
