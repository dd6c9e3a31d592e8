// Letter i's registration and its install into the provider pool.
#include "domain/connectors/provider_pool/generated/i/letter_i.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/i/letter_i_rows.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

void register_provider_pool_i(catalog::ConnectorCatalogContribution& catalog) {
  for (const GeneratedProvider& provider : letter_i_providers()) {
    build_generated_provider(catalog, provider);
  }
}

void install_provider_pool_letter_i() {
  install_provider_pool_letter_table(
      'i', ProviderPoolLetterTable{&provider_pool_supports_i, &provider_pool_action_id_i,
                                   &provider_pool_request_spec_i});
  install_provider_pool_letter_listing('i', &provider_pool_listing_i);
  catalog::install_provider_pool_letter_builder('i', &register_provider_pool_i);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
