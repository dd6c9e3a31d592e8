// Letter v's registration and its install into the provider pool.
#include "domain/connectors/provider_pool/generated/v/letter_v.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// This order fixes the record order. It differs from the row order in the letter's listing, where
// Vitally comes second; as each provider has one listing row, the difference does not affect a
// lookup by id.
void register_provider_pool_v(catalog::ConnectorCatalogContribution& catalog) {
  build_provider_pool_vercel(catalog);
  build_provider_pool_verified_email(catalog);
  build_provider_pool_veriphone(catalog);
  build_provider_pool_vestaboard(catalog);
  build_provider_pool_vitally(catalog);
}

void install_provider_pool_letter_v() {
  // Positional values: the support check, the action id lookup, then the request specification.
  // Letter v needs this table because Vercel's project list can run.
  install_provider_pool_letter_table(
      'v', ProviderPoolLetterTable{&provider_pool_supports_v, &provider_pool_action_id_v,
                                   &provider_pool_request_spec_v});
  install_provider_pool_letter_listing('v', &provider_pool_listing_v);
  catalog::install_provider_pool_letter_builder('v', &register_provider_pool_v);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
