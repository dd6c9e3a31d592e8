// Letter r's rows, listing entries and install.
#include "domain/connectors/provider_pool/generated/r/letter_r.h"

#include <array>

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Render
constexpr GeneratedAction kRenderActions[] = {
    {"service.list", "Read Render service", "resource", "service_results"},
};
// The kind is the last part of the handle id, provider-pool:render:service, and the title beside
// it becomes the handle's display name.
constexpr GeneratedResourceKind kRenderKinds[] = {
    {"service", "Render service"},
};
// The aliases reach the manifest as search words in this order.
constexpr Sv kRenderAliases[] = {"render", "service", "list"};
// Render has no connection fields, yet its credential keeps order 2, the same number the other
// three providers use after their base URL at order 1. The letter-r test compares this field's
// whole JSON text, so any change here must be made there too.
constexpr GeneratedField kRenderCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Render API credential",
     .description = "Least-privilege read credential for Render.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Roam HQ
constexpr GeneratedAction kRoamHqActions[] = {
    {"account.read", "Read Roam HQ account status", "resource", "account_status"},
};
// The three catalog-only providers share the kind communication_account; only the title tells them
// apart. As they are not action ready, the kind appears in the definition's resources but yields
// no resource handle.
constexpr GeneratedResourceKind kRoamHqKinds[] = {
    {"communication_account", "Roam HQ account"},
};
// The repeated word is carried into the manifest as it stands, and the test compares the list with
// both copies, so removing one changes the published aliases.
constexpr Sv kRoamHqAliases[] = {"roam hq", "communication", "communication"};
// The default value is the same address as the provider's docs, setup guide, official base and
// website entries in kProviders. The test holds these equal, so a new address has to be changed in
// all of them together.
constexpr GeneratedField kRoamHqConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Roam HQ API base URL.",
     .default_value = "https://ro.am",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The description follows a fixed sentence built around the display name, and the test rebuilds
// that sentence from the name. Renaming the provider therefore means editing this text as well.
constexpr GeneratedField kRoamHqCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Roam HQ credential",
     .description = "Least-privilege credential for a future Roam HQ read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Rocket.Chat
constexpr GeneratedAction kRocketChatActions[] = {
    {"account.read", "Read Rocket.Chat account status", "resource", "account_status"},
};
// Same kind as Roam HQ with its own title.
constexpr GeneratedResourceKind kRocketChatKinds[] = {
    {"communication_account", "Rocket.Chat account"},
};
// The first alias is spelled with the dot, unlike the provider id rocket_chat, which uses an
// underscore.
constexpr Sv kRocketChatAliases[] = {"rocket.chat", "communication", "communication"};
// This default must stay equal to the four other addresses in the rocket_chat row below.
constexpr GeneratedField kRocketChatConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Rocket.Chat API base URL.",
     .default_value = "https://www.rocket.chat",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// It has no default value, as a secret field should not carry one into a manifest. Order 2 places
// it after the base URL field.
constexpr GeneratedField kRocketChatCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Rocket.Chat credential",
     .description = "Least-privilege credential for a future Rocket.Chat read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// RocketReach
constexpr GeneratedAction kRocketreachActions[] = {
    {"account.read", "Read RocketReach account status", "resource", "account_status"},
};
// Although its category is Sales, RocketReach uses the communication kind, and its listing entry
// below names the same kind.
constexpr GeneratedResourceKind kRocketreachKinds[] = {
    {"communication_account", "RocketReach account"},
};
// The middle alias is the lower-case category, here sales, which is why this list has no repeated
// word while the other two catalog-only lists do.
constexpr Sv kRocketreachAliases[] = {"rocketreach", "sales", "communication"};
// The key baseUrl is the one the other catalog-only providers use, so the field differs from
// theirs only in its texts and address.
constexpr GeneratedField kRocketreachConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted RocketReach API base URL.",
     .default_value = "https://rocketreach.co",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The title and description carry the name in its display spelling, RocketReach, not the id
// spelling.
constexpr GeneratedField kRocketreachCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "RocketReach credential",
     .description = "Least-privilege credential for a future RocketReach read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Registration follows this order, and the test expects it. The rows refer to the tables above.
// Only Render sets action_ready, and so only Render gets status not-configured, an app connection
// and a handle; the others stay available with a definition alone. Fields a row leaves out, such
// as the manifest version of the last three, take the defaults of GeneratedProvider. The
// designators must keep the order in which that struct declares its members, or the code does not
// compile.
constexpr std::array<GeneratedProvider, 4> kProviders = {{
    {.id = "render",
     .display_name = "Render",
     .category = "Developer",
     .actions = kRenderActions,
     .resource_kinds = kRenderKinds,
     .manifest_version = "1.0.0",
     .aliases = kRenderAliases,
     .docs_connect = "https://api-docs.render.com/reference/introduction",
     .setup_guide_url = "https://api-docs.render.com/reference/introduction",
     .official_base_url = "https://api.render.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://render.com",
     .local_asset = "/connection-brands/apps/render.svg",
     .auth_label = "Render API credential",
     .credential_fields = kRenderCredentials,
     .action_ready = true,
     .manifest_fingerprint = "4abfd760b0d45bfaab951f68950d71cd02b84b3299c9ec0988a1c4a67bc74195"},
    {.id = "roam_hq",
     .display_name = "Roam HQ",
     .category = "Communication",
     .actions = kRoamHqActions,
     .resource_kinds = kRoamHqKinds,
     .aliases = kRoamHqAliases,
     .docs_connect = "https://ro.am",
     .setup_guide_url = "https://ro.am",
     .official_base_url = "https://ro.am",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://ro.am",
     .local_asset = "/connection-brands/apps/roam_hq.png",
     .auth_label = "Roam HQ connection credential",
     .connection_config = kRoamHqConfig,
     .credential_fields = kRoamHqCredentials,
     .manifest_fingerprint = "5474f646bf9e0e8da92054200b241eea989f562bc9cb910a914918c0205b08d4"},
    {.id = "rocket_chat",
     .display_name = "Rocket.Chat",
     .category = "Communication",
     .actions = kRocketChatActions,
     .resource_kinds = kRocketChatKinds,
     .aliases = kRocketChatAliases,
     .docs_connect = "https://www.rocket.chat",
     .setup_guide_url = "https://www.rocket.chat",
     .official_base_url = "https://www.rocket.chat",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.rocket.chat",
     .local_asset = "/connection-brands/apps/rocket_chat.svg",
     .auth_label = "Rocket.Chat connection credential",
     .connection_config = kRocketChatConfig,
     .credential_fields = kRocketChatCredentials,
     .manifest_fingerprint = "4c5fe4daacd6cef8148d92ac2b6ed1999611545355bd42753abf59cbba892445"},
    {.id = "rocketreach",
     .display_name = "RocketReach",
     .category = "Sales",
     .actions = kRocketreachActions,
     .resource_kinds = kRocketreachKinds,
     .aliases = kRocketreachAliases,
     .docs_connect = "https://rocketreach.co",
     .setup_guide_url = "https://rocketreach.co",
     .official_base_url = "https://rocketreach.co",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://rocketreach.co",
     .local_asset = "/connection-brands/apps/rocketreach.png",
     .auth_label = "RocketReach connection credential",
     .connection_config = kRocketreachConfig,
     .credential_fields = kRocketreachCredentials,
     .manifest_fingerprint = "eb60e0e89332986d3794a2e232d509c666f29f96b57a27901a739a22f880bdb7"},
}};

// All four entries share this list, so an edit changes the permissions of every letter-r listing.
constexpr Sv kRead[] = {"read"};
// Each entry repeats the kind, short action and title of the provider's own tables above. Nothing
// here ties the copies together, so a renamed action or title must be changed in both places. The
// last value is the auth kind reported with the listing.
constexpr GeneratedListingEntry kEntries[] = {
    {"render", "service", "service.list", "Read Render service", kRead, "api_key"},
    {"roam_hq", "communication_account", "account.read", "Read Roam HQ account status", kRead,
     "api_key"},
    {"rocket_chat", "communication_account", "account.read", "Read Rocket.Chat account status",
     kRead, "api_key"},
    {"rocketreach", "communication_account", "account.read", "Read RocketReach account status",
     kRead, "api_key"},
};

}  // namespace

// Appends to the given contribution without clearing it, so records from other letters stay in
// front of these.
void register_provider_pool_r(catalog::ConnectorCatalogContribution& catalog) {
  for (const GeneratedProvider& provider : kProviders) build_generated_provider(catalog, provider);
}

// The shared table also serves ids that begin with c, so the first letter is checked before the
// lookup; without it a pair such as coda and doc.list could be answered here. An empty id or one
// in capitals, such as Render, already fails that check. The exact match on the rest is left to
// the table, which is also what turns away roam_hq.
bool provider_pool_supports_r(Sv provider_id, Sv action) {
  return provider_id.starts_with('r') && provider_pool_supports_cr(provider_id, action);
}

// Looks the id up among the entries above and gives no list for an id that is not there.
// Catalog-only providers are listed too, so a listing does not mean that the action can be run.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_r(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  return generated_listing(kEntries, provider_id, request);
}

// Two parts are installed and no request table, because Render's row is served by the pool's c/r
// table. The letter passed must be the first letter of the ids, as that is how the pool files each
// part.
void install_provider_pool_letter_r() {
  install_provider_pool_letter_listing('r', &provider_pool_listing_r);
  catalog::install_provider_pool_letter_builder('r', &register_provider_pool_r);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
