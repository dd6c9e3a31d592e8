/*
 * Weighs, sorts and labels the sources behind a search run. Two scales stand side by side:
 * research_source_score depends on the plan and drives the sort order, while quality_score is a
 * fixed blend that drives the strong and weak tests. The functions that take a set of seen values
 * drop repeats through it; the caller owns that set, so results depend on call order and on
 * starting each pass with an empty one.
 */
#include "domain/nuvra_search/source_mix.h"

#include <algorithm>
#include <array>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "domain/nuvra_search/source_urls.h"
#include "utils/text.h"

namespace nuvra::domain::nuvra_search {

namespace {

bool has_flag(const SourceQualityScore& record, std::initializer_list<std::string_view> flags) {
  return std::any_of(record.quality_flags.begin(), record.quality_flags.end(),
                     [&](const std::string& f) {
                       return std::find(flags.begin(), flags.end(), f) != flags.end();
                     });
}

}  // namespace

// Adds a phrase for the wanted source type to the trimmed query, so "rust " with docs gives "rust
// official documentation". An unknown code gives no variant.
std::optional<std::string> source_type_query_variant(std::string_view code, std::string_view query,
                                                     bool cjk) {
  struct Label {
    std::string_view code, chinese, english;
  };
  static constexpr std::array<Label, 5> kLabels = {{
      {"docs", "官方文档", "official documentation"},
      {"media", "独立媒体报道", "independent news reporting"},
      {"forum", "专业社区讨论", "professional community discussion"},
      {"official", "官方来源", "official source"},
      {"research", "研究论文", "research paper"},
  }};
  for (const Label& l : kLabels) {
    if (l.code == code) {
      return std::string(trim(query)) + " " + std::string(cjk ? l.chinese : l.english);
    }
  }
  return std::nullopt;
}

std::optional<std::string> distinct_known_source_type(const SourceQualityScore& record,
                                                      std::set<std::string>& seen) {
  // Leaves before the insert, so "unknown" never enters the set.
  if (record.source_type == "unknown") return std::nullopt;
  if (!seen.insert(record.source_type).second) return std::nullopt;
  return record.source_type;
}

// With every score at 1, a docs source under a fresh research plan gets 1 + 0.5 + 2 + 2 + 0.35 =
// 5.85. The result is for comparing sources only and has no upper bound of 1.
double research_source_score(const SourceQualityScore& source, const SearchPlan& plan) {
  const bool research = plan.mode == SearchMode::kResearch;
  const bool fresh = plan.freshness_required;
  const double authority_weight = research ? 2.0 : 1.0;
  const double match_weight = research ? 0.5 : 1.0;
  const double freshness_weight = fresh ? 2.0 : 0.6;
  const std::string_view kind = source.source_type;
  double bonus = 0;
  if (kind == "docs" || kind == "official" || kind == "research") {
    bonus = 0.35;
  } else if (kind == "media") {
    bonus = 0.25;
  } else if (kind == "blog" || kind == "forum") {
    bonus = fresh ? -0.15 : -0.05;
  } else if (kind == "aggregator") {
    bonus = fresh ? -0.65 : -0.35;
  }
  return source.originality_score + source.query_match_score * match_weight +
         source.authority_score * authority_weight + source.freshness_score * freshness_weight +
         bonus;
}

bool research_source_before(const SourceQualityScore& a, const SourceQualityScore& b,
                            const SearchPlan& plan) {
  const double x = research_source_score(a, plan);
  const double y = research_source_score(b, plan);
  if (x > y) return true;
  if (x < y) return false;
  // Equal scores fall back to the reference, so the order does not depend on how the input was
  // arranged.
  return a.evidence_ref < b.evidence_ref;
}

// The weights add up to 1, so scores between 0 and 1 give a blend in the same range.
double quality_score(const SourceQualityScore& r) {
  return ((0.3 * r.authority_score + 0.25 * r.freshness_score) + 0.2 * r.originality_score) +
         0.25 * r.query_match_score;
}

bool is_strong_quality_source(const SourceQualityScore& record) {
  return quality_score(record) >= 0.68 &&
         !has_flag(record, {"low_content", "fresh_source_missing", "fetch_failed"});
}

// Not the opposite of the strong test: an unflagged source at 0.5 is neither, and date_missing
// counts only here.
bool is_weak_quality_source(const SourceQualityScore& record) {
  return quality_score(record) < 0.42 ||
         has_flag(record, {"low_content", "fresh_source_missing", "fetch_failed", "date_missing"});
}

bool is_external_provider_source(const boost::json::value& entry) {
  const boost::json::object* o = entry.if_object();
  const boost::json::value* id = o ? o->if_contains("providerId") : nullptr;
  // An entry without a text providerId is not counted as external.
  return id && id->is_string() && id->get_string() != "nuvra-search";
}

std::string link_domain(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // Addresses without a host share the one name "web".
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return "web";
  std::string_view host = parsed->encoded_host();
  while (host.starts_with("www.")) host.remove_prefix(4);
  return std::string(host);
}

std::optional<std::string> source_graph_domain_key(std::string_view url,
                                                   std::set<std::string>& seen) {
  const std::string domain = link_domain(url);
  if (domain.empty() || !seen.insert(domain).second) return std::nullopt;
  return "source_graph:" + domain;
}

bool is_secondary_source(std::string_view source_name, std::string_view url) {
  const std::string type = classify_source_type(source_name, url);
  return type == "blog" || type == "media" || type == "forum";
}

}  // namespace nuvra::domain::nuvra_search
