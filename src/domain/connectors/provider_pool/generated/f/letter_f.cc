// Letter f's registration and its install into the provider pool.
#include "domain/connectors/provider_pool/generated/f/letter_f.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/f/letter_f_rows.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// The order of letter_f_providers() is the order in which records are built into the caller's
// catalog, so reordering the rows moves the definitions.
void register_provider_pool_f(catalog::ConnectorCatalogContribution& catalog) {
  for (const GeneratedProvider& provider : letter_f_providers()) {
    build_generated_provider(catalog, provider);
  }
}

// The lookups, the listing and the builder go in as three separate installs under the same letter.
// They are passed by address, so this function builds no catalog records itself.
void install_provider_pool_letter_f() {
  install_provider_pool_letter_table(
      'f', ProviderPoolLetterTable{&provider_pool_supports_f, &provider_pool_action_id_f,
                                   &provider_pool_request_spec_f});
  install_provider_pool_letter_listing('f', &provider_pool_listing_f);
  catalog::install_provider_pool_letter_builder('f', &register_provider_pool_f);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
