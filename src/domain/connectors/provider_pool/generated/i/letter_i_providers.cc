// The letter-i provider as a constant row.
#include "domain/connectors/provider_pool/generated/i/letter_i_rows.h"

#include <array>

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Intercom
constexpr GeneratedAction kIntercomActions[] = {
    {"contact.search", "Search Intercom contacts", "query", "contact_results"},
    {"conversation.list", "List Intercom conversations", "conversation", "conversation_results"},
};
constexpr GeneratedResourceKind kIntercomKinds[] = {
    {"conversation", "Intercom conversations"},
};
constexpr Sv kIntercomAliases[] = {"support", "chat", "customers", "客服"};
constexpr Sv kIntercomBaseUrlValues[] = {"https://api.intercom.io", "https://api.eu.intercom.io",
                                         "https://api.au.intercom.io"};
constexpr GeneratedField kIntercomConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Intercom API region",
     .description = "Intercom API origin for the workspace region.",
     .default_value = "https://api.intercom.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced",
     .allowed_values = kIntercomBaseUrlValues},
};
constexpr GeneratedField kIntercomCredentials[] = {
    {.key = "accessToken",
     .type = "password",
     .title = "Intercom access token",
     .description = "A workspace access token with read access to contacts and conversations.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// In registration order.
constexpr std::array<GeneratedProvider, 1> kProviders = {{
    {.id = "intercom",
     .display_name = "Intercom",
     .category = "Support",
     .actions = kIntercomActions,
     .resource_kinds = kIntercomKinds,
     .aliases = kIntercomAliases,
     .docs_connect =
         "https://developers.intercom.com/docs/build-an-integration/learn-more/authentication",
     .setup_guide_url = "https://developers.intercom.com/docs/references/rest-api/api.intercom.io",
     .official_base_url = "https://api.intercom.io",
     .brand_color = "#1F8DED",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://www.intercom.com",
     .local_asset = "/connection-brands/apps/intercom.svg",
     .auth_label = "Intercom access token",
     .connection_config = kIntercomConfig,
     .credential_fields = kIntercomCredentials,
     .action_ready = true,
     .manifest_fingerprint = "8e16719c3f1932def1589ff83b4f0f0534eee0dd1fec9221f4adda83e41d78fc"},
}};

}  // namespace

std::span<const GeneratedProvider> letter_i_providers() { return kProviders; }

}  // namespace nuvra::domain::connectors::provider_pool::generated
