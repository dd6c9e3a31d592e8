// Letter a's registration and its install into the provider pool.
#include "domain/connectors/provider_pool/generated/a/letter_a.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/a/letter_a_rows.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Connects letter a to the provider pool. Registration builds one catalog record per generated
// row, in row order; the install hands over this letter's lookup functions, listing and builder as
// pointers and calls none of them itself.
void register_provider_pool_a(catalog::ConnectorCatalogContribution& catalog) {
  for (const GeneratedProvider& provider : letter_a_providers()) {
    build_generated_provider(catalog, provider);
  }
}

void install_provider_pool_letter_a() {
  // The table is filled by position: supports, action id, then request specification.
  install_provider_pool_letter_table(
      'a', ProviderPoolLetterTable{&provider_pool_supports_a, &provider_pool_action_id_a,
                                   &provider_pool_request_spec_a});
  install_provider_pool_letter_listing('a', &provider_pool_listing_a);
  catalog::install_provider_pool_letter_builder('a', &register_provider_pool_a);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
