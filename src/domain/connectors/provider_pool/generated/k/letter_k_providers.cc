// The letter-k providers as constant rows, Kickbox, Klaviyo, Knock. Values that follow from the id
// (record summary, manifest id, i18n keys, ids of the app connection and handles) are formed
// by the shared builder; everything else is written here.
#include "domain/connectors/provider_pool/generated/k/letter_k_rows.h"

#include <array>

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Kickbox
constexpr GeneratedAction kKickboxActions[] = {
    {"account.read", "Read Kickbox account status", "resource", "account_status"},
};
// The first string is the kind that Kickbox's entry in the letter's listing also names. The two
// are separate literals in separate files, so a renamed kind has to be changed in both.
constexpr GeneratedResourceKind kKickboxKinds[] = {
    {"communication_account", "Kickbox account"},
};
constexpr Sv kKickboxAliases[] = {"kickbox", "email verification", "communication"};
// Designated initializers must follow the declaration order of the struct, so a new member goes in
// at its declared place. The default value repeats the row's official_base_url as a literal of its
// own; editing one does not move the other.
constexpr GeneratedField kKickboxConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Kickbox API base URL.",
     .default_value = "https://kickbox.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The order continues the numbering of the configuration list: baseUrl is 1 there and apiKey is 2
// here. Only this field is marked secret, which is why it sits in the credentials and not beside
// the base URL.
constexpr GeneratedField kKickboxCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Kickbox credential",
     .description = "Least-privilege credential for a future Kickbox read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Klaviyo
constexpr GeneratedAction kKlaviyoActions[] = {
    {"campaign.list", "Read Klaviyo campaign", "resource", "campaign_results"},
};
// "campaign" is also the default resource kind of Klaviyo's listing entry, and the test checks
// both places. A change here alone leaves the catalog and the listing naming different kinds.
constexpr GeneratedResourceKind kKlaviyoKinds[] = {
    {"campaign", "Klaviyo campaign"},
};
// The letter's test spells out these three aliases again, so an added or renamed alias needs the
// same edit there.
constexpr Sv kKlaviyoAliases[] = {"klaviyo", "campaign", "list"};
// Klaviyo has no configuration list, so its row leaves connection_config out and the manifest has
// no configuration keys. The credential keeps order 2 all the same, and the test compares the
// serialized field including that number. The member "optional" is not set here; it reaches the
// manifest as false.
constexpr GeneratedField kKlaviyoCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Klaviyo API credential",
     .description = "Least-privilege read credential for Klaviyo.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Knock
constexpr GeneratedAction kKnockActions[] = {
    {"account.read", "Read Knock account status", "resource", "account_status"},
};
// Knock and Kickbox use the same kind id and differ only in the title, so the kind alone does not
// tell which provider an account belongs to.
constexpr GeneratedResourceKind kKnockKinds[] = {
    {"communication_account", "Knock account"},
};
constexpr Sv kKnockAliases[] = {"knock", "notifications", "communication"};
// This has the shape of Kickbox's base URL field with Knock's name and address. The two are
// independent constants, so a change to the shared wording has to be made in each of them.
constexpr GeneratedField kKnockConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Knock API base URL.",
     .default_value = "https://knock.app",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The key "apiKey" is the same for the three letter-k providers. What differs is the title and
// description, and those texts are checked by the test for the two account-only providers
// together.
constexpr GeneratedField kKnockCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Knock credential",
     .description = "Least-privilege credential for a future Knock read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// In the order the letter registers them.
const std::array<GeneratedProvider, 3> kProviders = {{
    {.id = "kickbox",
     .display_name = "Kickbox",
     .category = "Email Verification",
     .actions = kKickboxActions,
     .resource_kinds = kKickboxKinds,
     .manifest_version = "0.1.0",
     .aliases = kKickboxAliases,
     .docs_connect = "https://kickbox.com",
     .setup_guide_url = "https://kickbox.com",
     .official_base_url = "https://kickbox.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://kickbox.com",
     .local_asset = "/connection-brands/apps/kickbox.svg",
     .auth_label = "Kickbox connection credential",
     .connection_config = kKickboxConfig,
     .credential_fields = kKickboxCredentials,
     .manifest_fingerprint = "b9b26dff8fa28633d99d56c6eb64a8d88f30b31193f86153541f391426a16b7c"},
    {.id = "klaviyo",
     .display_name = "Klaviyo",
     .category = "Marketing",
     .actions = kKlaviyoActions,
     .resource_kinds = kKlaviyoKinds,
     .manifest_version = "1.0.0",
     .aliases = kKlaviyoAliases,
     .docs_connect = "https://developers.klaviyo.com/en/reference/api_overview",
     .setup_guide_url = "https://developers.klaviyo.com/en/reference/api_overview",
     .official_base_url = "https://a.klaviyo.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://www.klaviyo.com",
     .local_asset = "/connection-brands/apps/klaviyo.png",
     .auth_label = "Klaviyo API credential",
     .credential_fields = kKlaviyoCredentials,
     .action_ready = true,
     .manifest_fingerprint = "e46d5a28a8aa24caaf5164fe46271af11c5f331c749b8daac68b52c6d9efa4d3"},
    {.id = "knock",
     .display_name = "Knock",
     .category = "Notifications",
     .actions = kKnockActions,
     .resource_kinds = kKnockKinds,
     .manifest_version = "0.1.0",
     .aliases = kKnockAliases,
     .docs_connect = "https://knock.app",
     .setup_guide_url = "https://knock.app",
     .official_base_url = "https://knock.app",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://knock.app",
     .local_asset = "/connection-brands/apps/knock.svg",
     .auth_label = "Knock connection credential",
     .connection_config = kKnockConfig,
     .credential_fields = kKnockCredentials,
     .manifest_fingerprint = "bcf2f800df9dae2f2b67c5bac40eeb6047d721f0eb96ef7e1c63869fd1fd9173"},
}};

}  // namespace

// The span owns nothing. It stays valid because kProviders and the arrays its rows point to have
// static storage, so a caller may keep the span or copy a row. Only the Klaviyo row sets
// action_ready, in step with the single row of the request table; making Kickbox or Knock runnable
// takes a change in both places. The fingerprints are literals as well and do not follow an edit
// to the other members of a row.
std::span<const GeneratedProvider> letter_k_providers() { return kProviders; }

}  // namespace nuvra::domain::connectors::provider_pool::generated
