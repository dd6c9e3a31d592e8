// The letter-n providers as constant rows, their builders and the letter's install.
#include "domain/connectors/provider_pool/generated/n/letter_n.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kCommunicationTier = "commercial_communication_catalog_v1";
constexpr Sv kCommunicationPack = "nuvra_communication_apps_v1";

// NeverBounce
constexpr GeneratedAction kNeverbounceActions[] = {
    {"account.read", "Read NeverBounce account status", "resource", "account_status"},
};
constexpr GeneratedResourceKind kNeverbounceKinds[] = {
    {"communication_account", "NeverBounce account"},
};
constexpr Sv kNeverbounceAliases[] = {"neverbounce", "email verification", "communication"};
constexpr GeneratedField kNeverbounceConfig[] = {
    base_url_field("Official, regional, workspace, or self-hosted NeverBounce API base URL.",
                   "https://neverbounce.com")};
constexpr GeneratedField kNeverbounceCredentials[] = {
    api_key_field("NeverBounce credential",
                  "Least-privilege credential for a future NeverBounce read-only executor.")};
constexpr GeneratedProvider kNeverbounce = {
    .id = "neverbounce",
    .display_name = "NeverBounce",
    .category = "Email Verification",
    .actions = kNeverbounceActions,
    .resource_kinds = kNeverbounceKinds,
    .aliases = kNeverbounceAliases,
    .docs_connect = "https://neverbounce.com",
    .setup_guide_url = "https://neverbounce.com",
    .official_base_url = "https://neverbounce.com",
    .brand_color = "#4F6BED",
    .pack_tier = kCommunicationTier,
    .provider_pack = kCommunicationPack,
    .website_url = "https://neverbounce.com",
    .local_asset = "/connection-brands/apps/neverbounce.png",
    .auth_label = "NeverBounce connection credential",
    .connection_config = kNeverbounceConfig,
    .credential_fields = kNeverbounceCredentials,
    .manifest_fingerprint = "de2600e05631a5fd9cf614872a0620d3a4fa3870ca508f46968ba586efd38337"};

// New Relic
constexpr GeneratedAction kNewRelicActions[] = {
    {"issue.search", "Read New Relic issue", "query", "issue_results"},
};
constexpr GeneratedResourceKind kNewRelicKinds[] = {
    {"issue", "New Relic issue"},
};
constexpr Sv kNewRelicAliases[] = {"new relic", "issue", "search"};
constexpr GeneratedField kNewRelicCredentials[] = {
    api_key_field("New Relic API credential", "Least-privilege read credential for New Relic.")};
constexpr GeneratedProvider kNewRelic = {
    .id = "new_relic",
    .display_name = "New Relic",
    .category = "Developer",
    .actions = kNewRelicActions,
    .resource_kinds = kNewRelicKinds,
    .manifest_version = "1.0.0",
    .aliases = kNewRelicAliases,
    .docs_connect = "https://docs.newrelic.com/docs/apis/intro-apis/new-relic-api-keys/",
    .setup_guide_url = "https://docs.newrelic.com/docs/apis/intro-apis/new-relic-api-keys/",
    .official_base_url = "https://api.newrelic.com",
    .brand_color = "#4F6BFF",
    .pack_tier = "high_value_action_ready_v1",
    .provider_pack = "nuvra_use_case_apps_v1",
    .website_url = "https://newrelic.com",
    .local_asset = "/connection-brands/apps/new_relic.svg",
    .auth_label = "New Relic API credential",
    .credential_fields = kNewRelicCredentials,
    .action_ready = true,
    .manifest_fingerprint = "c9e43324f9afd9d7c0f77a0ceb4f6f0f9124aa4597bdfe66e88298941c658a38"};

// Novu
constexpr GeneratedAction kNovuActions[] = {
    {"subscriber.list", "List Novu subscribers", "resource", "notification_subscriber_results"},
};
constexpr GeneratedResourceKind kNovuKinds[] = {
    {"notification_subscriber", "Novu notification subscriber"},
};
constexpr Sv kNovuAliases[] = {"novu", "notifications", "subscriber list"};
constexpr GeneratedField kNovuConfig[] = {base_url_field(
    "Official, regional, workspace, or self-hosted Novu API base URL.", "https://novu.co")};
constexpr GeneratedField kNovuCredentials[] = {
    api_key_field("Novu credential", "Least-privilege credential for the Novu read-only action.")};
constexpr GeneratedProvider kNovu = {
    .id = "novu",
    .display_name = "Novu",
    .category = "Notifications",
    .actions = kNovuActions,
    .resource_kinds = kNovuKinds,
    .aliases = kNovuAliases,
    .docs_connect = "https://docs.novu.co/api-reference/",
    .setup_guide_url = "https://docs.novu.co/api-reference/",
    .official_base_url = "https://novu.co",
    .brand_color = "#4F6BED",
    .pack_tier = kCommunicationTier,
    .provider_pack = kCommunicationPack,
    .website_url = "https://novu.co",
    .local_asset = "/connection-brands/apps/novu.svg",
    .auth_label = "Novu connection credential",
    .connection_config = kNovuConfig,
    .credential_fields = kNovuCredentials,
    .action_ready = true,
    .manifest_fingerprint = "fadd2d533d5810ae0b18cab88a64aa6659369364a4843b59d7afd9403285bfe7"};

// Letter n has no registration of its own: the pool's slot calls the three builders in order.
void register_letter_n(catalog::ConnectorCatalogContribution& catalog) {
  build_provider_neverbounce(catalog);
  build_provider_new_relic(catalog);
  build_provider_novu(catalog);
}

}  // namespace

void build_provider_neverbounce(catalog::ConnectorCatalogContribution& catalog) {
  build_generated_provider(catalog, kNeverbounce);
}
void build_provider_new_relic(catalog::ConnectorCatalogContribution& catalog) {
  build_generated_provider(catalog, kNewRelic);
}
void build_provider_novu(catalog::ConnectorCatalogContribution& catalog) {
  build_generated_provider(catalog, kNovu);
}

void install_provider_pool_letter_n() {
  install_provider_pool_letter_table(
      'n', ProviderPoolLetterTable{&provider_pool_supports_n, &provider_pool_action_id_n,
                                   &provider_pool_request_spec_n});
  install_provider_pool_letter_listing('n', &provider_pool_listing_n);
  catalog::install_provider_pool_letter_builder('n', &register_letter_n);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
