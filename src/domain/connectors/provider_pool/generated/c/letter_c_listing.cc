// The letter-c listing: every provider's catalog actions as policy entries, in catalog action
// order, read from the letter's own constant rows so that the labels and default kinds are the
// catalog's.
#include "domain/connectors/provider_pool/generated/c/letter_c.h"
#include "domain/connectors/provider_pool/generated/c/letter_c_rows.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kScopeKinds[] = {"organization", "project", "role"};
constexpr Sv kRead[] = {"read"};
constexpr Sv kCanvaScopes[] = {"design:meta:read"};
constexpr Sv kConfluenceScopes[] = {"read:confluence-content.all"};

// The provider scopes a credential must carry: "read" unless the provider names its own.
std::span<const Sv> provider_scopes(Sv provider_id) {
  if (provider_id == "canva") return kCanvaScopes;
  if (provider_id == "confluence") return kConfluenceScopes;
  return kRead;
}

}  // namespace

std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_c(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  for (const GeneratedProvider& p : letter_c_providers()) {
    if (p.id.size() != provider_id.size() || p.id != provider_id) continue;
    // The caller's kind, even an empty one, replaces the provider's own for every entry.
    const std::string kind = request.resource.value_or(std::string(p.resource_kinds[0].kind));
    const std::span<const Sv> scopes = provider_scopes(p.id);
    std::vector<ProviderOperationListing> out;
    for (const GeneratedAction& a : p.actions) {
      ProviderOperationListing item;
      item.connector_id = std::string(p.id);
      item.resource = kind;
      item.operation = std::string(a.capability_id);
      item.label = std::string(a.title);
      item.scope_kinds.assign(std::begin(kScopeKinds), std::end(kScopeKinds));
      item.permissions.assign(scopes.begin(), scopes.end());
      item.auth_kind = p.auth_type == "oauth2" ? "oauth2" : "api_key";
      item.risk = "low";
      item.write_operation = false;
      item.approval_required = false;
      out.push_back(std::move(item));
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
