// The desktop's two ways in to the product cloud: the browser sign-in (start, poll, exchange)
// and the API key. Requests go out without the owner lock; each commit takes it, checks that
// nothing else saved the account meanwhile and stores the signed-in record, then the device
// state sync and the gateway renewal follow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::cloud_account {

// The origin of a sign-in: the default origin for an empty text, trailing "/" removed, then
// `validate_cloud_origin`.
Result<std::string> choose_device_auth_origin(std::string_view portal_base_url);

// Registers the sign-in, asks the cloud for a device code and opens the verification page:
// {deviceCode, verificationUrl, expiresAt, interval, state}.
Result<OrderedJson> start_device_auth(std::string_view portal_base_url,
                                      const std::optional<std::string>& state,
                                      const std::optional<std::string>& code_challenge);
// The cloud's {status, exchangeCode} as it gave them.
Result<OrderedJson> poll_device_auth(std::string_view portal_base_url,
                                     std::string_view device_code,
                                     std::string_view code_verifier);
// The exchange code becomes the signed-in account; its settings view. The pending sign-in
// must be the one of that state and origin (`register_pending_device_auth`).
Result<RawJson> exchange_device_code(std::string_view portal_base_url,
                                     std::string_view exchange_code,
                                     std::string_view code_verifier, std::string_view state);
Result<CloudAccountSummary> exchange_device_code_account(std::string_view portal_base_url,
                                                         std::string_view exchange_code,
                                                         std::string_view code_verifier,
                                                         std::string_view state);

// The trimmed key, or the stored key of the same origin for a blank one; the origin.
struct CloudKeyAndOrigin {
  std::string key, origin;
};
Result<CloudKeyAndOrigin> resolve_cloud_key_and_origin(std::string_view api_key,
                                                       std::string_view cloud_base_url);
// Signs in with an API key (a blank one verifies the stored key); the settings view.
Result<RawJson> verify_cloud_key(std::string_view api_key, std::string_view cloud_base_url);

// Under the refresh lock: asks the cloud to revoke this device (no or a blank id) or another
// one, then records it; this device loses its gateway and reads "device_revoked". The answer's
// {ok, accountId, userId, deviceId, deviceRevoked, deviceAlreadyRevoked, gatewayTokenRevoked,
// gatewayTokenAlreadyRevoked, gatewayTokenAlreadyMissing, velkoraUserId, gatewayTokenId}.
Result<OrderedJson> revoke_cloud_device(const std::optional<std::string>& device_id,
                                        const std::optional<std::string>& reason);

// The default model service for this device: without a ready gateway the cloud is asked for
// one (and, signed out, for a key), the answer committed; then the managed credential renewal.
// The view of the account as stored at the end.
Result<RawJson> bootstrap_cloud_gateway();
// "Nuvra default model projection removed", or the clean-up's error.
Result<std::string> remove_cloud_gateway();

// The received text when, trimmed, it is at least three characters and has the key prefix.
std::optional<std::string> valid_cloud_api_key(const std::optional<std::string>& key);

// What a sign-in answer says of the account: identity, membership, the user's name, e-mail and
// picture ("" when absent), plan, and the gateway (false drops it; a token clears its expiry).
void apply_sign_in_answer(CloudAccountSettings& settings, const boost::json::value& data);

}  // namespace nuvra::commands::cloud_account
