// The process-wide table of credential requests the worker has sent to its supervisor, the
// router that hands replies to them, and the close at shutdown that fails every waiter.
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "runtime/nuvra_runtime/output_lines.h"
#include "runtime/nuvra_runtime/text_model_types.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

inline constexpr std::string_view kCredentialIdPrefix = "nuvra-private-credential:";
inline constexpr std::string_view kManagedCredentialUnavailable =
    "cloud_managed_credential_unavailable";
inline constexpr std::size_t kMaxPendingCredentialRequests = 64;
inline constexpr std::chrono::seconds kCredentialWait{30};
// A credential must stay valid this long past the moment it is checked.
inline constexpr std::chrono::seconds kCredentialExpiryMargin{60};

// The managed gateway's answer; the token is a secret and never logged.
struct ManagedCredential {
  std::string base_url;
  std::string token;
  std::string expires_at;
};

// The cloud account subsystem's load of the signed-in account's gateway credential (refreshed
// and committed when due). Until it installs one (platform::ScopedOverride<const
// ManagedCredentialLoader>) nothing is signed in and every load is unavailable.
class ManagedCredentialLoader {
 public:
  virtual ~ManagedCredentialLoader() = default;
  virtual Result<ManagedCredential> load() const;
};

// The installed loader, else the default that has no account.
const ManagedCredentialLoader& managed_credential_loader();

// The resolver both ways share: the owner check, the load, the owner check again. Blocking;
// a load error is returned unchanged.
Result<ManagedCredential> resolve_managed_model_credential(const ManagedCredentialBinding& binding);

// Waits at most 30 s for `reply`, looking at the cancellation every 10 ms; the time-out or a
// reply that can never come is unavailable, a cancel (also right after the reply) is the
// cancellation text.
Result<ManagedCredential> wait_for_managed_credential(
    std::future<Result<ManagedCredential>>& reply, const CancellationHandle& cancel);

// True (consumed) when `message` is an object whose id is a string longer than 24 bytes that
// begins with the credential prefix. A consumed reply without `method` completes its pending
// request: its `result` when it has one and no `error`, else the unavailable failure.
bool route_managed_credential_reply(const boost::json::value& message);

// Marks the table closed and fails every pending request at once.
void close_managed_credential_requests();

// Where credential requests are written: the worker loop's own writer, so request lines never
// interleave with its other lines. Nothing outside a worker.
void set_managed_credential_writer(RpcOutput* out);

// Writes a "nuvra/managed-credential/resolve" request through `out` and waits for the routed
// reply, at most 30 s, looking at the cancellation every 10 ms. A closed or full table, a
// failed write (which closes the table for good), a time-out or a failed reply gives the
// unavailable text; a cancel gives the cancellation text.
Result<ManagedCredential> resolve_managed_credential_via_supervisor(
    RpcOutput& out, std::string_view session_id, std::string_view run_id,
    const CancellationHandle& cancel = nullptr);

// The route to send on: unchanged unless it is a gateway route, which gets the credential of
// the account it was admitted for (from the supervisor in a worker, from an in-process resolver
// task elsewhere) as base URL and key, after
// the owner, expiry and base checks. Refusals are "cloud_managed_credential_unavailable" or
// "cloud_model_step_admission_failed"; a cancel is the cancellation text.
Result<TextModelRoute> resolve_managed_route_credentials(const TextModelRoute& route);

// Applies a resolved credential to a gateway route (the expiry, base and key checks).
Result<TextModelRoute> apply_managed_credential(const TextModelRoute& route,
                                                const ManagedCredential& credential);

// Opens the table again with no pending requests (tests only).
void reset_managed_credential_requests_for_testing();
std::size_t pending_managed_credential_requests();

}  // namespace nuvra::runtime::nuvra_runtime
