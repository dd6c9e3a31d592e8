// The text model's answer over citations: the route from the configuration, the prompt, the
// chat-completions or responses request and the reading of its answer.
#include "domain/knowledge/knowledge_answer_synthesis.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/knowledge/knowledge_embeddings.h"
#include "domain/shared_helpers/prompt_lines.h"
#include "domain/shared_helpers/text_model_endpoints.h"
#include "utils/http_client/http_client.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

// This is the timeout of the single request a synthesis sends. Nothing is retried, so no second
// attempt gets a fresh allowance.
constexpr std::chrono::seconds kAnswerTimeout{30};

using ModelPairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the first occurrence of a pair and drops later ones, so the list's order stays the order
// of preference. The comparison is exact and case-sensitive; callers trim the names before they
// get here.
void push_unique(ModelPairs& list, std::string provider, std::string model) {
  for (const auto& [p, m] : list) {
    if (p == provider && m == model) return;
  }
  list.emplace_back(std::move(provider), std::move(model));
}

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Leaves result.answer alone, which is how the extractive answer survives. The same reason goes to
// the diagnostics with a prefix and to the provenance without one. Returning void lets the caller
// write "return fall_back(...)" and leave in one step.
void fall_back(KnowledgeTestQueryResult& result, const std::string& reason) {
  result.diagnostics.push_back(fmt::format("answer_provider_fallback: {}", reason));
  // Provider and model are written as null rather than left out, because the merge replaces by key
  // and so clears any earlier value.
  merge_into_provenance(result, bj::object{{"answerMode", "extractive_fallback"},
                                           {"answerProvider", nullptr},
                                           {"answerModel", nullptr},
                                           {"citationCount", result.citations.size()},
                                           {"fallbackReason", reason}});
}

}  // namespace

// The shared resolver decides whether the pair has a usable endpoint; when it finds none, the
// caller gets nullopt and no reason.
std::optional<AnswerRoute> resolve_answer_route(const bj::value& config,
                                                std::string_view provider_id,
                                                std::string_view model_id) {
  auto endpoint = shared_helpers::resolve_gateway_text_model(
      config, {std::string(provider_id), std::string(model_id)});
  if (!endpoint) return std::nullopt;
  // The initialisers are positional and all the fields are strings, so reordering AnswerRoute
  // without reordering this line would still compile and mix up the values.
  return AnswerRoute{std::move(endpoint->provider_id), std::move(endpoint->model_id),
                     std::move(endpoint->base_url), std::move(endpoint->api_kind),
                     std::move(endpoint->api_key)};
}

// Splits at the first slash only, so a model id may itself contain slashes: "a/b/c" gives provider
// "a" and model "b/c". Both halves are trimmed, so " b / m1 " gives "b" and "m1". Text without a
// slash, or with a blank half, is skipped silently.
void push_provider_model_ref(std::string_view text, ModelPairs& list) {
  text = trim(text);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return;
  const std::string_view provider = trim(text.substr(0, slash));
  const std::string_view model = trim(text.substr(slash + 1));
  if (provider.empty() || model.empty()) return;
  push_unique(list, std::string(provider), std::string(model));
}

// Builds the list in order of preference: the primary reference, the fallbacks in their written
// order, then the models listed under each provider. Pairs are resolved only at the end, so the
// result holds usable routes and may be empty.
std::vector<AnswerRoute> answer_model_candidates(const bj::value& config) {
  ModelPairs list;
  if (const bj::value* primary = json_at_pointer(config, "/agents/defaults/model/primary");
      primary && primary->is_string()) {
    push_provider_model_ref(std::string_view(primary->as_string()), list);
  }
  if (const bj::value* fallbacks = json_at_pointer(config, "/agents/defaults/model/fallbacks");
      fallbacks && fallbacks->is_array()) {
    for (const bj::value& f : fallbacks->as_array()) {
      // Entries that are not strings are passed over and do not spoil the rest of the list.
      if (f.is_string()) push_provider_model_ref(std::string_view(f.as_string()), list);
    }
  }
  ModelPairs configured;
  if (const bj::value* providers = json_at_pointer(config, "/models/providers");
      providers && providers->is_object()) {
    std::vector<std::string_view> keys;
    // These are views into the configuration's own keys, valid only while config is alive and
    // unchanged.
    for (const auto& kv : providers->as_object()) keys.push_back(kv.key());
    // Sorting by bytes makes the order of candidates independent of how the providers are ordered
    // in the configuration.
    std::sort(keys.begin(), keys.end());
    for (std::string_view key : keys) {
      const bj::value& value = providers->as_object().at(key);
      std::vector<std::string> models;
      if (const bj::value* arr =
              value.is_object() ? value.as_object().if_contains("models") : nullptr;
          arr && arr->is_array()) {
        for (const bj::value& m : arr->as_array()) {
          if (auto id = json_object_trimmed_string(m, "id")) models.push_back(*id);
        }
      }
      // A model named directly on the provider comes after its array. With models m1 and m2 and
      // "model":"m3" the order is m1, m2, m3; a name already in the array is not added again.
      for (std::string_view member : {"modelId", "model"}) {
        auto own = json_object_trimmed_string(value, member);
        if (own && std::find(models.begin(), models.end(), *own) == models.end()) {
          models.push_back(*own);
        }
      }
      for (std::string& m : models) push_unique(configured, std::string(key), std::move(m));
    }
  }
  // Appended last, so a pair already named as primary or fallback keeps its earlier place and its
  // repeat here is dropped.
  for (auto& [p, m] : configured) push_unique(list, std::move(p), std::move(m));
  std::vector<AnswerRoute> routes;
  for (const auto& [p, m] : list) {
    // A pair that does not resolve is left out without a diagnostic, so the first fallback that
    // resolves takes the lead when the primary does not.
    if (auto route = resolve_answer_route(config, p, m)) routes.push_back(std::move(*route));
  }
  return routes;
}

// Collects the instructions, the question and one block per citation as lines, then joins them.
// The query goes in unchanged. Without citations the prompt ends at the "Citations:" line.
std::string build_answer_prompt(std::string_view query,
                                const std::vector<KnowledgeCitation>& citations) {
  std::vector<std::string> lines = {
      "You are Nuvra Knowledge Answer. Answer the user question using only the cited snippets.",
      "If the snippets are insufficient, say that the knowledge base does not contain enough "
      "evidence.",
      "Keep the answer concise and mention citation numbers like [1] when useful.",
      "",
      "Question:",
      std::string(query),
      "",
      "Citations:"};
  for (std::size_t i = 0; i < citations.size(); ++i) {
    const KnowledgeCitation& c = citations[i];
    // An empty line separates two blocks; there is none before the first or after the last.
    if (i > 0) lines.emplace_back();
    // Numbering starts at 1 so that the model's "[1]" means the first entry of result.citations.
    // An absent score is shown as 0.0. Designated initialisers must follow the declaration order
    // of the block's fields.
    lines.push_back(
        shared_helpers::knowledge_citation_block(i + 1, {.title = c.title,
                                                         .snippet = c.snippet,
                                                         .score = c.score.value_or(0.0),
                                                         .chunk_index = c.chunk_index,
                                                         .document_ref = c.source_id,
                                                         .primary_source = c.uri,
                                                         .secondary_source = c.resource_id}));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The newline goes before each line but the first, so the prompt has no trailing newline.
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string join_provider_endpoint(std::string_view base, std::string_view path) {
  std::string b = without_trailing_slashes(base);
  if (b.ends_with(path)) return b;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return b + "/" + std::string(path);
}

// Searches depth first and returns the first text found, trimmed. Arrays are tried in element
// order, objects by their named text members first and then by every member. A bare string yields
// nothing, so values such as "type":"output_text" are not mistaken for the answer.
std::optional<std::string> extract_response_text(const bj::value& value) {
  if (value.is_array()) {
    for (const bj::value& v : value.as_array()) {
      if (auto text = extract_response_text(v)) return text;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  // Text held directly by an object wins over text nested below it. A "content" that is an array
  // is not a string, so it falls through to the recursive pass below.
  for (std::string_view key : {"output_text", "text", "content"}) {
    if (auto text = json_object_trimmed_string(value, key)) return text;
  }
  std::vector<std::string_view> keys;
  for (const auto& kv : value.as_object()) keys.push_back(kv.key());
  // Sorted keys make the choice repeatable: with text under both "z" and "a", the one under "a" is
  // returned.
  std::sort(keys.begin(), keys.end());
  for (std::string_view key : keys) {
    if (auto text = extract_response_text(value.as_object().at(key))) return text;
  }
  return std::nullopt;
}

// Existing keys are overwritten and other keys stay. Provenance that is not an object is replaced
// by an empty one first, which discards its former value.
void merge_into_provenance(KnowledgeTestQueryResult& result, const bj::object& members) {
  if (!result.provenance_json.is_object()) result.provenance_json = bj::object();
  for (const auto& kv : members) result.provenance_json.as_object()[kv.key()] = kv.value();
}

// Runs as a straight line of steps, each leaving through fall_back when it fails. The answer is
// assigned only after the last check, so no early exit can leave a partial one.
void synthesize_knowledge_answer(KnowledgeTestQueryResult& result) {
  // Done before anything can fail, so the warnings come ahead of a fallback reason and appear in
  // both outcomes. The flagged citations still go into the prompt.
  for (std::string& w : collect_injection_warnings(result.citations)) {
    result.diagnostics.push_back(std::move(w));
  }
  Result<bj::value> config = read_knowledge_app_config();
  if (!config)
    return fall_back(result, fmt::format("AI provider config unavailable: {}", config.error()));
  const std::vector<AnswerRoute> routes = answer_model_candidates(*config);
  if (routes.empty()) return fall_back(result, "no text AI Provider route is configured");
  // Only the first route is used; a failed request does not move on to the next candidate.
  const AnswerRoute& route = routes.front();
  const std::string prompt = build_answer_prompt(result.query, result.citations);
  auto pool = http::HttpConnectionPool::create({});
  if (!pool) {
    return fall_back(result,
                     fmt::format("create answer synthesis HTTP client failed: {}", pool.error()));
  }
  // Compared exactly; any other value, in whatever spelling, takes the chat completions branch.
  const bool responses = route.api == "openai-responses";
  http::HttpRequest request;
  request.method = "POST";
  request.timeout = kAnswerTimeout;
  request.pool = *pool;
  request.headers = {{"Authorization", fmt::format("Bearer {}", route.api_key)},
                     {"Content-Type", "application/json"}};
  if (responses) {
    request.url = join_provider_endpoint(route.base_url, "responses");
    // This shape gets the whole prompt as one input string, with its instructions at the top and
    // no separate system message. The output limit is the same 700 as below but has a different
    // member name here.
    request.body = json::write(bj::object{{"model", route.model},
                                          {"store", false},
                                          {"input", prompt},
                                          {"temperature", 0.2},
                                          {"max_output_tokens", 700}});
  } else {
    request.url = join_provider_endpoint(route.base_url, "chat/completions");
    request.body = json::write(bj::object{
        {"model", route.model},
        {"messages",
         bj::array{bj::object{{"role", "system"},
                              {"content", "You answer from Nuvra Knowledge citations only."}},
                   bj::object{{"role", "user"}, {"content", prompt}}}},
        {"temperature", 0.2},
        {"max_tokens", 700}});
  }
  // The reply is checked in a fixed order: transport failure, then JSON, then status, then text.
  // The first check that fails supplies the reason.
  http::HttpReply reply = http::fetch(request);
  if (reply.failure) {
    return fall_back(result,
                     fmt::format("answer provider request failed: {}", reply.failure->message));
  }
  // Parsing comes before the status check, so a 500 with a plain text body is reported as a JSON
  // parse failure, while a 429 with a JSON body is reported by its status.
  Result<bj::value> body = json::parse(reply.body);
  if (!body) {
    return fall_back(result,
                     fmt::format("answer provider response JSON parse failed: {}", body.error()));
  }
  if (reply.status < 200 || reply.status > 299) {
    // The reason carries the provider's name and the status; the reply's body is not copied into
    // it.
    return fall_back(
        result, fmt::format("answer provider {} returned HTTP {}", route.provider, reply.status));
  }
  std::optional<std::string> text;
  if (responses) {
    text = extract_response_text(*body);
    if (!text) return fall_back(result, "answer provider response did not contain text");
  } else {
    // Only the first choice is read, and its content must be a string that is not blank; a
    // missing, null or array content ends in the fallback.
    const bj::value* content = json_at_pointer(*body, "/choices/0/message/content");
    if (content && content->is_string() && !is_blank(content->as_string())) {
      text = std::string(trim(std::string_view(content->as_string())));
    }
    if (!text) return fall_back(result, "answer provider response did not contain chat content");
  }
  result.answer = std::string(trim(*text));
  // Merged into what is already there, so members written by retrieval, such as "backend", remain
  // beside these.
  merge_into_provenance(result, bj::object{{"answerMode", "llm"},
                                           {"answerProvider", route.provider},
                                           {"answerModel", route.model},
                                           {"citationCount", result.citations.size()}});
}

}  // namespace nuvra::domain::knowledge
