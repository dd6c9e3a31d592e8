// Letter l's registration and its install into the provider pool.
#include "domain/connectors/provider_pool/generated/l/letter_l.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/l/letter_l_rows.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

void register_provider_pool_l(catalog::ConnectorCatalogContribution& catalog) {
  // Registration follows the order of the rows, so moving a row in the provider table changes the
  // order in which the catalog receives it.
  for (const GeneratedProvider& provider : letter_l_providers()) {
    build_generated_provider(catalog, provider);
  }
}

// The letter is installed in three parts under the same key 'l': request lookups, listing and
// catalog builder. Leaving one out would, for instance, give a provider that is listed but cannot
// be run. The builder is passed as a pointer, not called here.
void install_provider_pool_letter_l() {
  install_provider_pool_letter_table(
      'l', ProviderPoolLetterTable{&provider_pool_supports_l, &provider_pool_action_id_l,
                                   &provider_pool_request_spec_l});
  install_provider_pool_letter_listing('l', &provider_pool_listing_l);
  catalog::install_provider_pool_letter_builder('l', &register_provider_pool_l);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
