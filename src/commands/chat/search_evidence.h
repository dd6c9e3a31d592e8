// Quality assessment of one web search evidence item before the search capability ranks and
// summarises it: its kind of source, its quality flags and four scores between 0 and 1.
// Pure computation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::commands::chat {

struct EvidenceRankingSignals {
  double query_match = 0;
  double freshness = 0;
  double authority = 0;
  double provider_score = 0;
  std::uint64_t duplicate_count = 0;
};
NUVRA_RECORD(EvidenceRankingSignals, "EvidenceRankingSignals", field("queryMatch", &T::query_match),
             field("freshness", &T::freshness), field("authority", &T::authority),
             field("providerScore", &T::provider_score),
             field("duplicateCount", &T::duplicate_count))

// The page extraction record of an evidence item: every key written, absent texts as null.
struct EvidenceExtraction {
  std::string status;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> published_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> author;
  std::optional<std::string> site_name;
  std::optional<std::string> canonical_url;
  std::optional<std::string> content_type;
  bool schema_org_detected = false;
  bool open_graph_detected = false;
  std::optional<std::string> preview;
  std::optional<std::string> error;
};
NUVRA_RECORD(EvidenceExtraction, "EvidenceExtraction", field("status", &T::status),
             field("title", &T::title), field("description", &T::description),
             field("publishedAt", &T::published_at), field("updatedAt", &T::updated_at),
             field("author", &T::author), field("siteName", &T::site_name),
             field("canonicalUrl", &T::canonical_url), field("contentType", &T::content_type),
             field("schemaOrgDetected", &T::schema_org_detected),
             field("openGraphDetected", &T::open_graph_detected), field("preview", &T::preview),
             field("error", &T::error))

// One evidence item of a research-style search, in its fixed shape. Its `freshness` text is
// not the ranking signals' `freshness` number.
struct SearchEvidenceItem {
  std::string id;
  std::string title;
  std::string url;
  std::string snippet;
  std::optional<std::string> claim;
  std::optional<std::string> summary;
  std::optional<std::string> impact;
  std::optional<std::string> risk;
  std::optional<std::string> observation;
  std::optional<std::string> language;
  std::optional<std::string> published_at;
  std::string source_name;
  std::string source_type;
  std::optional<std::string> author;
  std::optional<std::string> organization;
  std::optional<std::string> evidence_preview;
  std::string provider;
  std::uint32_t rank = 0;
  std::string freshness;
  std::string content_type;
  std::string evidence_ref;
  std::optional<EvidenceExtraction> extracted;
  EvidenceRankingSignals ranking_signals;
};
NUVRA_RECORD(SearchEvidenceItem, "SearchEvidenceItem", field("id", &T::id),
             field("title", &T::title), field("url", &T::url), field("snippet", &T::snippet),
             field("claim", &T::claim), field("summary", &T::summary), field("impact", &T::impact),
             field("risk", &T::risk), field("observation", &T::observation),
             field("language", &T::language), field("publishedAt", &T::published_at),
             field("sourceName", &T::source_name), field("sourceType", &T::source_type),
             field("author", &T::author), field("organization", &T::organization),
             field("evidencePreview", &T::evidence_preview), field("provider", &T::provider),
             field("rank", &T::rank), field("freshness", &T::freshness),
             field("contentType", &T::content_type), field("evidenceRef", &T::evidence_ref),
             field("extracted", &T::extracted), field("rankingSignals", &T::ranking_signals))

// One plain search result.
struct SearchResultItem {
  std::string title;
  std::string url;
  std::string snippet;
  std::optional<double> score;
  std::optional<std::string> published_at;
  std::optional<std::string> source;
  boost::json::value metadata;
};
NUVRA_RECORD(SearchResultItem, "SearchResultItem", field("title", &T::title), field("url", &T::url),
             field("snippet", &T::snippet), field("score", &T::score),
             field("publishedAt", &T::published_at), field("source", &T::source),
             field("metadata", &T::metadata))

// Compact JSON objects with every key present, in the order above (a free JSON value would be
// written with its keys sorted); numbers that are not finite are written as null.
std::string search_result_to_json(const SearchResultItem& result);
std::string search_evidence_to_json(const SearchEvidenceItem& evidence);

struct EvidenceQualityAssessment {
  std::string evidence_ref;
  std::string source_type;
  double authority_score = 0;
  double freshness_score = 0;
  double originality_score = 0;
  double query_match_score = 0;
  std::vector<std::string> quality_flags;
};
NUVRA_RECORD(EvidenceQualityAssessment, "EvidenceQualityAssessment",
             field("evidenceRef", &T::evidence_ref), field("sourceType", &T::source_type),
             field("authorityScore", &T::authority_score),
             field("freshnessScore", &T::freshness_score),
             field("originalityScore", &T::originality_score),
             field("queryMatchScore", &T::query_match_score),
             field("qualityFlags", &T::quality_flags))

// The kind of source ("aggregator", "official", ...) of a lower-cased source name and URL, or
// none. The domain lists belong to the search feature.
using SourceTypeClassifier =
    std::function<std::optional<std::string>(std::string_view source_name, std::string_view url)>;

// The classifier the search feature provides; until it is built, none is known and every
// source reads "unknown".
std::optional<std::string> classify_source_type(std::string_view source_name, std::string_view url);

EvidenceQualityAssessment assess_evidence_quality(
    const SearchEvidenceItem& item, bool freshness_required,
    const SourceTypeClassifier& classify = classify_source_type);

}  // namespace nuvra::commands::chat
