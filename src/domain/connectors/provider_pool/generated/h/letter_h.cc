// Letter h's registration and its install into the provider pool.
#include "domain/connectors/provider_pool/generated/h/letter_h.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/h/letter_h_rows.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Passes the rows to the builder one at a time in table order: heyy, hubspot, hunter. All go into
// the same catalog, so the order of kProviders is the order of registration.
void register_provider_pool_h(catalog::ConnectorCatalogContribution& catalog) {
  for (const GeneratedProvider& provider : letter_h_providers()) {
    build_generated_provider(catalog, provider);
  }
}

// Three installs under the same key, 'h'. Only function addresses are handed over; a new lookup
// for this letter has to be added here too.
void install_provider_pool_letter_h() {
  install_provider_pool_letter_table(
      'h', ProviderPoolLetterTable{&provider_pool_supports_h, &provider_pool_action_id_h,
                                   &provider_pool_request_spec_h});
  install_provider_pool_letter_listing('h', &provider_pool_listing_h);
  catalog::install_provider_pool_letter_builder('h', &register_provider_pool_h);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
