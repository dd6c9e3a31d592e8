// Letter y's registration and its install into the provider pool.
#include "domain/connectors/provider_pool/generated/y/letter_y.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Puts letter y's three lookups and YouTube's catalog builder into the pool under the key 'y'. The
// lookups answer for the provider id "google", so the letter cannot be taken from that id's first
// character.
void install_provider_pool_letter_y() {
  install_provider_pool_letter_table(
      'y', ProviderPoolLetterTable{&provider_pool_supports_y, &provider_pool_action_id_y,
                                   &provider_pool_request_spec_y});
  catalog::install_provider_pool_letter_builder('y', &build_provider_pool_youtube);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
