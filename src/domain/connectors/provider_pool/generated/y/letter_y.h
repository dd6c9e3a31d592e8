// Letter y of the provider pool: YouTube, whose video search is keyed by the Google connection
// that runs it ("google", "youtube.video.search"); the letter lists nothing.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Each appends its provider's record and, for a provider with a connection of its own and a
// runnable action, its app connection and handle.
void build_provider_pool_youtube(catalog::ConnectorCatalogContribution& catalog);

// Exact byte matches only: no case folding, no trimming, no prefix.
bool provider_pool_supports_y(std::string_view provider_id, std::string_view action);
std::optional<std::string_view> provider_pool_action_id_y(std::string_view provider_id,
                                                          std::string_view action);
std::optional<ProviderRequestSpec> provider_pool_request_spec_y(std::string_view provider_id,
                                                                std::string_view action);

// Installs the builder and the table of letter y into the pool.
void install_provider_pool_letter_y();

}  // namespace nuvra::domain::connectors::provider_pool::generated
