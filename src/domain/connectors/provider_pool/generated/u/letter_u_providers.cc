// The letter-u providers as constant rows: UniOne and Unipile, both catalog-only. Values that
// follow from the id (record summary, manifest id, i18n keys, ids of the app connection and
// handles) are formed by the shared builder; everything else is written here.
#include "domain/connectors/provider_pool/generated/u/letter_u.h"

#include "domain/connectors/provider_pool/generated/generated_provider.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// UniOne
constexpr GeneratedAction kUnioneActions[] = {
    {"account.read", "Read UniOne account status", "resource", "account_status"},
};
// The kind id is the same string that the listing row for this provider gives as its default
// resource, so the two change together.
constexpr GeneratedResourceKind kUnioneKinds[] = {
    {"communication_account", "UniOne account"},
};
constexpr Sv kUnioneAliases[] = {"unione", "email", "communication"};
// Designated initializers must follow the member order of GeneratedField, and a member left out
// takes its default. The default URL here equals official_base_url in the UniOne row below; both
// are literals, so editing one leaves the other behind.
constexpr GeneratedField kUnioneConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted UniOne API base URL.",
     .default_value = "https://unione.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// No default_value is given for the secret: the test requires the manifest's first credential
// field to have no defaultValue key. The order value 2 continues from the 1 of the config field,
// so the numbering runs across both arrays.
constexpr GeneratedField kUnioneCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "UniOne credential",
     .description = "Least-privilege credential for a future UniOne read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Unipile
constexpr GeneratedAction kUnipileActions[] = {
    {"account.read", "Read Unipile account status", "resource", "account_status"},
};
// One kind for one action: account.read is listed under communication_account unless the request
// names another kind.
constexpr GeneratedResourceKind kUnipileKinds[] = {
    {"communication_account", "Unipile account"},
};
// The repeated word counts as an entry of its own. The test expects the list of three as written,
// so dropping the duplicate makes it fail.
constexpr Sv kUnipileAliases[] = {"unipile", "communication", "communication"};
// The order value starts again at 1 for each provider; it ranks fields within one provider, not
// across the letter.
constexpr GeneratedField kUnipileConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Unipile API base URL.",
     .default_value = "https://www.unipile.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The field has the same key as UniOne's, since a key needs to be distinct only among the fields
// of its own provider.
constexpr GeneratedField kUnipileCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Unipile credential",
     .description = "Least-privilege credential for a future Unipile read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Joins the arrays above into one row, which is why they are declared first. action_ready is not
// set, so it keeps its default, and the build yields a record without connection or handle. The
// fingerprint is a literal: nothing in this file updates it when another member changes.
constexpr GeneratedProvider kUnione = {
    .id = "unione",
    .display_name = "UniOne",
    .category = "Email",
    .actions = kUnioneActions,
    .resource_kinds = kUnioneKinds,
    .manifest_version = "0.1.0",
    .aliases = kUnioneAliases,
    .docs_connect = "https://unione.io",
    .setup_guide_url = "https://unione.io",
    .official_base_url = "https://unione.io",
    .brand_color = "#4F6BED",
    .pack_tier = "commercial_communication_catalog_v1",
    .provider_pack = "nuvra_communication_apps_v1",
    .website_url = "https://unione.io",
    .local_asset = "/connection-brands/apps/unione.svg",
    .auth_label = "UniOne connection credential",
    .connection_config = kUnioneConfig,
    .credential_fields = kUnioneCredentials,
    .manifest_fingerprint = "5c9713baf8587bf55a7e00422e5163611495f3191a1a68b703e645064629cbf6"};

// The icon is a .png where UniOne's is an .svg; the test names the file with its extension, so a
// change of format has to be made there too.
constexpr GeneratedProvider kUnipile = {
    .id = "unipile",
    .display_name = "Unipile",
    .category = "Communication",
    .actions = kUnipileActions,
    .resource_kinds = kUnipileKinds,
    .manifest_version = "0.1.0",
    .aliases = kUnipileAliases,
    .docs_connect = "https://www.unipile.com",
    .setup_guide_url = "https://www.unipile.com",
    .official_base_url = "https://www.unipile.com",
    .brand_color = "#4F6BED",
    .pack_tier = "commercial_communication_catalog_v1",
    .provider_pack = "nuvra_communication_apps_v1",
    .website_url = "https://www.unipile.com",
    .local_asset = "/connection-brands/apps/unipile.png",
    .auth_label = "Unipile connection credential",
    .connection_config = kUnipileConfig,
    .credential_fields = kUnipileCredentials,
    .manifest_fingerprint = "ce8fd6df12de2fdd96c66a4f619f1bf11cdb9b5865dcb310a139e891b41fbf9a"};

}  // namespace

// The row has internal linkage, so this function is the way other files reach it.
void build_provider_pool_unione(catalog::ConnectorCatalogContribution& catalog) {
  build_generated_provider(catalog, kUnione);
}

// Depends on no earlier UniOne build: the test calls this one first and expects its record
// directly after what was there.
void build_provider_pool_unipile(catalog::ConnectorCatalogContribution& catalog) {
  build_generated_provider(catalog, kUnipile);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
