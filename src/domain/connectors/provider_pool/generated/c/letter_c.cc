// Letter c's registration and its install.
#include "domain/connectors/provider_pool/generated/c/letter_c.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/c/letter_c_rows.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Builds the catalog records of letter c from its provider table, one row after another in table
// order, and installs this builder together with the letter's listing function under the key 'c'.
void register_provider_pool_c(catalog::ConnectorCatalogContribution& catalog) {
  for (const GeneratedProvider& provider : letter_c_providers()) {
    build_generated_provider(catalog, provider);
  }
}

// Hands over two function addresses; this body itself builds no record.
void install_provider_pool_letter_c() {
  install_provider_pool_letter_listing('c', &provider_pool_listing_c);
  catalog::install_provider_pool_letter_builder('c', &register_provider_pool_c);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
