// Letter j's registration and its install into the provider pool.
#include "domain/connectors/provider_pool/generated/j/letter_j.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/j/letter_j_rows.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

void build_provider_pool_letter_j(catalog::ConnectorCatalogContribution& catalog) {
  for (const GeneratedProvider& provider : letter_j_providers()) {
    build_generated_provider(catalog, provider);
  }
}

void install_provider_pool_letter_j() {
  install_provider_pool_letter_table(
      'j', ProviderPoolLetterTable{&provider_pool_supports_j, &provider_pool_action_id_j,
                                   &provider_pool_request_spec_j});
  install_provider_pool_letter_listing('j', &provider_pool_listing_j);
  catalog::install_provider_pool_letter_builder('j', &build_provider_pool_letter_j);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
