// Registering a published capsule's public address with the product cloud as a short app
// link: the address to register, the shareability check, the cloud workspace binding of the
// capsule's project, one register request and its answer. A dry run stays local.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/app_capsules/records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::app_capsules {

// What this subsystem reads of the cloud account's settings ("state/cloud-account.json");
// the signed-out defaults when the file is missing or unreadable.
struct CloudAccountSettings {
  std::optional<std::string> api_key;
  std::optional<std::string> cloud_base_url;
  std::optional<std::string> portal_base_url;
  bool verified = false;
  std::optional<std::string> account_id;
  std::optional<std::string> device_id;
  std::optional<std::string> organization_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> member_role;
  std::optional<std::string> membership_revision;
  std::optional<std::string> membership_source;
  std::optional<std::string> membership_updated_at;
  std::optional<std::string> workspace_sync_status;
};
// The stored account, secrets from wherever the account keeps them, through the reader a
// program installs with `platform::ScopedOverride<const CloudAccountSettingsReader>`; without one
// (this library's own tests) the account file's plaintext members.
class CloudAccountSettingsReader {
 public:
  virtual ~CloudAccountSettingsReader() = default;
  virtual CloudAccountSettings load_cloud_account_with_migration() const;
};
CloudAccountSettings load_cloud_account_with_migration();

struct LinkRegistrationRequest {
  std::string capsule_id;
  std::string title;
  std::string source_kind;
  std::string provider;
  std::string external_url;
  std::optional<std::string> project_id;
  std::optional<std::string> company_id;
  std::optional<std::string> public_id;
  std::optional<std::string> cloud_base_url;
  std::optional<std::string> cloud_access_token;
  boost::json::value metadata;
  std::uint64_t version = 1;
  bool dry_run = false;
};

// The cloud's answer to a link registration; every key may be absent or null.
struct NuvraCloudPublishData {
  std::optional<std::string> public_id;
  std::optional<std::string> url;
  std::optional<std::string> external_url;
  friend bool operator==(const NuvraCloudPublishData&, const NuvraCloudPublishData&) = default;
};
NUVRA_RECORD(NuvraCloudPublishData, "NuvraCloudPublishData", field("publicId", &T::public_id),
             field("url", &T::url), field("externalUrl", &T::external_url))

struct NuvraCloudPublishResponse {
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
  std::optional<NuvraCloudPublishData> data;
  std::optional<std::string> public_id;
  std::optional<std::string> url;
  std::optional<std::string> external_url;
  friend bool operator==(const NuvraCloudPublishResponse&,
                         const NuvraCloudPublishResponse&) = default;
};
NUVRA_RECORD(NuvraCloudPublishResponse, "NuvraCloudPublishResponse", field("code", &T::code),
             field("message", &T::message), field("data", &T::data),
             field("publicId", &T::public_id), field("url", &T::url),
             field("externalUrl", &T::external_url))

struct LinkRegistrationResult {
  std::string public_id;
  std::string external_url;
  std::string register_status;  // "dry_run" or "registered"
  std::string register_mode;    // "local_dry_run" or "nuvra_link_api"
  std::optional<std::string> url;
};

struct LinkExternalUrl {
  std::string provider;
  std::string external_url;
  std::optional<std::string> source_delivery_id;
};

// "<app link base>/apps/<id>"; the base is NUVRA_CLOUD_APP_LINK_BASE_URL when set.
std::string app_link_address(std::string_view public_id);
bool is_app_link(std::string_view url);

Result<LinkExternalUrl> resolve_link_external_url(const std::vector<DeliveryRecord>& records,
                                                  const std::optional<std::string>& provider_id,
                                                  const std::optional<std::string>& external_url);
std::optional<std::string> link_url_unshareable_reason(long status);
Result<LinkRegistrationResult> parse_link_register_response(const LinkRegistrationRequest& request,
                                                            std::string_view local_public_id,
                                                            std::string_view body);
boost::json::value link_registration_json(const LinkRegistrationResult& result,
                                          std::string_view provider);
// A copy of an object with the key set; a value that is no object gives {key: value}.
boost::json::value json_object_with(const boost::json::value& value, std::string_view key,
                                    boost::json::value member);
Result<LinkRegistrationResult> register_app_capsule_cloud_link(
    const LinkRegistrationRequest& request);

}  // namespace nuvra::domain::app_capsules
