// The two-step contract of a personal delegation: the request normalised and checked, the
// draft that preparation signs and confirmation takes back, its request digest and its
// confirmation token under a key that lives only in this process's memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/personal_agent_inputs.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::personal_agents {

using company::PersonalDelegationInput;

inline constexpr std::int64_t kDelegationDraftLifetimeSeconds = 900;
inline constexpr std::string_view kDelegationInvalidInput = "personal_delegation_invalid_input";
inline constexpr std::string_view kDelegationReprepare = "personal_delegation_reprepare_required";

struct PersonalDelegationDraft {
  std::uint32_t schema_version = 1;
  PersonalDelegationInput input;
  std::string actor_ref;
  std::string method_digest;
  boost::json::value connections;
  std::string request_digest;
  std::int64_t prepared_at = 0;
  std::int64_t expires_at = 0;
  std::string confirmation_token;
  std::vector<std::string> blockers;
  friend bool operator==(const PersonalDelegationDraft&, const PersonalDelegationDraft&) = default;
};
NUVRA_RECORD(PersonalDelegationDraft, "PersonalDelegationDraft",
             field("schemaVersion", &T::schema_version), field("input", &T::input),
             field("actorRef", &T::actor_ref), field("methodDigest", &T::method_digest),
             field("connections", &T::connections), field("requestDigest", &T::request_digest),
             field("preparedAt", &T::prepared_at), field("expiresAt", &T::expires_at),
             field("confirmationToken", &T::confirmation_token),
             field("blockers", &T::blockers), deny_unknown_fields())

// "sha256:" and the hex SHA-256 of the compact text of the array, object keys ascending.
std::string canonical_array_digest(const boost::json::array& parts);

// In place; every failed rule is kDelegationInvalidInput.
Status normalize_personal_delegation_input(PersonalDelegationInput& input);

// Over [schemaVersion, input, actorRef, methodDigest, connections]; the draft's own digest,
// times, token and blockers take no part.
std::string personal_delegation_request_digest(const PersonalDelegationDraft& draft);

// HMAC-SHA256 under the process's draft key of [requestDigest, preparedAt, expiresAt], as 64
// lower-case hex digits.
Result<std::string> sign_personal_delegation_draft(const PersonalDelegationDraft& draft);
Status verify_personal_delegation_token(const PersonalDelegationDraft& draft);

// Fresh (preparedAt <= now < expiresAt, a lifetime of exactly 900 s), bound to the given
// actor, method and connections, its digest matching its content and its input already in
// normalised form.
Status check_personal_delegation_draft(const PersonalDelegationDraft& draft, std::int64_t now,
                                       std::string_view actor_ref,
                                       std::string_view method_digest,
                                       const boost::json::value& connections);

}  // namespace nuvra::domain::personal_agents
