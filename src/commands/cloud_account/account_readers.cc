// The stored cloud account behind the readers of the libraries below it.
#include "commands/cloud_account/account_readers.h"

#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/url/url.hpp>

#include "commands/chat/credit_receipt.h"
#include "commands/cloud_account/cloud_account.h"
#include "commands/cloud_account/device_session_refresh.h"
#include "desktop_lifecycle/install_links.h"
#include "domain/app_capsules/cloud_link.h"
#include "domain/connectors/adapters/audio/velkora_cloud.h"
#include "domain/connectors/auth/cloud_account_seam.h"
#include "platform/override.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "utils/cloud_deployment.h"
#include "utils/error.h"
#include "utils/http_client/http_client.h"
#include "utils/installed_hooks.h"
#include "utils/text.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace http = utils::http_client;
namespace audio = domain::connectors::adapters::audio;
namespace auth = domain::connectors::auth;

// Adapts the stored cloud account to the reader interfaces that lower libraries declare, so they
// can use it without depending on this code. The account readers keep no state: they read the
// account afresh on each call and pass on the members their interface asks for, and calls that
// need no secret start from the document alone. Receipts work differently: a factory makes an
// object that must open a device session before it fetches, and that keeps the session's account
// to detect later changes. The install function at the end puts all of them in place for the life
// of the process.
constexpr std::size_t kReceiptsAnswerLimit = 8 << 20;
// The one reason given for an unverified account, a key that is not a device key, a fetch without
// a session and an exchange that got no HTTP status.
constexpr std::string_view kReceiptsUnavailable = "credit_receipts_unavailable";

class RegistryAccount final : public auth::CloudAccountSettingsReader {
 public:
  // Unqualified CloudAccountSettings is the full stored record here, while the auth:: type is the
  // registry's narrower view. The load may also move plaintext secrets from the file into the
  // vault.
  auth::CloudAccountSettings load_cloud_account_with_migration() const override {
    const CloudAccountSettings stored = cloud_account::load_cloud_account_with_migration();
    auth::CloudAccountSettings out;
    out.verified = stored.verified;
    // An empty id means none is stored, so the registry's field keeps its default.
    if (!stored.account_id.empty()) out.account_id = stored.account_id;
    return out;
  }
  // The document alone: the counter needs none of the vault's secrets.
  std::uint64_t cloud_account_settings_counter() const override {
    // Each save stores the previous revision plus one, so a reader that noted 7 and now sees 8
    // knows the account was written in between.
    return read_cloud_account_document().owner_revision;
  }
};

// The hub asks for a verified account with its key and the device it authorised.
class InstallLinkAccount final : public desktop_lifecycle::CloudAccountSettingsReader {
 public:
  desktop_lifecycle::CloudAccountSettings load_cloud_account_with_migration() const override {
    const CloudAccountSettings stored = cloud_account::load_cloud_account_with_migration();
    // Filled by position, so the order must follow the member order of the hub's struct.
    return {stored.verified, stored.api_key, stored.device_id};
  }
};

// The capsules' app links and the phone link's pushes sign with the key and name the workspace.
class CapsuleAccount final : public domain::app_capsules::CloudAccountSettingsReader {
 public:
  domain::app_capsules::CloudAccountSettings load_cloud_account_with_migration() const override {
    return capsule_account_settings(cloud_account::load_cloud_account_with_migration());
  }
};

class VelkoraAccount final : public audio::VelkoraCloudAccount {
 public:
  Result<audio::ManagedGatewayCredential> refresh_managed_gateway_credentials() const override {
    // A failed load returns its error to the adapter unchanged, and no credential is built.
    NUVRA_TRY_LET(ManagedModelCredential credential, load_managed_model_credential());
    return audio::ManagedGatewayCredential{std::move(credential.base_url),
                                           std::move(credential.token)};
  }
  audio::StoredCloudGateway load_cloud_account_with_migration() const override {
    const CloudAccountSettings stored = cloud_account::load_cloud_account_with_migration();
    // Address and token go out as stored, whatever the two flags say, so the caller has to test
    // the flags first.
    return {stored.verified, stored.has_gateway, stored.gateway_base_url, stored.gateway_token};
  }
  bool cloud_managed_gateway_ready() const override {
    // The cheap checks on the document come first, and the vault is opened only for an account
    // that passes them. A verified account with a gateway still gives false while its portable
    // vault is locked, because the state is then "locked".
    const CloudAccountSettings stored = read_cloud_account_document();
    if (!stored.verified || !stored.has_gateway || is_blank(stored.gateway_base_url)) return false;
    return cloud_credential_storage_status_now().state == "ready";
  }
  std::optional<std::string> load_cloud_payer() const override {
    return runtime::nuvra_runtime::current_payer_organization_id();
  }
};

// One receipts exchange: the device session step once, then its batches with the key it gave,
// each answer checked against the account the step saw.
class ProductCloudReceipts final : public chat::CreditReceiptCloud {
 public:
  Status open_device_session() override {
    // The refresh lock is released when this call returns, so the account may change during the
    // fetches; account_changed exists to notice that.
    NUVRA_TRY_LET(CloudAccountSettings account, with_cloud_device_refresh_lock_g());
    if (!account.verified || !is_cloud_device_api_key(account.api_key)) {
      return fail(std::string(kReceiptsUnavailable));
    }
    // Checked before the key is sent anywhere: the origin must be https, or a loopback http
    // address that the environment itself names. The stored cloud address is tried first, then the
    // portal, then the built-in one.
    NUVRA_TRY_ASSIGN(origin_, validate_cloud_origin(resolve_cloud_base_url(
                                  account.cloud_base_url, account.portal_base_url)));
    // Proxy settings are read here once and serve every batch of this session.
    NUVRA_TRY_ASSIGN(client_, build_cloud_http_client());
    // Set last, so on a new object any failed step leaves it empty and fetch_receipts refuses to
    // run.
    opened_ = std::move(account);
    return ok();
  }

  Result<Answer> fetch_receipts(std::span<const std::string> request_ids) override {
    if (!opened_) return fail(std::string(kReceiptsUnavailable));
    std::string ids;
    // Joined with commas and no trailing one: "a" and "b" give "a,b".
    for (const std::string& id : request_ids) {
      if (!ids.empty()) ids += ',';
      ids += id;
    }
    boost::urls::url url(origin_ + "/api/cloud/credits/receipts");
    // Setting it as a parameter encodes reserved characters, so an id containing "&" cannot start
    // another parameter.
    url.params().set("requestIds", ids);
    // A copy, so each batch starts from the same prepared request with its proxy and timeouts.
    http::HttpRequest request = client_;
    request.method = "GET";
    request.url = std::string(url.buffer());
    // The client was prepared for JSON posts; its Content-Type has no place on a GET without a
    // body.
    request.headers.clear();
    request.headers.emplace_back("Authorization", "Bearer " + opened_->api_key);
    request.body.reset();
    // The limit of 8 << 20 is 8388608 bytes, or 8 MiB.
    const http::HttpReply reply = http::fetch(request, kReceiptsAnswerLimit);
    // Status 0 means no HTTP answer arrived. Any other status, errors included, goes to the caller
    // for judgement.
    if (reply.status == 0) return fail(std::string(kReceiptsUnavailable));
    // A body cut off or too large reads as no answer; the caller refuses it after the status.
    const bool whole = !reply.failure && !reply.body_truncated;
    return Answer{static_cast<int>(reply.status), whole ? reply.body : std::string()};
  }

  bool account_changed() override {
    // Without a session the account counts as changed. Otherwise any save since the session opened
    // counts, even one that keeps the same account, because it raises the revision.
    return !opened_ || cloud_account_changed(*opened_, read_cloud_account_document());
  }

 private:
  std::optional<CloudAccountSettings> opened_;
  // An origin without a trailing slash, so a path starting with "/" can be appended directly.
  std::string origin_;
  http::HttpRequest client_;
};

}  // namespace

domain::app_capsules::CloudAccountSettings capsule_account_settings(
    const CloudAccountSettings& stored) {
  // The stored record marks an unset member with an empty string, the link's record with no value.
  // Converting here keeps an empty id from passing as a real one.
  const auto text = [](const std::string& value) -> std::optional<std::string> {
    if (value.empty()) return std::nullopt;
    return value;
  };
  domain::app_capsules::CloudAccountSettings out;
  // The key is copied as well; a caller that must not pass it on resets it afterwards, as the
  // workspace link does.
  out.api_key = text(stored.api_key);
  out.cloud_base_url = text(stored.cloud_base_url);
  out.portal_base_url = text(stored.portal_base_url);
  out.verified = stored.verified;
  out.account_id = text(stored.account_id);
  out.device_id = text(stored.device_id);
  out.organization_id = text(stored.organization_id);
  out.workspace_id = text(stored.workspace_id);
  out.member_role = text(stored.member_role);
  out.membership_revision = text(stored.membership_revision);
  out.membership_source = text(stored.membership_source);
  out.membership_updated_at = text(stored.membership_updated_at);
  out.workspace_sync_status = text(stored.workspace_sync_status);
  return out;
}

void install_cloud_account_readers() {
  note_hook_installed("cloud_account_readers");
  // Function statics are built once, even under concurrent calls, and last until the process
  // exits. Each reader is declared before its override, so it is destroyed after it and the
  // override never refers to a dead object.
  static const RegistryAccount registry;
  static const platform::ScopedOverride<const auth::CloudAccountSettingsReader> registry_installed(
      registry);
  static const InstallLinkAccount links;
  static const platform::ScopedOverride<const desktop_lifecycle::CloudAccountSettingsReader>
      links_installed(links);
  static const CapsuleAccount capsules;
  static const platform::ScopedOverride<const domain::app_capsules::CloudAccountSettingsReader>
      capsules_installed(capsules);
  static const VelkoraAccount velkora;
  static const platform::ScopedOverride<const audio::VelkoraCloudAccount> velkora_installed(
      velkora);
  // Every call of the factory gives a fresh object without a session, so no key or account carries
  // over from an earlier exchange.
  chat::install_credit_receipt_cloud([]() -> std::unique_ptr<chat::CreditReceiptCloud> {
    return std::make_unique<ProductCloudReceipts>();
  });
}

}  // namespace nuvra::commands::cloud_account
