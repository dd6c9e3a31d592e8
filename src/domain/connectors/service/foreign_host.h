// Actions of foreign-host connections: a reviewed, read-only, synchronous tool of an outside
// agent host runs through the host's own session, after the grant, the identity, the catalog
// and the tool schemas are proven unchanged since review; input and output are bounded and
// checked against the reviewed schemas.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connection_actions/foreign_host_catalog.h"
#include "domain/connectors/service/action_types.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service {

// The reviewed contract of one tool, as the host's catalog seals it.
using ForeignHostCapabilityContract = connection_actions::ForeignHostCapabilityContractV1;

struct ForeignHostCallOutput {
  std::string status;
  boost::json::value output;
};

// One connected host session; it serialises its own traffic with the host.
class ForeignHostSession {
 public:
  virtual ~ForeignHostSession() = default;
  virtual std::string adapter_id() const = 0;
  virtual std::expected<ForeignHostCallOutput, ExecutorFailure> execute(
      const records::ResolvedConnectionRoute& route, const ForeignHostCapabilityContract& tool,
      const boost::json::value& input) const = 0;
};

// The session belongs to the adapter an action names: the ids equal byte for byte.
bool foreign_host_session_has_adapter(std::string_view wanted_adapter_id,
                                      const ForeignHostSession& session);

// "[foreign_host_session_unavailable] ...", nothing sent: what a session that cannot carry the
// call answers.
ExecutorFailure foreign_host_session_unavailable_failure();

// The connected sessions of the process. The foreign host session runtime sits above this
// library and installs its own through `platform::ScopedOverride<ForeignHostSessions>` (so do
// tests); the default has none.
class ForeignHostSessions {
 public:
  virtual ~ForeignHostSessions() = default;
  virtual std::vector<const ForeignHostSession*> sessions() const { return {}; }
};
const ForeignHostSessions& foreign_host_sessions();

inline constexpr std::size_t kForeignHostJsonLimit = 65'536;

// An object member "_meta", "structuredContent" or "content" anywhere.
bool has_tool_envelope_member(const boost::json::value& value);
// "nuvra-connection-execution:sha256:<hex>" of the route identity, the tool and the output.
Result<std::string> foreign_host_execution_key(const records::ResolvedConnectionRoute& route,
                                               const ForeignHostCapabilityContract& tool,
                                               std::string_view catalog_digest,
                                               const boost::json::value& output);

ExecutorOutcome run_foreign_host_action(const ConnectionActionEnv& env,
                                        const ExecuteConnectionCapabilityInput& request,
                                        const records::ResolvedConnectionRoute& route,
                                        const boost::json::value& input);

}  // namespace nuvra::domain::connectors::service
