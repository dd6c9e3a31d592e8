// 1Password's row, listing entry and install.
#include "domain/connectors/provider_pool/generated/o/letter_o.h"

#include <array>

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// 1Password
constexpr GeneratedAction kOnepasswordActions[] = {
    {"vault.list", "List 1Password vaults", "resource", "vault_results"},
};
// The kind vault is repeated in kEntries as the default resource of the listing, so a rename has
// to reach both.
constexpr GeneratedResourceKind kOnepasswordKinds[] = {
    {"vault", "1Password vault"},
};
// Aliases go into the manifest only. The listing lookup does not consult them, so 1password finds
// nothing there while onepassword does.
constexpr Sv kOnepasswordAliases[] = {"1password", "vault", "vault list"};
constexpr GeneratedVariant kOnepasswordVariants[] = {{"connect", "1Password Connect"},
                                                     {"events_api", "1Password Events API"}};
// The default is the local host because a 1Password Connect server is run by the customer and has
// no common public address. The provider row repeats the same text as its official base URL.
constexpr GeneratedField kOnepasswordConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific 1Password API base URL.",
     .default_value = "https://localhost",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Order 2 places the key after baseUrl, which has order 1.
constexpr GeneratedField kOnepasswordCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "1Password API credential",
     .description = "Least-privilege read-only credential for 1Password.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Designated initializers must follow the order in which the struct declares its members, so a new
// one has to go in at its declared place. Members left out take the struct's defaults. One of them
// is action_ready, which the runnable letter-p rows set to true.
constexpr std::array<GeneratedProvider, 1> kProviders = {{
    {.id = "onepassword",
     .display_name = "1Password",
     .category = "Security",
     .actions = kOnepasswordActions,
     .resource_kinds = kOnepasswordKinds,
     .aliases = kOnepasswordAliases,
     .variants = kOnepasswordVariants,
     .docs_connect = "https://developer.1password.com/docs/connect/get-started/",
     .setup_guide_url = "https://developer.1password.com/docs/connect/api-reference/",
     .official_base_url = "https://localhost",
     .brand_color = "#0572EC",
     .pack_tier = "commercial_readonly_expansion_v2",
     .provider_pack = "nuvra_common_apps_v2",
     .website_url = "https://1password.com",
     .local_asset = "/connection-brands/apps/onepassword.svg",
     .auth_label = "1Password API credential",
     .connection_config = kOnepasswordConfig,
     .credential_fields = kOnepasswordCredentials,
     .manifest_fingerprint = "ce5775b5c93e981d6ed9c9dcd75353ead56ed64336689a73fcd6a5a4d7567dae"},
}};

constexpr Sv kRead[] = {"read"};
// The action id and label repeat those in kOnepasswordActions. Nothing in this file ties them
// together, so edit both.
constexpr GeneratedListingEntry kEntries[] = {
    {"onepassword", "vault", "vault.list", "List 1Password vaults", kRead, "api_key"},
};

}  // namespace

// Adds to the given catalog and keeps what is already there, so it can follow other builders on
// the same contribution.
void register_provider_pool_onepassword(catalog::ConnectorCatalogContribution& catalog) {
  build_generated_provider(catalog, kProviders[0]);
}

std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_o(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  // The id is compared with the entries only, and an unknown one gives no value.
  return generated_listing(kEntries, provider_id, request);
}

// Registers two of the pool's hooks under the same letter. With no request table among them, the
// listing can show vault.list while the pool reports it as unsupported.
void install_provider_pool_letter_o() {
  install_provider_pool_letter_listing('o', &provider_pool_listing_o);
  catalog::install_provider_pool_letter_builder('o', &register_provider_pool_onepassword);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
