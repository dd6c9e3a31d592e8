// Letter z's registration and its install into the provider pool.
#include "domain/connectors/provider_pool/generated/z/letter_z.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Gathers letter z's four provider builders behind one function, so that the pool receives a
// single builder for the letter, and installs it with the lookups and the listing under the key
// 'z'. A provider whose builder is not called here stays out of the catalog, even if its lookups
// or listing know it.
void register_provider_pool_z(catalog::ConnectorCatalogContribution& catalog) {
  build_provider_pool_zendesk(catalog);
  build_provider_pool_zeplin(catalog);
  build_provider_pool_zerobounce(catalog);
  build_provider_pool_zoom(catalog);
}

void install_provider_pool_letter_z() {
  install_provider_pool_letter_table(
      'z', ProviderPoolLetterTable{&provider_pool_supports_z, &provider_pool_action_id_z,
                                   &provider_pool_request_spec_z});
  install_provider_pool_letter_listing('z', &provider_pool_listing_z);
  catalog::install_provider_pool_letter_builder('z', &register_provider_pool_z);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
