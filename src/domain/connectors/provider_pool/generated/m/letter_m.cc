// Letter m's registration and its install into the provider pool.
#include "domain/connectors/provider_pool/generated/m/letter_m.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/m/letter_m_rows.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Adds the letter-m rows to a connector catalog one by one, and hands the letter's lookups,
// listing and this same registration function to the pool under the key 'm'.
void register_provider_pool_m(catalog::ConnectorCatalogContribution& catalog) {
  for (const GeneratedProvider& provider : letter_m_providers()) {
    build_generated_provider(catalog, provider);
  }
}

// Only function pointers are handed over, so no catalog is built here. The three installs share
// the key 'm' and belong together.
void install_provider_pool_letter_m() {
  install_provider_pool_letter_table(
      'm', ProviderPoolLetterTable{&provider_pool_supports_m, &provider_pool_action_id_m,
                                   &provider_pool_request_spec_m});
  install_provider_pool_letter_listing('m', &provider_pool_listing_m);
  catalog::install_provider_pool_letter_builder('m', &register_provider_pool_m);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
