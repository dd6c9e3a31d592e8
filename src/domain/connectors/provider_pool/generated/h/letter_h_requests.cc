// The runnable letter-h actions: HubSpot's two contact reads. Neither sends a header of its own.
#include <array>

#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/generated/h/letter_h.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// One-element arrays because generated_request takes exactly that and stores a view of the whole
// array as the proxy list; they must therefore outlive every specification.
constexpr Sv kGet[] = {"GET"};
constexpr Sv kPost[] = {"POST"};
constexpr Sv kQuery[] = {"query"};
constexpr Sv kResourceId[] = {"resourceId"};
// The name in braces is the same as the required input field in kResourceId; rename both together.
constexpr Sv kReadPath[] = {"/crm/v3/objects/contacts/{resourceId}"};
constexpr Sv kSearchPath[] = {"/crm/v3/objects/contacts/search"};
// Asks for at most 10 records. The {query} placeholder matches the required field in kQuery.
constexpr Sv kSearchBody = R"({"query":"{query}","limit":10})";
constexpr Sv kHubspotApi = "https://api.hubapi.com";
constexpr std::optional<Sv> kNone = std::nullopt;

using Row = ProviderPoolRow;

// Sorted by provider id, then by short action (byte order).
const std::array<Row, 2>& rows() {
  // Built on the first call and kept for the rest of the run; the language makes that first
  // initialization thread-safe.
  static const std::array<Row, 2> table = {{
      {"hubspot", "crm.record.read",
       with_request(generated_request("hubspot.crm.record.read", kHubspotApi, kReadPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kResourceId;
                      // No list pointer, since this path addresses one record by its id.
                      request_items(s, kNone, "properties.email", "properties.company", kNone);
                    })},
      {"hubspot", "crm.record.search",
       with_request(generated_request("hubspot.crm.record.search", kHubspotApi, kSearchPath, kPost),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kQuery;
                      s.body_template = kSearchBody;
                      // Records are read from "results", and the title and summary paths are the
                      // same as for a single read.
                      request_items(s, "results", "properties.email", "properties.company", kNone);
                    })},
  }};
  return table;
}

const Row* find(Sv provider, Sv action) {
  // "hubspot" has 7 bytes, so "heyy" (4) and "hunter" (6) leave here without a table search. A
  // runnable provider with an id of another length needs this test changed. Other ids of 7 bytes
  // still go through the full lookup.
  if (provider.size() != 7) return nullptr;
  return find_provider_pool_row(rows(), provider, action);
}

}  // namespace

// Uses the same find as the two functions below, so all three agree on which pairs exist.
bool provider_pool_supports_h(Sv provider_id, Sv action) {
  return find(provider_id, action) != nullptr;
}

std::optional<Sv> provider_pool_action_id_h(Sv provider_id, Sv action) {
  return provider_pool_row_action_id(find(provider_id, action));
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_h(Sv provider_id, Sv action) {
  return provider_pool_row_spec(find(provider_id, action));
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
