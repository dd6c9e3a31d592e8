// Letter x's registration and its install into the provider pool.
#include "domain/connectors/provider_pool/generated/x/letter_x.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Hands letter x's lookups, listing and catalog builder to the pool under the key 'x'. All are
// passed as function addresses, and Xero's builder goes in directly because it is the letter's
// only provider.
void install_provider_pool_letter_x() {
  install_provider_pool_letter_table(
      'x', ProviderPoolLetterTable{&provider_pool_supports_x, &provider_pool_action_id_x,
                                   &provider_pool_request_spec_x});
  install_provider_pool_letter_listing('x', &provider_pool_listing_x);
  catalog::install_provider_pool_letter_builder('x', &build_provider_pool_xero);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
