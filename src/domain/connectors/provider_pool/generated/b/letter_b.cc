// Letter b's registration and its install into the provider pool.
#include "domain/connectors/provider_pool/generated/b/letter_b.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/b/letter_b_rows.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Builds every letter-b provider into a given catalog, row by row, and hooks the letter's lookup
// functions, listing and builder into the provider pool under the key 'b'.
void register_provider_pool_b(catalog::ConnectorCatalogContribution& catalog) {
  for (const GeneratedProvider& provider : letter_b_providers()) {
    build_generated_provider(catalog, provider);
  }
}

void install_provider_pool_letter_b() {
  // The three pointers are matched by position, so their order must follow the fields of
  // ProviderPoolLetterTable.
  install_provider_pool_letter_table(
      'b', ProviderPoolLetterTable{&provider_pool_supports_b, &provider_pool_action_id_b,
                                   &provider_pool_request_spec_b});
  install_provider_pool_letter_listing('b', &provider_pool_listing_b);
  catalog::install_provider_pool_letter_builder('b', &register_provider_pool_b);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
