#include "commands/chat/search_evidence.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/nuvra_search/source_urls.h"
#include "utils/text.h"

namespace nuvra::commands::chat {

namespace {

double unit(double value) { return std::clamp(value, 0.0, 1.0); }

}  // namespace

std::string search_result_to_json(const SearchHit& result) { return to_json_text(result); }

std::string search_evidence_to_json(const NormalizedSearchResult& evidence) {
  return to_json_text(evidence);
}

std::optional<std::string> classify_source_type(std::string_view source_name,
                                                std::string_view url) {
  std::string kind = domain::nuvra_search::classify_source_type(source_name, url);
  if (kind == "unknown") return std::nullopt;
  return kind;
}

SourceQualityScore assess_evidence_quality(const NormalizedSearchResult& item,
                                                  bool freshness_required,
                                                  const SourceTypeClassifier& classify) {
  SourceQualityScore out;
  out.evidence_ref = item.evidence_ref;
  out.source_type = classify(lowercase_unicode(item.source_name), lowercase_unicode(item.url))
                        .value_or("unknown");
  const RankingSignals& signals = item.ranking_signals;
  out.authority_score = unit(signals.authority * 2.2);
  out.freshness_score = unit(signals.freshness);
  out.query_match_score = unit(signals.query_match);
  const bool aggregator = out.source_type == "aggregator";
  const bool duplicated = signals.duplicate_count > 0;
  out.originality_score = aggregator ? 0.25 : duplicated ? 0.35 : 1.0;

  std::vector<std::string>& flags = out.quality_flags;
  if (item.freshness == "stale") flags.emplace_back("stale");
  if (!item.published_at && !(item.extracted && item.extracted->published_at)) {
    flags.emplace_back("date_missing");
    if (freshness_required) flags.emplace_back("fresh_source_missing");
  }
  if (duplicated) {
    flags.emplace_back("duplicate");
    flags.emplace_back("syndicated");
  }
  if (item.extracted && item.extracted->status == "failed") flags.emplace_back("fetch_failed");
  const bool thin_preview =
      !item.extracted || !item.extracted->preview || trim(*item.extracted->preview).size() < 120;
  if (trim(item.snippet).size() <= 39 && thin_preview) flags.emplace_back("low_content");
  if (aggregator) {
    flags.emplace_back("aggregator");
    if (freshness_required) flags.emplace_back("fresh_source_secondary");
  }
  return out;
}

}  // namespace nuvra::commands::chat
