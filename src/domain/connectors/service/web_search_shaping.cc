// Web search result shaping.
#include "domain/connectors/service/web_search_shaping.h"

#include <algorithm>
#include <unordered_set>

#include <boost/json.hpp>

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

std::string_view text_field(const bj::value& result, std::string_view key) {
  const bj::object* o = result.if_object();
  const bj::value* v = o != nullptr ? o->if_contains(key) : nullptr;
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

bool term_matches(std::string_view term, std::string_view token) {
  return term == token || (term.size() > 3 && token.starts_with(term));
}

}  // namespace

std::vector<std::string> web_search_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  for (const char c : text) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (word) {
      current.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

bj::array tag_research_variant_results(bj::array results, std::string_view query) {
  for (bj::value& result : results) {
    if (!result.is_object()) continue;
    bj::object& o = result.get_object();
    bj::value* old = o.if_contains("metadata");
    bj::object metadata = old != nullptr && old->is_object() ? old->get_object() : bj::object();
    metadata["queryVariant"] = query;
    metadata["researchVariant"] = true;
    o["metadata"] = std::move(metadata);
  }
  return results;
}

bj::array dedupe_results_by_url(bj::array results) {
  std::unordered_set<std::string> seen;
  bj::array kept;
  for (bj::value& result : results) {
    if (seen.insert(std::string(text_field(result, "url"))).second)
      kept.push_back(std::move(result));
  }
  return kept;
}

bj::array filter_results_by_query_terms(bj::array results, const std::vector<std::string>& terms,
                                        std::size_t minimum) {
  bj::array kept;
  for (bj::value& result : results) {
    std::string text(text_field(result, "title"));
    text.append(" ").append(text_field(result, "snippet")).append(" ");
    text.append(text_field(result, "url"));
    const std::vector<std::string> tokens = web_search_tokens(text);
    const std::size_t mentioned = std::count_if(terms.begin(), terms.end(), [&](const auto& term) {
      return std::any_of(tokens.begin(), tokens.end(),
                         [&](const std::string& token) { return term_matches(term, token); });
    });
    if (mentioned >= minimum) kept.push_back(std::move(result));
  }
  return kept;
}

}  // namespace nuvra::domain::connectors::service
