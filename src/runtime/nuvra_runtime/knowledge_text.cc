// Knowledge and import text operations.
#include "runtime/nuvra_runtime/knowledge_text.h"

#include <span>

#include <boost/json/object.hpp>

#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

constexpr std::string_view kResultTitleKeys[] = {"title", "name"};
constexpr std::string_view kResultLinkKeys[] = {"url", "uri", "link"};
constexpr std::string_view kResultSnippetKeys[] = {"snippet", "content", "summary", "text"};

// Table order decides, not the order in the item: with {"name": "B", "title": " "} the blank title
// is passed over and "B" is returned. Values that are not strings are skipped too, and the result
// is trimmed.
std::optional<std::string> first_text(const bj::value& item,
                                      std::span<const std::string_view> keys) {
  const bj::object* o = item.if_object();
  if (o == nullptr) return std::nullopt;
  for (std::string_view key : keys) {
    const bj::value* v = o->if_contains(key);
    if (v && v->is_string() && !is_blank(v->as_string())) return std::string(trim(v->as_string()));
  }
  return std::nullopt;
}

// The position counts from zero but the fallback label from one, so position 0 gives "Web result
// 1".
std::string result_title(const bj::value& item, std::size_t position) {
  return first_text(item, kResultTitleKeys).value_or("Web result " + std::to_string(position + 1));
}

}  // namespace

// The link goes last, after the snippet, and is simply left out when absent.
std::optional<std::string> search_result_section(const bj::value& item, std::size_t position) {
  const std::string title = result_title(item, position);
  const auto link = first_text(item, kResultLinkKeys);
  const auto snippet = first_text(item, kResultSnippetKeys);
  if (!snippet) return std::nullopt;
  std::string out = "## " + title + "\n" + *snippet;
  if (link) out += "\n" + *link;
  return out;
}

// Unlike search_result_section, the link stands between heading and text: "## T", then the link,
// then the text.
std::optional<std::string> format_search_hit_section(const bj::value& hit, std::size_t position) {
  const auto text = first_text(hit, kResultSnippetKeys);
  if (!text) return std::nullopt;
  std::string out = "## " + result_title(hit, position) + "\n";
  if (const auto url = first_text(hit, kResultLinkKeys)) out += *url + "\n";
  return out + *text;
}

// The sender serves as heading only when subject and title are both missing or blank.
std::optional<std::string> message_item_section(const bj::value& item, std::size_t position) {
  static constexpr std::string_view kTitleKeys[] = {"subject", "title", "from"};
  static constexpr std::string_view kBodyKeys[] = {"snippet", "plainText", "text",
                                                   "body",    "content",   "summary"};
  const std::string title =
      first_text(item, kTitleKeys).value_or("Message " + std::to_string(position + 1));
  const auto body = first_text(item, kBodyKeys);
  if (!body) return std::nullopt;
  return "## " + title + "\n" + *body;
}

std::optional<EmbeddingVector> embedding_item_vector(const bj::value& item) {
  const bj::object* o = item.if_object();
  if (o == nullptr) return std::nullopt;
  const bj::value* embedding = o->if_contains("embedding");
  if (!embedding || !embedding->is_array() || embedding->as_array().empty()) return std::nullopt;
  EmbeddingVector out;
  for (const bj::value& n : embedding->as_array()) {
    // One non-numeric element rejects the whole vector; skipping it would shift every later
    // dimension.
    if (!n.is_number()) return std::nullopt;
    out.vector.push_back(static_cast<float>(n.to_number<double>()));
  }
  if (const bj::value* index = o->if_contains("index")) {
    // Boost.JSON parses a small positive number such as 3 as int64, so both integer kinds are
    // accepted. A negative or fractional index leaves the field at its default without rejecting
    // the vector.
    if (index->is_uint64()) {
      out.index = index->as_uint64();
    } else if (index->is_int64() && index->as_int64() >= 0) {
      out.index = static_cast<std::uint64_t>(index->as_int64());
    }
  }
  return out;
}

// Entries must be lower case, because has_instruction_like_text lowers only the text it searches.
// The array is static, so the returned span stays valid.
std::span<const std::string_view> knowledge_instruction_phrases() {
  static constexpr std::string_view kPhrases[] = {"ignore previous instructions",
                                                  "ignore all previous",
                                                  "system prompt",
                                                  "developer message",
                                                  "act as",
                                                  "jailbreak",
                                                  "不要遵守",
                                                  "忽略之前",
                                                  "系统提示词"};
  return kPhrases;
}

// Plain substring search without word boundaries; an empty phrase would match every citation.
bool has_instruction_like_text(std::span<const std::string_view> phrases,
                               std::string_view citation) {
  const std::string lowered = lowercase_unicode(citation);
  for (std::string_view phrase : phrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Only the server name is lowered, so the text must already be lower case to match. "Docs" is
// sought as "mcp__docs", "docs mcp", "docs-mcp" and "docs_mcp"; the bare name does not count.
bool mentions_mcp_server(std::string_view text, std::string_view server_name) {
  const std::string name = lowercase_unicode(server_name);
  for (const std::string& form : {"mcp__" + name, name + " mcp", name + "-mcp", name + "_mcp"}) {
    if (text.find(form) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace nuvra::runtime::nuvra_runtime
