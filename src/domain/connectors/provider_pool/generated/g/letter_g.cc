// Letter g's registration and its install into the provider pool.
#include "domain/connectors/provider_pool/generated/g/letter_g.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/g/letter_g_rows.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Visits the rows in the order letter_g_providers returns them, so that order is also the one in
// which the builder adds them to the catalog.
void register_provider_pool_g(catalog::ConnectorCatalogContribution& catalog) {
  for (const GeneratedProvider& provider : letter_g_providers()) {
    build_generated_provider(catalog, provider);
  }
}

// Fills three separate registries under the key 'g': the run-time lookups, the listing and the
// catalog builder. Each holds function addresses only, so no provider is built here.
void install_provider_pool_letter_g() {
  install_provider_pool_letter_table(
      'g', ProviderPoolLetterTable{&provider_pool_supports_g, &provider_pool_action_id_g,
                                   &provider_pool_request_spec_g});
  install_provider_pool_letter_listing('g', &provider_pool_listing_g);
  catalog::install_provider_pool_letter_builder('g', &register_provider_pool_g);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
