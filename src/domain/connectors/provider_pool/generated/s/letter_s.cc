// Letter s's registration and its install into the provider pool.
#include "domain/connectors/provider_pool/generated/s/letter_s.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/s/letter_s_rows.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Appends one provider at a time in the order of letter_s_providers, which decides the order of
// the records in the catalog.
void register_provider_pool_s(catalog::ConnectorCatalogContribution& catalog) {
  for (const GeneratedProvider& provider : letter_s_providers()) {
    build_generated_provider(catalog, provider);
  }
}

// The three lookups go in as one table so that they answer for the same pairs. The listing and the
// builder are installed separately under the same letter.
void install_provider_pool_letter_s() {
  install_provider_pool_letter_table(
      's', ProviderPoolLetterTable{&provider_pool_supports_s, &provider_pool_action_id_s,
                                   &provider_pool_request_spec_s});
  install_provider_pool_letter_listing('s', &provider_pool_listing_s);
  catalog::install_provider_pool_letter_builder('s', &register_provider_pool_s);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
