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

struct EvidenceExtraction {
  std::string status;
  std::optional<std::string> published_at;
  std::optional<std::string> preview;
};
NUVRA_RECORD(EvidenceExtraction, "EvidenceExtraction", field("status", &T::status),
             field("publishedAt", &T::published_at), field("preview", &T::preview))

// The fields of an evidence item the assessment reads.
struct SearchEvidenceItem {
  std::string evidence_ref;
  std::string source_name;
  std::string url;
  std::string snippet;
  std::string freshness;
  std::optional<std::string> published_at;
  std::optional<EvidenceExtraction> extracted;
  EvidenceRankingSignals ranking_signals;
};
NUVRA_RECORD(SearchEvidenceItem, "SearchEvidenceItem", field("evidenceRef", &T::evidence_ref),
             field("sourceName", &T::source_name), field("url", &T::url),
             field("snippet", &T::snippet), field("freshness", &T::freshness),
             field("publishedAt", &T::published_at), field("extracted", &T::extracted),
             field("rankingSignals", &T::ranking_signals))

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
