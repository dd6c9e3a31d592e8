// Letter a of the provider pool: its 43 providers' registration, the 24 runnable (provider,
// short action) pairs with their dotted ids and request specifications, the listing entries,
// and the install of all of it into the pool.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// The 43 letter-a builders, in ascending byte order of the provider id.
void register_provider_pool_a(catalog::ConnectorCatalogContribution& catalog);

// Exact byte matches only: no case folding, no trimming, no prefix.
bool provider_pool_supports_a(std::string_view provider_id, std::string_view action);
std::optional<std::string_view> provider_pool_action_id_a(std::string_view provider_id,
                                                          std::string_view action);
std::optional<ProviderRequestSpec> provider_pool_request_spec_a(std::string_view provider_id,
                                                                std::string_view action);
// The provider's entries in catalog action order; none for an id that is not letter a's. The
// request's resource kind, even an empty one, replaces every entry's default kind.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_a(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// The texts behind the letter-a i18n keys, one row a (locale, key) pair.
struct ProviderI18nText {
  std::string_view locale;
  std::string_view key;
  std::string_view text;
};
std::span<const ProviderI18nText> provider_pool_i18n_texts_a();

// Installs the builder, the table and the listing of letter a into the pool.
void install_provider_pool_letter_a();

}  // namespace nuvra::domain::connectors::provider_pool::generated
