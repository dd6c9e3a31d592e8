// The runnable letter-i actions: Intercom's contact search and conversation list, both on the
// workspace region's API origin that the connection names.
#include <array>

#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/generated/i/letter_i.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kGet[] = {"GET"};
constexpr Sv kPost[] = {"POST"};
constexpr Sv kQuery[] = {"query"};
constexpr NameValue kSearchHeaders[] = {{"Content-Type", "application/json"},
                                        {"Intercom-Version", "2.15"}};
constexpr NameValue kListHeaders[] = {{"Intercom-Version", "2.15"}};
constexpr Sv kSearchPath[] = {"/contacts/search"};
constexpr Sv kListPath[] = {"/conversations"};
constexpr Sv kSearchBody =
    R"({"query":{"field":"name","operator":"~","value":"{query}"},"pagination":{"per_page":20}})";
constexpr std::optional<Sv> kNone = std::nullopt;

using Row = ProviderPoolRow;

// Sorted by provider id, then by short action (byte order).
const std::array<Row, 2>& rows() {
  static const std::array<Row, 2> table = {{
      {"intercom", "contact.search",
       with_request(generated_request("intercom.contact.search", kNone, kSearchPath, kPost),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kQuery;
                      s.body_template = kSearchBody;
                      s.static_headers = kSearchHeaders;
                      request_items(s, "data", "name", "role", "id");
                    })},
      {"intercom", "conversation.list",
       with_request(generated_request("intercom.conversation.list", kNone, kListPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.static_headers = kListHeaders;
                      request_items(s, "conversations", "title", "state", "id");
                    })},
  }};
  return table;
}

const Row* find(Sv provider, Sv action) {
  if (provider.size() != 8) return nullptr;
  return find_provider_pool_row(rows(), provider, action);
}

}  // namespace

bool provider_pool_supports_i(Sv provider_id, Sv action) {
  return find(provider_id, action) != nullptr;
}

std::optional<Sv> provider_pool_action_id_i(Sv provider_id, Sv action) {
  return provider_pool_row_action_id(find(provider_id, action));
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_i(Sv provider_id, Sv action) {
  return provider_pool_row_spec(find(provider_id, action));
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
