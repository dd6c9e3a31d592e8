// The letter-c listing: every provider's catalog actions as policy entries, in catalog action
// order, read from the letter's own constant rows so that the labels and default kinds are the
// catalog's.
#include <vector>

#include "domain/connectors/provider_pool/generated/c/letter_c.h"
#include "domain/connectors/provider_pool/generated/c/letter_c_rows.h"
#include "domain/connectors/provider_pool/generated/generated_listing.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kRead[] = {"read"};
constexpr Sv kCanvaScopes[] = {"design:meta:read"};
constexpr Sv kConfluenceScopes[] = {"read:confluence-content.all"};

// The provider scopes a credential must carry: "read" unless the provider names its own.
std::span<const Sv> provider_scopes(Sv provider_id) {
  if (provider_id == "canva") return kCanvaScopes;
  if (provider_id == "confluence") return kConfluenceScopes;
  return kRead;
}

// One entry per catalog action, made once from the constant rows they point into.
const std::vector<GeneratedListingEntry>& entries() {
  static const std::vector<GeneratedListingEntry> all = [] {
    std::vector<GeneratedListingEntry> out;
    for (const GeneratedProvider& p : letter_c_providers()) {
      const Sv auth = p.auth_type == "oauth2" ? "oauth2" : "api_key";
      for (const GeneratedAction& a : p.actions) {
        out.push_back({p.id, p.resource_kinds[0].kind, a.capability_id, a.title,
                       provider_scopes(p.id), auth});
      }
    }
    return out;
  }();
  return all;
}

}  // namespace

std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_c(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  return generated_listing(entries(), provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
