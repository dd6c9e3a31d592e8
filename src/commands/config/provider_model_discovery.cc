// Model discovery.
#include "commands/config/provider_model_discovery.h"

#include <algorithm>
#include <chrono>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "commands/config/app_config.h"
#include "commands/config/config_json.h"
#include "commands/config/provider_policy.h"
#include "invoke/handler_frame.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::config {
namespace {

namespace hc = utils::http_client;

// 2,097,152 bytes for the whole response, which is held in memory until it is parsed.
constexpr std::size_t kModelListLimit = 2 * 1024 * 1024;
// Measured in bytes after trimming; a longer id is left out of the list without failing it.
constexpr std::size_t kModelIdLimit = 512;

// Returns a view into the caller's text, which must outlive it. "/" and "///" both become empty.
std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// Saved and typed base URLs name one endpoint when they agree after trimming and without
// trailing slashes; two absent ones agree, one absent one does not.
bool same_endpoint(std::optional<std::string_view> saved, std::string_view typed) {
  if (!saved) return false;
  return without_trailing_slashes(trim(*saved)) == without_trailing_slashes(trim(typed));
}

// A header value libcurl would send unchanged: no control bytes but tab.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below 0x20
    // and be refused as control bytes.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

}  // namespace

ModelDiscoveryKind model_discovery_kind(std::string_view provider_name, std::string_view api_type) {
  if (provider_name == "elevenlabs") return ModelDiscoveryKind::kElevenLabs;
  if (provider_name == "ollama" || api_type == "ollama") return ModelDiscoveryKind::kOllama;
  return ModelDiscoveryKind::kOpenAiCompatible;
}

Result<std::string> normalize_model_service_url(std::string_view base_url,
                                                ModelDiscoveryKind kind) {
  constexpr std::string_view kInvalid = "Invalid model service URL";
  // An absolute URI is required, so "example.com/v1" without a scheme fails here.
  auto parsed = boost::urls::parse_uri(trim(base_url));
  if (!parsed) return fail(std::string(kInvalid));
  boost::urls::url url(*parsed);
  const std::string scheme = ascii_lowercase(url.scheme());
  if ((scheme != "http" && scheme != "https") || url.host().empty() || url.has_userinfo() ||
      url.has_query() || url.has_fragment()) {
    return fail(std::string(kInvalid));
  }
  // A copy, since set_encoded_path rewrites the buffer this view points into. The path stays
  // percent-encoded, so existing escapes are not encoded again.
  const std::string path(without_trailing_slashes(url.encoded_path()));
  if (kind == ModelDiscoveryKind::kOllama) {
    url.set_encoded_path("/api/tags");
  } else {
    url.set_encoded_path(path.empty() ? std::string("/v1/models") : path + "/models");
  }
  return std::string(url.buffer());
}

Result<std::vector<std::string>> read_model_list_ids(const boost::json::value& body,
                                                     ModelDiscoveryKind kind) {
  // These starting values are the ElevenLabs form, where the body itself is the array; the other
  // two kinds wrap the array in an object.
  const boost::json::value* list = &body;
  std::string_view field = "model_id";
  if (kind == ModelDiscoveryKind::kOpenAiCompatible) {
    list = member(body, "data");
    field = "id";
  } else if (kind == ModelDiscoveryKind::kOllama) {
    list = member(body, "models");
    field = "name";
  }
  // A missing or non-array list is an error, but an empty array is a valid answer with no ids.
  // Unusable items inside the array are skipped one by one.
  if (list == nullptr || !list->is_array()) return fail("Invalid model list response");
  std::vector<std::string> ids;
  for (const boost::json::value& item : list->as_array()) {
    if (!item.is_object()) continue;
    const std::optional<std::string_view> text = text_member(item, field);
    if (!text) continue;
    const std::string_view id = trim(*text);
    if (!id.empty() && id.size() <= kModelIdLimit) ids.emplace_back(id);
  }
  // std::unique removes only neighbouring duplicates, so the sort must come first: "b", "a", "b"
  // becomes "a", "b".
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool lookup_local_endpoint(std::string_view provider_id, std::string_view base_url) {
  const ProviderPolicyEntry* entry = provider_policy_entry(provider_id);
  return entry != nullptr && entry->kind == ProviderPolicyKind::kLocal &&
         classify_provider_endpoint_url(provider_id, base_url);
}

Result<std::optional<std::string>> prepare_provider_model_discovery(
    std::string_view provider_id, std::string_view base_url,
    const std::optional<std::string>& typed_key, std::optional<bool> clear_key) {
  Result<boost::json::value> loaded = load_app_config(false);
  // A configuration that fails to load counts as an empty one: the policy still decides and no
  // saved key is found. The saved URL and key below are views into this document, so it must stay
  // alive and unchanged.
  const boost::json::value document = loaded ? std::move(*loaded) : boost::json::object();
  const std::optional<std::string_view> saved_url =
      provider_base_url_from_config(document, provider_id);
  // Comes before each return that hands out a key, so a refused endpoint ends the call without
  // one.
  NUVRA_TRY(ensure_provider_endpoint_allowed(document, provider_id, base_url));
  // A typed key wins even when clear_key is true, and is returned untrimmed.
  if (typed_key && !trim(*typed_key).empty()) return typed_key;
  if (clear_key.value_or(false)) return std::optional<std::string>();
  const std::optional<std::string_view> saved_key =
      text_value(find_path(document, {"models", "providers", provider_id, "apiKey"}));
  // The saved key goes only to the endpoint it was saved with; editing the base URL to another
  // address means typing the key again.
  if (saved_key && !trim(*saved_key).empty() && same_endpoint(saved_url, base_url)) {
    return std::optional<std::string>(std::string(*saved_key));
  }
  // No key is not an error here: the request goes out without "Authorization", while for
  // ElevenLabs the header step then fails.
  return std::optional<std::string>();
}

Result<std::vector<std::pair<std::string, std::string>>> elevenlabs_model_headers(
    const std::optional<std::string>& key) {
  std::vector<std::pair<std::string, std::string>> headers{{"Accept", "application/json"}};
  const std::string_view trimmed = key ? trim(*key) : std::string_view();
  if (trimmed.empty()) return fail("ElevenLabs provider 缺少 API Key");
  if (!valid_header_value(trimmed)) {
    return fail("无效的 ElevenLabs API Key: failed to parse header value");
  }
  headers.emplace_back("xi-api-key", std::string(trimmed));
  return headers;
}

Result<std::vector<std::string>> fetch_provider_models(const FetchProviderModelsInput& input) {
  // Checked before the provider name is considered, so "elevenlabs" must also come with one of
  // these three types.
  if (input.api_type != "ollama" && input.api_type != "openai-responses" &&
      input.api_type != "openai-completions") {
    return fail("Model discovery requires an OpenAI-compatible service");
  }
  const ModelDiscoveryKind kind = model_discovery_kind(input.provider_name, input.api_type);
  // A malformed URL is answered here, before the configuration is loaded for the key.
  NUVRA_TRY_LET(std::string url, normalize_model_service_url(input.base_url, kind));
  const bool local = lookup_local_endpoint(input.provider_name, input.base_url);
  NUVRA_TRY_LET(std::optional<std::string> key,
                   prepare_provider_model_discovery(input.provider_name, input.base_url,
                                                    input.api_key, input.clear_api_key));

  hc::HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(20);
  // A service on this computer is never reached through a proxy.
  if (local) request.no_proxy = "*";
  if (kind == ModelDiscoveryKind::kElevenLabs) {
    NUVRA_TRY_ASSIGN(request.headers, elevenlabs_model_headers(key));
  } else if (key) {
    request.headers.emplace_back("Authorization", "Bearer " + *key);
  }

  hc::HttpExchange exchange(std::move(request));
  if (!exchange.start()) return fail("Model discovery request failed");
  const long status = exchange.status();
  // Such an answer is read to the end before failing, since its body can tell a key without the
  // listing permission from other refusals.
  const bool refusal =
      kind == ModelDiscoveryKind::kElevenLabs && (status == 401 || status == 403);
  const auto status_error = [status] {
    return fail("Model discovery returned HTTP {}", status);
  };
  if (!refusal && (status < 200 || status > 299)) return status_error();

  std::string body;
  // An error ends the call, an empty optional marks the end of the body. The size is tested before
  // appending, so body never exceeds the limit; exactly 2 MiB still passes.
  for (;;) {
    hc::HttpResult<std::optional<std::string>> piece = exchange.read_some();
    if (!piece) return fail("Could not read model list");
    if (!*piece) break;
    if (body.size() + (*piece)->size() > kModelListLimit) {
      return fail("Model list exceeds size limit");
    }
    body += **piece;
  }
  // Not checked yet: a refusal whose body is not JSON must still report its HTTP status, not a
  // JSON error.
  Result<boost::json::value> parsed = json::parse(body);
  if (refusal) {
    if (parsed) {
      const std::optional<std::string_view> detail_status =
          text_value(find_path(*parsed, {"detail", "status"}));
      const std::optional<std::string_view> message =
          text_value(find_path(*parsed, {"detail", "message"}));
      // Both parts are needed: {"detail":{"status":"missing_permissions","message":"...
      // models_read ..."}} gives the fixed code below, while another missing permission gives the
      // plain HTTP status. An absent status compares unequal to the text.
      if (detail_status == "missing_permissions" && message &&
          message->find("models_read") != std::string_view::npos) {
        return fail("elevenlabs_models_read_required");
      }
    }
    return status_error();
  }
  if (!parsed) return fail("Invalid model list JSON");
  return read_model_list_ids(*parsed, kind);
}

Status register_provider_model_discovery_command(invoke::CommandTable& table) {
  // Only the endpoint check reads from disk; the label is the one a failed worker names. The
  // handler answers a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  // The argument descriptions at the end match the handler's parameters by position. Two
  // neighbouring strings swapped on one side would still compile and exchange provider name and
  // base URL.
  return invoke::add_blocking_command(
      bare, "fetch_provider_models", "provider_models_prepare",
      [](std::string provider_name, std::string base_url, std::optional<std::string> api_key,
         std::string api_type, std::optional<bool> clear_api_key) {
        return fetch_provider_models(FetchProviderModelsInput{
            std::move(provider_name), std::move(base_url), std::move(api_key),
            std::move(api_type), clear_api_key});
      },
      invoke::json_arg<std::string>("providerName"), invoke::json_arg<std::string>("baseUrl"),
      invoke::json_arg<std::optional<std::string>>("apiKey"),
      invoke::json_arg<std::string>("apiType"),
      invoke::json_arg<std::optional<bool>>("clearApiKey"));
}

}  // namespace nuvra::commands::config
