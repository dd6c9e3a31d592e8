// Remote embeddings for knowledge indexes. A provider that fails never fails the build: the
// chunks keep the vectors they had and one diagnostic says why.
#include "domain/knowledge/knowledge_embeddings.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/knowledge/knowledge_ranking.h"
#include "runtime/nuvra_runtime/knowledge_text.h"
#include "utils/http_client/http_client.h"
#include "utils/installed_hooks.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

// Upper bound on texts per request. 130 chunks go out as requests of 64, 64 and 2 texts, and a
// failure costs at most the batch it happens in and those after it.
constexpr std::size_t kBatchSize = 64;
constexpr std::chrono::seconds kRequestTimeout{20};

// Guards g_reader, which is process-wide: it is held to swap or copy the reader, not while the
// reader runs.
std::mutex g_reader_mutex;
KnowledgeConfigReader g_reader;

// Looks up a under its first spelling, then b. A JSON null counts as absent, so
// {"model":null,"modelId":"m"} still yields "m". A first member that is present but blank or of
// the wrong type is returned as it is and hides the second spelling.
const bj::value* present(const bj::object& o, std::string_view a, std::string_view b = {}) {
  const bj::value* v = o.if_contains(a);
  if (v && !v->is_null()) return v;
  if (b.empty()) return nullptr;
  v = o.if_contains(b);
  return v && !v->is_null() ? v : nullptr;
}

// The string trimmed, absent when not a string or blank.
std::optional<std::string> clean(const bj::value* v) {
  // Numbers and objects are treated like missing values, so a malformed setting falls through to
  // the caller's next source or default instead of raising an error.
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = trim(std::string_view(v->as_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool is_voyage(std::string_view name) { return name == "voyageai" || name == "voyage"; }

// A provider entry of the application configuration that has a usable key. base_url stays absent
// when the entry gives none, so that the caller's default applies.
struct EmbeddingProfile {
  std::string api_key;
  std::optional<std::string> base_url;
};

// Finds the provider entry under /models/providers. A missing reader, a reader error, an unknown
// id and a blank apiKey all give nullopt, so the caller goes on to its next source. An entry with
// a baseUrl but no key is therefore dropped whole, base URL included.
std::optional<EmbeddingProfile> embedding_provider_credentials(const bj::value& e,
                                                               std::string_view name) {
  Result<bj::value> config = read_knowledge_app_config();
  if (!config) return std::nullopt;
  std::string id(name);
  // aiProviderId picks the entry exactly as written, while the fallback id is the normalized name:
  // provider "my-host" without an aiProviderId is looked up as "my_host".
  if (e.is_object()) {
    if (auto own = clean(e.as_object().if_contains("aiProviderId"))) id = *own;
  }
  bj::error_code ec;
  // The id must be escaped as one JSON Pointer token. For "team/a" the slash would otherwise split
  // the path into two members and the entry would not be found.
  const bj::value* found = config->find_pointer("/models/providers/" + json_pointer_token(id), ec);
  if (!found || !found->is_object()) return std::nullopt;
  auto key = clean(found->as_object().if_contains("apiKey"));
  if (!key) return std::nullopt;
  EmbeddingProfile profile{*key, std::nullopt};
  if (auto base = clean(found->as_object().if_contains("baseUrl"))) {
    profile.base_url = without_trailing_slashes(*base);
  }
  return profile;
}

// Walks the names in priority order. The first variable that is set and valid UTF-8 decides, even
// when blank. Names other than the two Voyage spellings use the OpenAI list.
std::optional<std::string> key_from_environment(bool voyage) {
  static constexpr const char* kOpenAi[] = {"NUVRA_OPENAI_EMBEDDINGS_API_KEY",
                                            "NUVRA_OPENAI_API_KEY", "OPENAI_API_KEY"};
  static constexpr const char* kVoyage[] = {"NUVRA_VOYAGE_API_KEY", "VOYAGE_API_KEY"};
  std::vector<const char*> names;
  if (voyage) {
    names.assign(std::begin(kVoyage), std::end(kVoyage));
  } else {
    names.assign(std::begin(kOpenAi), std::end(kOpenAi));
  }
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // An unset variable or one with invalid UTF-8 is passed over and the next name is tried,
    // unlike a blank one, which ends the search below.
    if (value == nullptr || !is_valid_utf8(value)) continue;
    std::string_view t = trim(std::string_view(value));
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

}  // namespace

void set_knowledge_config_reader(KnowledgeConfigReader reader) {
  // Must be taken before the move below, after which the state of reader is unspecified. An empty
  // reader uninstalls the current one and is not noted as a hook.
  const bool installed = static_cast<bool>(reader);
  std::lock_guard lock(g_reader_mutex);
  g_reader = std::move(reader);
  if (installed) note_hook_installed("knowledge_config_reader");
}

Result<bj::value> read_knowledge_app_config() {
  KnowledgeConfigReader reader;
  {
    std::lock_guard lock(g_reader_mutex);
    // The reader is copied under the lock and called after its release, so a slow reader blocks
    // nobody and one that calls back into these functions does not deadlock.
    reader = g_reader;
  }
  if (!reader) return fail("no configuration document is available here");
  return reader();
}

// Resolves the settings in order: provider name, model, then base URL and key independently of
// each other. For both, the metadata wins over the profile, so a metadata base URL can be combined
// with a profile key. The environment is consulted for a key when neither the metadata nor a
// profile has one.
std::optional<KnowledgeEmbeddingConfig> knowledge_retrieval_config(const bj::value* metadata) {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  const bj::value* e = present(metadata->as_object(), "embedding", "embeddingConfig");
  if (!e) return std::nullopt;
  // Stays in force when the embedding member is not an object or names no provider, so
  // {"embedding":"x"} selects the local embedding.
  std::string provider = "nuvra_local";
  if (e->is_object()) {
    if (auto p = clean(present(e->as_object(), "provider", "providerId"))) provider = *p;
  }
  std::string name;
  for (char c : provider) {
    // Folds ASCII capitals and hyphens so that spellings compare equal: "Nuvra-Local" becomes
    // "nuvra_local". Other bytes pass through unchanged.
    name += c == '-' ? '_' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  KnowledgeEmbeddingConfig config;
  // The local case returns before any base URL or key is read, so an apiKey next to a local
  // provider is ignored.
  if (name == "nuvra_local" || name == "local" || name == "nuvra") {
    config.provider = std::string(kLocalEmbeddingProvider);
    config.model = std::string(kLocalEmbeddingModel);
    return config;
  }
  const bool voyage = is_voyage(name);
  // Stands in for a non-object embedding member and must outlive o, which may be a reference to
  // it.
  const bj::object empty;
  const bj::object& o = e->is_object() ? e->as_object() : empty;
  config.provider = name;
  config.model = clean(present(o, "model", "modelId"))
                     .value_or(voyage ? "voyage-3-lite" : "text-embedding-3-small");
  const auto profile = embedding_provider_credentials(*e, name);
  if (auto base = clean(present(o, "baseUrl", "base_url"))) {
    config.base_url = without_trailing_slashes(*base);
  } else if (profile && profile->base_url) {
    config.base_url = *profile->base_url;
  } else {
    config.base_url = voyage ? "https://api.voyageai.com/v1" : "https://api.openai.com/v1";
  }
  if (auto key = clean(present(o, "apiKey", "api_key"))) {
    config.api_key = *key;
  } else if (profile) {
    config.api_key = profile->api_key;
  } else {
    config.api_key = key_from_environment(voyage);
  }
  return config;
}

std::optional<bj::value> redact_embedding_secret(const bj::value* metadata) {
  if (!metadata) return std::nullopt;
  // Works on a copy, so the caller's metadata keeps its key and can still be used for the
  // embedding calls.
  bj::value copy = *metadata;
  if (!copy.is_object()) return copy;
  // Both member names are handled because knowledge_retrieval_config reads either one. Members
  // that are not objects are left as they are and get no secretStored flag.
  for (std::string_view member : {"embedding", "embeddingConfig"}) {
    bj::value* e = copy.as_object().if_contains(member);
    if (!e || !e->is_object()) continue;
    e->as_object().erase("apiKey");
    e->as_object().erase("api_key");
    e->as_object()["secretStored"] = false;
  }
  return copy;
}

Result<EmbeddingClient> make_embedding_client() {
  auto pool = http::HttpConnectionPool::create({});
  if (!pool) return fail("{}", pool.error());
  return EmbeddingClient{std::move(*pool)};
}

// Turns data[] into vectors in input order. Elements that yield no vector are dropped, so the
// result can be shorter than the request; the caller has to compare the sizes before pairing
// vectors with texts.
Result<EmbeddingVectors> parse_embedding_response(const bj::value& body) {
  const bj::value* data = body.is_object() ? body.as_object().if_contains("data") : nullptr;
  if (!data || !data->is_array()) return fail("embedding response missing data[]");
  std::vector<std::pair<std::uint64_t, std::vector<float>>> kept;
  for (const bj::value& element : data->as_array()) {
    std::optional<runtime::nuvra_runtime::EmbeddingVector> item =
        runtime::nuvra_runtime::embedding_item_vector(element);
    if (!item) continue;
    // Elements without an index sort after every indexed one, in their response order.
    kept.emplace_back(item->index.value_or(std::numeric_limits<std::uint64_t>::max()),
                      std::move(item->vector));
  }
  if (kept.empty()) return fail("embedding response contained no usable vectors");
  // The sort is stable and compares positions alone, so elements with the same index, or with
  // none, keep their response order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  EmbeddingVectors out;
  for (auto& [position, vector] : kept) out.push_back(std::move(vector));
  return out;
}

// Sends one POST and maps the outcome to an error in this order: transport failure, unparsable
// body, status outside 200 to 299, unusable data. The key is a parameter of its own;
// config.api_key is not read here.
Result<EmbeddingVectors> request_embeddings(const EmbeddingClient& client,
                                            const KnowledgeEmbeddingConfig& config,
                                            std::string_view key,
                                            const std::vector<std::string>& texts) {
  bj::array input;
  for (const std::string& t : texts) input.emplace_back(t);
  http::HttpRequest request;
  request.method = "POST";
  // Trimmed again because a config can also be filled in by hand, without going through
  // knowledge_retrieval_config.
  request.url = without_trailing_slashes(config.base_url) + "/embeddings";
  request.headers = {{"Authorization", fmt::format("Bearer {}", key)},
                     {"Content-Type", "application/json"}};
  request.body = json::write(bj::value(bj::object{{"model", config.model}, {"input", input}}));
  request.timeout = kRequestTimeout;
  request.pool = client.pool;
  http::HttpReply reply = http::fetch(request);
  if (reply.failure) return fail("embedding request failed: {}", reply.failure->message);
  // Parsing comes before the status check, so a 500 with the plain text "boom" is reported as a
  // JSON parse failure and a 500 with a JSON body as HTTP 500.
  Result<bj::value> body = json::parse(reply.body);
  if (!body) return fail("embedding response JSON parse failed: {}", body.error());
  if (reply.status < 200 || reply.status > 299) {
    return fail("embedding provider returned HTTP {}", reply.status);
  }
  return parse_embedding_response(*body);
}

std::optional<std::string> embed_knowledge_chunks(
    const std::optional<KnowledgeEmbeddingConfig>& config,
    std::vector<KnowledgeChunkWriteRecord>& chunks) {
  // Nothing was asked of a remote provider, so there is no diagnostic at all, not even a success
  // message.
  if (!config || config->provider == kLocalEmbeddingProvider) return std::nullopt;
  std::size_t count = 0;
  std::optional<std::string> reason;
  if (!chunks.empty()) {
    // Checked before a client is created, so a missing key costs no network work.
    if (!config->api_key || is_blank(*config->api_key)) {
      reason = "missing embedding API key";
    } else if (auto client = make_embedding_client(); !client) {
      reason = fmt::format("创建 embedding HTTP client 失败: {}", client.error());
    } else {
      for (std::size_t start = 0; start < chunks.size() && !reason; start += kBatchSize) {
        const std::size_t end = std::min(start + kBatchSize, chunks.size());
        std::vector<std::string> texts;
        for (std::size_t i = start; i < end; ++i) texts.push_back(chunks[i].text);
        auto vectors = request_embeddings(*client, *config, *config->api_key, texts);
        if (!vectors) {
          reason = vectors.error().text();
          break;
        }
        // Guards the indexing below and the pairing itself: if one of three vectors was dropped,
        // the later ones have moved up and would land on the wrong chunks. It runs before the
        // first write, so the batch stays whole.
        if (vectors->size() != texts.size()) {
          reason = fmt::format("embedding response count mismatch: expected {}, got {}",
                               texts.size(), vectors->size());
          break;
        }
        for (std::size_t i = start; i < end; ++i) {
          KnowledgeChunkWriteRecord& chunk = chunks[i];
          bj::array vector;
          for (float f : (*vectors)[i - start]) vector.emplace_back(static_cast<double>(f));
          // Vector, provider and model are replaced together, so that a chunk's labels name the
          // source of its vector.
          chunk.embedding_vector = std::move(vector);
          chunk.embedding_provider = config->provider;
          chunk.embedding_model = config->model;
          if (chunk.provenance.is_object()) {
            chunk.provenance.as_object()["embeddingProvider"] = config->provider;
            chunk.provenance.as_object()["embeddingModel"] = config->model;
          }
          ++count;
        }
      }
    }
  }
  if (reason) {
    return fmt::format(
        "Embedding provider {} was unavailable ({}); Nuvra kept the local fallback vectors.",
        config->provider, *reason);
  }
  // Also reached with an empty chunk list, which skips the key check and the client and reports 0
  // chunks.
  return fmt::format("Embedding provider {} generated vectors for {} chunk(s) with model {}.",
                     config->provider, count, config->model);
}

}  // namespace nuvra::domain::knowledge
