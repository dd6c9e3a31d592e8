// The managed model gateway in the configuration document: the projection file of the cloud
// account becomes the in-memory provider "velkora"; copies an earlier release stored under
// other ids are removed; projected entries never reach the stored document.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::config {

inline constexpr std::string_view kManagedProviderId = "velkora";
inline constexpr std::string_view kManagedRefPrefix = "velkora/";
inline constexpr std::string_view kProjectionMarker = "nuvra-sidecar";

// What the cloud account tells about the signed-in account. The account subsystem answers it;
// until that subsystem is built no account is ever signed in, so nothing is projected and no
// managed token is read.
class ManagedGatewayAccount {
 public:
  virtual ~ManagedGatewayAccount() = default;
  // Moves legacy plain credentials into the secret store; the result is not used here.
  virtual void load_with_migration() const {}
  struct Credential {
    // {"credentialRef", "accountId", "deviceId", "cloudBaseUrl", "portalBaseUrl"}, each as
    // stored (null when absent).
    boost::json::object identity;
    std::string gateway_base_url;
    std::string gateway_token;
  };
  // The identity with the live gateway credential; nothing when the account holds no ready
  // managed credential.
  virtual std::optional<Credential> projection_identity() const { return std::nullopt; }
  // The six identity members (with "gatewayBaseUrl") read without any secret; nothing unless
  // the account is verified, has a gateway and a stored credential.
  virtual std::optional<boost::json::object> metadata_identity() const { return std::nullopt; }
  // Clears a cloud login session of an earlier version that lacks this installation's
  // ownership marker; true when one was cleared. With no account subsystem there is none.
  virtual Result<bool> clear_unmarked_legacy_session() const { return false; }
};

// The account in use (a platform::ScopedOverride<ManagedGatewayAccount> replaces it in tests).
const ManagedGatewayAccount& managed_gateway_account();

// The first start-up upgrade step, answered by the account in use.
Result<bool> clear_unmarked_legacy_cloud_session();

// runtime state + nuvra-cloud-gateway.json.
std::filesystem::path cloud_gateway_projection_file();
// Deletes the projection document when there is one; a failure is ignored.
void remove_cloud_gateway_projection_file();
// The projection document parsed; none when it is missing, unreadable or not JSON.
std::optional<boost::json::value> read_gateway_projection_document();
// "schemaVersion" the integer 2, the provider and the marker, and no stored token.
bool gateway_projection_header_valid(const boost::json::value& file);

struct GatewayProjectionCredentials {
  std::string gateway_base_url;
  std::string gateway_token;
};
std::optional<GatewayProjectionCredentials> read_gateway_projection_credentials(
    const boost::json::value& file);
std::optional<std::string> read_gateway_projection_base_url(const boost::json::value& file);

void apply_managed_gateway_projection(boost::json::value& document, bool allow_managed_refresh);
bool remove_legacy_managed_gateway_entries(boost::json::value& document);
void strip_managed_gateway_projection(boost::json::value& document);

// Takes out of a name-to-entry map every entry the sidecar wrote (an object whose "managedBy" is
// exactly the projection marker); the removed entries come back in ascending name order. The
// entries that stay keep their order, so a rewritten settings file differs only by the removal.
std::vector<std::pair<std::string, boost::json::value>> prune_sidecar_managed_entries(
    boost::json::object& map);

}  // namespace nuvra::commands::config
