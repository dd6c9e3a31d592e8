// Letter u's registration and its install into the provider pool.
#include "domain/connectors/provider_pool/generated/u/letter_u.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Appending order is record order: UniOne lands before Unipile, and the letter's catalog test
// compares the records in that order.
void build_provider_pool_letter_u(catalog::ConnectorCatalogContribution& catalog) {
  build_provider_pool_unione(catalog);
  build_provider_pool_unipile(catalog);
}

void install_provider_pool_letter_u() {
  // Listing and builder go in by separate calls under the same letter key, so a renamed key must
  // change in both.
  install_provider_pool_letter_listing('u', &provider_pool_listing_u);
  catalog::install_provider_pool_letter_builder('u', &build_provider_pool_letter_u);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
