// Requests to the cloud authority that lists the account's LAN nodes and admits each run on one
// of them. Every request is made for the owner that started the LAN work, with the device key
// of that owner's device session, and its answer counts only while that owner is still the one
// signed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/sandbox/lan/lan_owner.h"
#include "commands/sandbox/lan/lan_transport.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::sandbox {

inline constexpr std::size_t kLanAuthorityBodyLimit = 1'048'576;
inline constexpr std::int64_t kLanLeaseLongest = 125;

// One run's admission on one node; renewals keep `run` and replace the rest.
struct Lease {
  std::string run;
  std::string lease;
  std::int64_t expires_at = 0;
  friend bool operator==(const Lease&, const Lease&) = default;
};
NUVRA_RECORD(Lease, "Lease", field("run", &T::run), field("lease", &T::lease),
             field("expiresAt", &T::expires_at))

// How the owner is checked once the answer's body has arrived.
enum class LanAfterBody {
  kWait,     // retried for 8 seconds
  kRenewal,  // the previous lease and the owner, every 100 ms for as long as the owner is busy
};

struct LanAuthorityCall {
  std::string method;
  // After the authority's origin, from "/api/cloud/" on.
  std::string path;
  std::optional<std::string> body;
  // Checked with the owner before the request and, for a renewal, after the answer.
  std::optional<std::int64_t> previous_expires_at;
  LanAfterBody after_body = LanAfterBody::kWait;
};

// The text of the envelope's `data`. Errors: the owner codes, "lan_device_credentials_unavailable",
// "cloud_origin_invalid", the client's own, "lan_authority_unavailable", "lan_authority_denied",
// "lan_discovery_invalid" (a body over 1 MiB) and "lan_authority_invalid".
Result<std::string> lan_authority_request(const LanOwner& owner, const LanAuthorityCall& call);

// A first lease for the project on the node, or the renewal of `previous`; "lan_lease_invalid"
// for an answer that is no UUID run, a token outside 1..4,096 bytes, another run on renewal or
// an expiry not 1 to 125 seconds ahead.
Result<Lease> request_lan_lease(const LanOwner& owner, const Node& node,
                                std::string_view project_id,
                                const std::optional<Lease>& previous);

// 1 to 128 bytes: an ASCII letter or digit, then letters, digits, ".", "-" or "_".
bool is_valid_lan_identifier(std::string_view text);

// The nodes the authority lists for the owner's account, every one checked, or none at all.
Result<std::vector<Node>> discover_lan_nodes(const LanOwner& owner);

}  // namespace nuvra::commands::sandbox
