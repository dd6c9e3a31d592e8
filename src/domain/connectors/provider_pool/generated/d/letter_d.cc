// Letter d's registration and its install into the provider pool.
#include "domain/connectors/provider_pool/generated/d/letter_d.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/d/letter_d_rows.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Letter d reaches the pool through functions: this one turns the constant rows into catalog
// contributions, in row order, and the install below hands it over together with the lookups.
void register_provider_pool_d(catalog::ConnectorCatalogContribution& catalog) {
  for (const GeneratedProvider& provider : letter_d_providers()) {
    build_generated_provider(catalog, provider);
  }
}

void install_provider_pool_letter_d() {
  // All three installs use the key 'd'. They pass function addresses, so no provider is built in
  // this function itself.
  install_provider_pool_letter_table(
      'd', ProviderPoolLetterTable{&provider_pool_supports_d, &provider_pool_action_id_d,
                                   &provider_pool_request_spec_d});
  install_provider_pool_letter_listing('d', &provider_pool_listing_d);
  catalog::install_provider_pool_letter_builder('d', &register_provider_pool_d);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
