#include "domain/knowledge/connection_action_sources.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json.hpp>

#include "domain/knowledge/knowledge_ingest.h"
#include "domain/knowledge/knowledge_store.h"
#include "runtime/nuvra_runtime/knowledge_text.h"
#include "utils/installed_hooks.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;
namespace nn = runtime::nuvra_runtime;

constexpr std::uint64_t kDefaultActionBytes = 262144;
constexpr std::uint64_t kMaxActionBytes = 4194304;

std::mutex& runner_mutex() {
  static std::mutex m;
  return m;
}

KnowledgeConnectionActionRunner& installed_runner() {
  static KnowledgeConnectionActionRunner runner;
  return runner;
}

KnowledgeConnectionActionRunner current_runner() {
  std::lock_guard<std::mutex> lock(runner_mutex());
  return installed_runner();
}

// The first present of `keys` in an object: present with any value.
const bj::value* first_present(const bj::object& o, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (const bj::value* v = o.if_contains(k)) return v;
  }
  return nullptr;
}

// The sections of the elements that give one, each told its position in the list, joined with
// an empty line; nothing when no element gives a section.
using SectionOf = std::optional<std::string> (*)(const bj::value& element, std::size_t position);
std::optional<std::string> joined_sections(const bj::array& elements, SectionOf section) {
  std::vector<std::string> sections;
  for (std::size_t p = 0; p < elements.size(); ++p) {
    if (auto s = section(elements[p], p)) sections.push_back(std::move(*s));
  }
  if (sections.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(sections, "\n\n"));
}

}  // namespace

void install_knowledge_connection_action_runner(KnowledgeConnectionActionRunner runner) {
  if (runner) note_hook_installed("knowledge_connection_action_runner");
  std::lock_guard<std::mutex> lock(runner_mutex());
  installed_runner() = std::move(runner);
}

std::vector<std::string_view> knowledge_action_ids_for_kind(std::string_view kind) {
  if (kind == "web_docs") return {"web.search", "document.read"};
  if (kind == "google_drive") return {"drive.file.read", "document.read"};
  if (kind == "gmail") return {"message.search", "document.read"};
  if (kind == "notion") return {"document.read", "knowledge.search"};
  if (kind == "channel_history") return {"message.search"};
  return {"drive.file.read", "document.read", "message.search", "web.search"};
}

std::optional<std::string> first_json_text_field(const bj::value& value,
                                                 std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  const bj::object& o = value.as_object();
  for (std::string_view k : keys) {
    const bj::value* v = o.if_contains(k);
    if (v && v->is_string() && !is_blank(v->as_string())) return std::string(trim(v->as_string()));
  }
  return std::nullopt;
}

std::optional<std::string> knowledge_result_text(const bj::value& output) {
  if (auto text =
          first_json_text_field(output, {"previewText", "content", "plainText", "text", "markdown",
                                         "body", "snippet", "summary", "description"})) {
    return text;
  }
  if (!output.is_object()) return std::nullopt;
  const bj::object& o = output.as_object();
  if (const bj::value* hits = o.if_contains("hits"); hits && hits->is_array()) {
    if (auto text = joined_sections(hits->as_array(), nn::format_search_hit_section)) {
      return text;
    }
  }
  const bj::value* list = first_present(o, {"messages", "items", "results"});
  if (list && list->is_array()) return joined_sections(list->as_array(), nn::message_item_section);
  return std::nullopt;
}

std::optional<std::string> knowledge_result_url(const bj::value& output) {
  if (auto url = first_json_text_field(
          output, {"webViewLink", "url", "uri", "link", "permalink", "htmlLink"})) {
    return url;
  }
  if (!output.is_object()) return std::nullopt;
  const bj::value* hits = output.as_object().if_contains("hits");
  if (!hits || !hits->is_array() || hits->as_array().empty()) return std::nullopt;
  return first_json_text_field(hits->as_array().front(), {"url", "uri", "link"});
}

bj::value knowledge_output_shape(const bj::value& output) {
  switch (output.kind()) {
    case bj::kind::null:
      return bj::object{{"kind", "null"}};
    case bj::kind::bool_:
      return bj::object{{"kind", "bool"}};
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return bj::object{{"kind", "number"}};
    case bj::kind::string:
      return bj::object{{"kind", "string"}};
    case bj::kind::array:
      return bj::object{{"kind", "array"}};
    case bj::kind::object:
      break;
  }
  const bj::object& o = output.as_object();
  std::vector<std::string> keys;
  for (const auto& member : o) keys.emplace_back(member.key());
  std::sort(keys.begin(), keys.end());
  bj::array fields;
  for (auto& k : keys) fields.emplace_back(k);
  const std::optional<std::string> text = knowledge_result_text(output);
  const bj::value* hits = o.if_contains("hits");
  const bj::value* list = first_present(o, {"messages", "items", "results"});
  // Sorted keys, as every free-form object this reader builds.
  return bj::object{
      {"fields", std::move(fields)},
      {"hitCount", hits && hits->is_array() ? bj::value(hits->as_array().size()) : nullptr},
      {"kind", "object"},
      {"messageCount", list && list->is_array() ? bj::value(list->as_array().size()) : nullptr},
      {"textChars", text ? char_count(*text) : 0}};
}

Result<LoadedKnowledgeSource> read_connection_action_source(const KnowledgeSourceRequest& request,
                                                            const std::string& kind,
                                                            const std::string& locator) {
  const KnowledgeConnectionActionRunner runner = current_runner();
  const std::uint64_t budget = request.max_source_bytes
                                   ? std::min(*request.max_source_bytes, kMaxActionBytes)
                                   : kDefaultActionBytes;
  std::vector<std::string> failures;
  for (std::string_view action : knowledge_action_ids_for_kind(kind)) {
    KnowledgeConnectionActionCall call;
    call.capability_id = std::string(action);
    call.role_id = request.role_id;
    call.project_id = request.project_id;
    call.scope_kind = request.scope_kind;
    call.scope_id = request.scope_id;
    call.resource_refs = {locator};
    call.target_instance_id = request.target_instance_id;
    call.input_json = bj::object{{"maxBytes", budget},
                                 {"query", request.source_query.value_or(locator)},
                                 {"sourceKind", kind}};
    Result<KnowledgeConnectionActionOutcome> outcome =
        fail("connection actions are not available in this program");
    if (runner) outcome = runner(call);
    if (!outcome) {
      failures.push_back(fmt::format("{} failed: {}", action, outcome.error().text()));
      continue;
    }
    std::optional<std::string> text = knowledge_result_text(outcome->output_json);
    if (!text) {
      failures.push_back(fmt::format("{} failed: {} returned no readable text for {} source {}",
                                     action, action, kind, locator));
      continue;
    }
    const bj::value& output = outcome->output_json;
    const std::optional<std::string> url = knowledge_result_url(output);
    LoadedKnowledgeSource s;
    s.id =
        first_json_text_field(output, {"fileId", "documentId", "pageId", "messageId", "threadId",
                                       "id", "url", "webViewLink"})
            .value_or(fmt::format("{}-{}", kind, fnv1a64(fmt::format("{}:{}", action, locator))));
    s.source_kind = kind;
    if (auto title = first_json_text_field(
            output, {"fileName", "title", "name", "subject", "pageTitle", "documentTitle"})) {
      s.title = *title;
    } else if (action == "web.search") {
      const bool query = request.source_query && !is_blank(*request.source_query);
      s.title = fmt::format("Web docs: {}", query ? trim(*request.source_query) : locator);
    } else {
      s.title = locator;
    }
    s.text = std::move(*text);
    s.uri = url;
    s.connector_id = outcome->connector_id;
    s.resource_id = outcome->resource_id.value_or(locator);
    s.metadata =
        bj::object{{"capabilityId", action}, {"resourceRef", locator}, {"sourceKind", kind}};
    s.provenance =
        bj::object{{"capabilityId", action},
                   {"connectorId", outcome->connector_id},
                   {"detail", outcome->detail_json},
                   {"instanceId", outcome->instance_id},
                   {"modifiedAt", text_or_null(first_json_text_field(
                                      output, {"modifiedTime", "lastEditedTime", "updatedAt",
                                               "updated_at", "lastModified", "internalDate"}))},
                   {"outputShape", knowledge_output_shape(output)},
                   {"resourceRef", locator},
                   {"routeId", outcome->route_id},
                   {"sourceKind", kind},
                   {"uri", text_or_null(url)}};
    return s;
  }
  return fail("{}", fmt::join(failures, "; "));
}

}  // namespace nuvra::domain::knowledge
