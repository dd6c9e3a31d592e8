// The process-wide table of credential requests the worker has sent to its supervisor, the
// router that hands replies to them, and the close at shutdown that fails every waiter.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "runtime/nuvra_runtime/output_lines.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

inline constexpr std::string_view kCredentialIdPrefix = "nuvra-private-credential:";
inline constexpr std::string_view kManagedCredentialUnavailable =
    "cloud_managed_credential_unavailable";
inline constexpr std::size_t kMaxPendingCredentialRequests = 64;

// The managed gateway's answer.
struct ManagedCredential {
  std::string base_url;
  std::string token;
};

// True (consumed) when `message` is an object whose id is a string longer than 24 bytes that
// begins with the credential prefix. A consumed reply without `method` completes its pending
// request: its `result` when it has one and no `error`, else the unavailable failure.
bool route_managed_credential_reply(const boost::json::value& message);

// Marks the table closed and fails every pending request at once.
void close_managed_credential_requests();

// Writes a "nuvra/managed-credential/resolve" request through `out` and waits for the routed
// reply. A closed or full table, a failed write or a failed reply gives the unavailable text.
Result<ManagedCredential> resolve_managed_credential_via_supervisor(RpcOutput& out,
                                                                    std::string_view session_id,
                                                                    std::string_view run_id);

// Opens the table again with no pending requests (tests only).
void reset_managed_credential_requests_for_testing();
std::size_t pending_managed_credential_requests();

}  // namespace nuvra::runtime::nuvra_runtime
