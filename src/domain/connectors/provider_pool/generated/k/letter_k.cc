// Letter k's registration and its install into the provider pool.
#include "domain/connectors/provider_pool/generated/k/letter_k.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/k/letter_k_rows.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

void build_provider_pool_letter_k(catalog::ConnectorCatalogContribution& catalog) {
  for (const GeneratedProvider& provider : letter_k_providers()) {
    build_generated_provider(catalog, provider);
  }
}

void install_provider_pool_letter_k() {
  install_provider_pool_letter_table(
      'k', ProviderPoolLetterTable{&provider_pool_supports_k, &provider_pool_action_id_k,
                                   &provider_pool_request_spec_k});
  install_provider_pool_letter_listing('k', &provider_pool_listing_k);
  catalog::install_provider_pool_letter_builder('k', &build_provider_pool_letter_k);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
