// Embedding configuration of a knowledge base (provider, model, base URL, key from the
// metadata, the provider profile or the environment) and the remote embedding calls: one
// request, its answer, and the batch embedding of an index's chunks that never fails a build.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/knowledge/knowledge_records.h"
#include "utils/error.h"
#include "utils/json_helpers.h"

namespace nuvra::utils::http_client {
class HttpConnectionPool;
}

namespace nuvra::domain::knowledge {

struct KnowledgeEmbeddingConfig {
  std::string provider;
  std::string model;
  std::string base_url;  // no trailing "/"; empty for the local embedding
  std::optional<std::string> api_key;
};

// The application configuration document the provider profiles are read from; the commands
// install the real reader, without one no profile is found.
using KnowledgeConfigReader = std::function<Result<boost::json::value>()>;
void set_knowledge_config_reader(KnowledgeConfigReader reader);
Result<boost::json::value> read_knowledge_app_config();
using nuvra::json_pointer_token;

// Absent when the metadata names no embedding; never fails.
std::optional<KnowledgeEmbeddingConfig> knowledge_retrieval_config(
    const boost::json::value* metadata);
// The copy of the metadata that may be stored: keys removed from the embedding members.
std::optional<boost::json::value> redact_embedding_secret(const boost::json::value* metadata);

// The client of one refresh or one query: a 20-second limit per request.
struct EmbeddingClient {
  std::shared_ptr<utils::http_client::HttpConnectionPool> pool;
};
Result<EmbeddingClient> make_embedding_client();

using EmbeddingVectors = std::vector<std::vector<float>>;
Result<EmbeddingVectors> request_embeddings(const EmbeddingClient& client,
                                            const KnowledgeEmbeddingConfig& config,
                                            std::string_view key,
                                            const std::vector<std::string>& texts);
Result<EmbeddingVectors> parse_embedding_response(const boost::json::value& body);

// Replaces the chunks' vectors with the provider's, batch by batch; at most one diagnostic.
std::optional<std::string> embed_knowledge_chunks(
    const std::optional<KnowledgeEmbeddingConfig>& config,
    std::vector<KnowledgeChunkWriteRecord>& chunks);

}  // namespace nuvra::domain::knowledge
