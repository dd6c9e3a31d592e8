// The listing of one provider from a letter's constant entries.
#include "domain/connectors/provider_pool/generated/generated_listing.h"

#include <iterator>
#include <string>

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

// Answers a listing by scanning a letter's entries and copying each match into an item that owns
// its strings. Scope kinds, risk, write and approval are the same for all items; the rest comes
// from the entry, except the resource kind, which the request may replace.
constexpr std::string_view kScopeKinds[] = {"organization", "project", "role"};

}  // namespace

std::optional<std::vector<ProviderOperationListing>> generated_listing(
    std::span<const GeneratedListingEntry> entries, std::string_view provider_id,
    const ProviderOperationListingRequest& request) {
  std::optional<std::vector<ProviderOperationListing>> out;
  for (const GeneratedListingEntry& e : entries) {
    if (e.provider.size() != provider_id.size() || e.provider != provider_id) continue;
    // The vector is created at the first match, so an unknown provider gives no value rather than
    // an empty list.
    if (!out) out.emplace();
    ProviderOperationListing item;
    item.connector_id = std::string(provider_id);
    item.resource = request.resource.value_or(std::string(e.default_kind));
    item.operation = std::string(e.action);
    item.label = std::string(e.label);
    item.scope_kinds.assign(std::begin(kScopeKinds), std::end(kScopeKinds));
    item.permissions.assign(e.permissions.begin(), e.permissions.end());
    item.auth_kind = std::string(e.auth_kind);
    item.risk = "low";
    item.write_operation = false;
    item.approval_required = false;
    out->push_back(std::move(item));
  }
  return out;
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
