// The letter-v providers as constant rows: Vercel (its project list runnable on the built-in Vercel
// connection), VerifiedEmail, Veriphone, Vestaboard and Vitally. Values that follow from the id
// (record summary, manifest id, i18n keys, ids of the app connection and handles) are formed by the
// shared builder; everything else is written here.
#include "domain/connectors/provider_pool/generated/v/letter_v.h"

#include "domain/connectors/provider_pool/generated/generated_provider.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Vercel
constexpr GeneratedAction kVercelActions[] = {
    {"project.list", "List Vercel projects", "resource", "project_results"},
};
// Matches the default resource of Vercel's listing row, "project"; a new name has to be entered in
// both places.
constexpr GeneratedResourceKind kVercelKinds[] = {
    {"project", "Vercel project"},
};
// An alias may be a phrase: "project list" is a single entry with a space in it, not two words.
constexpr Sv kVercelAliases[] = {"vercel", "project", "project list"};
// The default is the API host, the same literal as official_base_url in the Vercel row, and not
// the website host in website_url. A move of the API means editing both literals.
constexpr GeneratedField kVercelConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Vercel API base URL.",
     .default_value = "https://api.vercel.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The title is the same text as auth_label in the Vercel row. secret is true here and false for
// the base URL, so the two fields must not trade places between the arrays.
constexpr GeneratedField kVercelCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Vercel API credential",
     .description = "Least-privilege read-only credential for Vercel.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// VerifiedEmail
constexpr GeneratedAction kVerifiedEmailActions[] = {
    {"account.read", "Read VerifiedEmail account status", "resource", "account_status"},
};
// Shares its id with the kinds of Veriphone and Vestaboard; only the label names the provider.
constexpr GeneratedResourceKind kVerifiedEmailKinds[] = {
    {"communication_account", "VerifiedEmail account"},
};
// The first alias has no underscore, while the provider id is "verified_email". The listing row
// carries the id, so the alias is no substitute for it there.
constexpr Sv kVerifiedEmailAliases[] = {"verifiedemail", "email verification", "communication"};
// The default address is written five times for this provider: here, and as docs_connect,
// setup_guide_url, official_base_url and website_url in its row. A change of address has to visit
// each of them.
constexpr GeneratedField kVerifiedEmailConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted VerifiedEmail API base URL.",
     .default_value = "https://verified.email",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Unlike Vercel's, the title differs from the row's auth_label, which reads "VerifiedEmail
// connection credential"; a rewording touches two separate strings.
constexpr GeneratedField kVerifiedEmailCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "VerifiedEmail credential",
     .description = "Least-privilege credential for a future VerifiedEmail read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Veriphone
constexpr GeneratedAction kVeriphoneActions[] = {
    {"account.read", "Read Veriphone account status", "resource", "account_status"},
};
// The kind id belongs to the default listing entry, whereas account_status in the action above
// names the result; they are not interchangeable.
constexpr GeneratedResourceKind kVeriphoneKinds[] = {
    {"communication_account", "Veriphone account"},
};
// The second alias is the row's category in lower case, "phone verification", kept as one phrase.
constexpr Sv kVeriphoneAliases[] = {"veriphone", "phone verification", "communication"};
// The order value 1 puts the base URL ahead of the credential, which has 2.
constexpr GeneratedField kVeriphoneConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Veriphone API base URL.",
     .default_value = "https://veriphone.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Leaves default_value out, as the other credential fields here do, so no secret is ever written
// into these constants.
constexpr GeneratedField kVeriphoneCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Veriphone credential",
     .description = "Least-privilege credential for a future Veriphone read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Vestaboard
constexpr GeneratedAction kVestaboardActions[] = {
    {"account.read", "Read Vestaboard account status", "resource", "account_status"},
};
// Vestaboard's listing row uses this kind id as its default resource.
constexpr GeneratedResourceKind kVestaboardKinds[] = {
    {"communication_account", "Vestaboard account"},
};
// Three entries but two distinct words. The list is stored as written, and Unipile's test in
// letter u shows that the shared builder keeps such a repeat.
constexpr Sv kVestaboardAliases[] = {"vestaboard", "communication", "communication"};
// The default includes the www host, as do the four addresses in the Vestaboard row, so a plain
// text search finds them all in one form.
constexpr GeneratedField kVestaboardConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Vestaboard API base URL.",
     .default_value = "https://www.vestaboard.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The key is "apiKey" for each provider in the letter; what tells the fields apart is the provider
// row that holds them.
constexpr GeneratedField kVestaboardCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Vestaboard credential",
     .description = "Least-privilege credential for a future Vestaboard read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Vitally
constexpr GeneratedAction kVitallyActions[] = {
    {"account.list", "List Vitally accounts", "resource", "customer_account_results"},
};
// The kind is customer_account, not the communication_account of the account.read providers, and
// the listing row for Vitally has to agree.
constexpr GeneratedResourceKind kVitallyKinds[] = {
    {"customer_account", "Vitally customer account"},
};
// Both phrases are spelled with spaces, unlike the kind id customer_account and the action id
// account.list.
constexpr Sv kVitallyAliases[] = {"vitally", "customer account", "account list"};
constexpr GeneratedField kVitallyConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Vitally API base URL.",
     .default_value = "https://rest.vitally.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The title equals the row's auth_label, as with Vercel, so reword the two together.
constexpr GeneratedField kVitallyCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Vitally API credential",
     .description = "Least-privilege read-only credential for Vitally.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// The one row in this file that sets action_ready, which goes with the table that the letter
// installs for project.list. The member stands between credential_fields and manifest_fingerprint
// because designated initializers must keep declaration order; moving it elsewhere does not
// compile.
constexpr GeneratedProvider kVercel = {
    .id = "vercel",
    .display_name = "Vercel",
    .category = "Developer",
    .actions = kVercelActions,
    .resource_kinds = kVercelKinds,
    .manifest_version = "0.2.0",
    .aliases = kVercelAliases,
    .docs_connect = "https://vercel.com/guides/how-do-i-use-a-vercel-api-access-token",
    .setup_guide_url = "https://vercel.com/docs/rest-api",
    .official_base_url = "https://api.vercel.com",
    .brand_color = "#000000",
    .pack_tier = "commercial_readonly_expansion_v2",
    .provider_pack = "nuvra_common_apps_v2",
    .website_url = "https://vercel.com",
    .local_asset = "/connection-brands/apps/vercel.svg",
    .auth_label = "Vercel API credential",
    .connection_config = kVercelConfig,
    .credential_fields = kVercelCredentials,
    .action_ready = true,
    .manifest_fingerprint = "938c321f51f17156d9ecd5fc804f9656b691671699da8bfa2f00d0a7ed334d2e"};

// Leaves action_ready at its default, so the provider stays catalog-only. The underscore form of
// the id recurs in the icon's file name, while the displayed name has none.
constexpr GeneratedProvider kVerifiedEmail = {
    .id = "verified_email",
    .display_name = "VerifiedEmail",
    .category = "Email Verification",
    .actions = kVerifiedEmailActions,
    .resource_kinds = kVerifiedEmailKinds,
    .manifest_version = "0.1.0",
    .aliases = kVerifiedEmailAliases,
    .docs_connect = "https://verified.email",
    .setup_guide_url = "https://verified.email",
    .official_base_url = "https://verified.email",
    .brand_color = "#4F6BED",
    .pack_tier = "commercial_communication_catalog_v1",
    .provider_pack = "nuvra_communication_apps_v1",
    .website_url = "https://verified.email",
    .local_asset = "/connection-brands/apps/verified_email.svg",
    .auth_label = "VerifiedEmail connection credential",
    .connection_config = kVerifiedEmailConfig,
    .credential_fields = kVerifiedEmailCredentials,
    .manifest_fingerprint = "64ff7870880024e982375477fe197bfd73f0def921bad1e056e74dc85b155305"};

// Each array member must point at this provider's own constants. The arrays of different providers
// have the same types, so a neighbour's array put here by mistake would still compile.
constexpr GeneratedProvider kVeriphone = {
    .id = "veriphone",
    .display_name = "Veriphone",
    .category = "Phone Verification",
    .actions = kVeriphoneActions,
    .resource_kinds = kVeriphoneKinds,
    .manifest_version = "0.1.0",
    .aliases = kVeriphoneAliases,
    .docs_connect = "https://veriphone.io",
    .setup_guide_url = "https://veriphone.io",
    .official_base_url = "https://veriphone.io",
    .brand_color = "#4F6BED",
    .pack_tier = "commercial_communication_catalog_v1",
    .provider_pack = "nuvra_communication_apps_v1",
    .website_url = "https://veriphone.io",
    .local_asset = "/connection-brands/apps/veriphone.png",
    .auth_label = "Veriphone connection credential",
    .connection_config = kVeriphoneConfig,
    .credential_fields = kVeriphoneCredentials,
    .manifest_fingerprint = "c7e43ff935a31737e7efc75df1533d9ba3c375b42e863fccdb0a0dcbcb0a27d2"};

// The fingerprint is a literal of its own for each row; a new provider made by copying this row
// needs a different one.
constexpr GeneratedProvider kVestaboard = {
    .id = "vestaboard",
    .display_name = "Vestaboard",
    .category = "Communication",
    .actions = kVestaboardActions,
    .resource_kinds = kVestaboardKinds,
    .manifest_version = "0.1.0",
    .aliases = kVestaboardAliases,
    .docs_connect = "https://www.vestaboard.com",
    .setup_guide_url = "https://www.vestaboard.com",
    .official_base_url = "https://www.vestaboard.com",
    .brand_color = "#4F6BED",
    .pack_tier = "commercial_communication_catalog_v1",
    .provider_pack = "nuvra_communication_apps_v1",
    .website_url = "https://www.vestaboard.com",
    .local_asset = "/connection-brands/apps/vestaboard.png",
    .auth_label = "Vestaboard connection credential",
    .connection_config = kVestaboardConfig,
    .credential_fields = kVestaboardCredentials,
    .manifest_fingerprint = "44cf960cb1832f6e448d3d1db235635b548b89f08bda0a3460a0a6ee2de2174f"};

// Belongs to the collaboration pack, so pack_tier and provider_pack differ from those of the
// account.read providers and should be changed as a pair. action_ready is left at its default:
// account.list is catalogued and listed but not runnable.
constexpr GeneratedProvider kVitally = {
    .id = "vitally",
    .display_name = "Vitally",
    .category = "Customer Success",
    .actions = kVitallyActions,
    .resource_kinds = kVitallyKinds,
    .manifest_version = "0.1.0",
    .aliases = kVitallyAliases,
    .docs_connect = "https://docs.vitally.io",
    .setup_guide_url = "https://docs.vitally.io",
    .official_base_url = "https://rest.vitally.io",
    .brand_color = "#4F6BED",
    .pack_tier = "commercial_collaboration_readonly_v1",
    .provider_pack = "nuvra_collaboration_apps_v1",
    .website_url = "https://www.vitally.io",
    .local_asset = "/connection-brands/apps/vitally.png",
    .auth_label = "Vitally API credential",
    .connection_config = kVitallyConfig,
    .credential_fields = kVitallyCredentials,
    .manifest_fingerprint = "6ec90626a5ff2b79819f18f65db0ce95aacefc4fcfabc747d4099040c4a29b03"};

}  // namespace

// Being action-ready, this row gets an app connection and a handle from the shared builder in
// addition to its record.
void build_provider_pool_vercel(catalog::ConnectorCatalogContribution& catalog) {
  build_generated_provider(catalog, kVercel);
}

// Adds a record only. The function name follows the id's underscore spelling, the constant the
// displayed name.
void build_provider_pool_verified_email(catalog::ConnectorCatalogContribution& catalog) {
  build_generated_provider(catalog, kVerifiedEmail);
}

// The row is a constant that the build does not alter, so a later build starts from the same
// values.
void build_provider_pool_veriphone(catalog::ConnectorCatalogContribution& catalog) {
  build_generated_provider(catalog, kVeriphone);
}

// Appends to the catalog it is given and returns nothing, so the caller's order of calls decides
// where the record lands.
void build_provider_pool_vestaboard(catalog::ConnectorCatalogContribution& catalog) {
  build_generated_provider(catalog, kVestaboard);
}

// Called last by the letter's register function, so Vitally's record follows the other four.
void build_provider_pool_vitally(catalog::ConnectorCatalogContribution& catalog) {
  build_generated_provider(catalog, kVitally);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
