// The runnable letter-e actions: one constant request specification per (provider, short
// action) pair, on the shared values of every generated action.
#include <array>

#include "domain/connectors/provider_pool/generated/e/letter_e.h"
#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kGet[] = {"GET"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
constexpr NameValue kEasyPostQuery[] = {{"page_size", "20"}};
// The index table as JSON, with these columns, in index-name order.
constexpr NameValue kIndexQuery[] = {
    {"format", "json"}, {"h", "health,status,index,docs.count,store.size"}, {"s", "index"}};

constexpr Sv kEasyPostPath[] = {"/v2/trackers"};
constexpr Sv kClusterHealthPath[] = {"/_cluster/health"};
constexpr Sv kIndicesPath[] = {"/_cat/indices"};
constexpr Sv kVoicesPath[] = {"/v1/voices"};

constexpr std::optional<Sv> kNone = std::nullopt;

// Both Elasticsearch reads: only the deployment the user configured, with its API key.
constexpr void elasticsearch(ProviderRequestSpec& s) {
  token_request(s, "Authorization", "ApiKey ");
  s.static_headers = kAcceptJson;
}

using Row = ProviderPoolRow;

// Sorted by provider id, then by short action (byte order).
const std::array<Row, 4>& rows() {
  static const std::array<Row, 4> table = {{
      {"easypost", "tracker.list",
       with_request(generated_request("easypost.tracker.list", "https://api.easypost.com",
                                      kEasyPostPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.default_query = kEasyPostQuery;
                      s.static_headers = kAcceptJson;
                      // Basic of the API key with an empty password ("key:").
                      s.header_scheme = "basic";
                      s.header_prefix = "Basic ";
                      s.basic_username_field = "apiKey";
                      s.basic_password_value = "";
                      request_items(s, "trackers", "tracking_code", "status", kNone);
                    })},
      {"elasticsearch", "cluster.health.read",
       with_request(
           generated_request("elasticsearch.cluster.health.read", kNone, kClusterHealthPath, kGet),
           [](ProviderRequestSpec& s) {
             elasticsearch(s);
             s.response_byte_limit = 32768;
             request_items(s, kNone, "cluster_name", "status", kNone);
           })},
      {"elasticsearch", "index.list",
       with_request(generated_request("elasticsearch.index.list", kNone, kIndicesPath, kGet),
                    [](ProviderRequestSpec& s) {
                      elasticsearch(s);
                      s.default_query = kIndexQuery;
                      request_items(s, "$", "index", "health", kNone);
                    })},
      {"elevenlabs", "voice.list",
       with_request(generated_request("elevenlabs.voice.list", "https://api.elevenlabs.io",
                                      kVoicesPath, kGet),
                    [](ProviderRequestSpec& s) {
                      token_request(s, "xi-api-key", "");
                      s.static_headers = kAcceptJson;
                      request_items(s, "voices", "name", "description", "voice_id");
                    })},
  }};
  return table;
}

// Runnable ids are 8 to 13 bytes; outside that nothing can match.
const Row* find(Sv provider, Sv action) {
  if (provider.size() < 8 || provider.size() > 13) return nullptr;
  return find_provider_pool_row(rows(), provider, action);
}

}  // namespace

bool provider_pool_supports_e(Sv provider_id, Sv action) {
  return find(provider_id, action) != nullptr;
}

std::optional<Sv> provider_pool_action_id_e(Sv provider_id, Sv action) {
  return provider_pool_row_action_id(find(provider_id, action));
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_e(Sv provider_id, Sv action) {
  return provider_pool_row_spec(find(provider_id, action));
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
