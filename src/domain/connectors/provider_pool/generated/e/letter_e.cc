// Letter e's registration and its install into the provider pool.
#include "domain/connectors/provider_pool/generated/e/letter_e.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/e/letter_e_rows.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Walks letter_e_providers() in table order. The catalog test compares definitions by position, so
// reordering that table changes what its rows must say.
void register_provider_pool_e(catalog::ConnectorCatalogContribution& catalog) {
  for (const GeneratedProvider& provider : letter_e_providers()) {
    build_generated_provider(catalog, provider);
  }
}

// Passes the addresses of letter e's functions under the key 'e': the three request functions as
// one table, then the listing, then the builder. The body itself calls none of them, so no catalog
// is needed at this point.
void install_provider_pool_letter_e() {
  install_provider_pool_letter_table(
      'e', ProviderPoolLetterTable{&provider_pool_supports_e, &provider_pool_action_id_e,
                                   &provider_pool_request_spec_e});
  install_provider_pool_letter_listing('e', &provider_pool_listing_e);
  catalog::install_provider_pool_letter_builder('e', &register_provider_pool_e);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
