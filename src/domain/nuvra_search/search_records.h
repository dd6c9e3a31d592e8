// The records of a web search run as the providers hand them over and the outputs write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::nuvra_search {

// One raw provider hit.
struct SearchHit {
  std::string title, url, snippet;
  std::optional<double> score;
  std::optional<std::string> published_at, source;
  boost::json::value metadata;
};
NUVRA_RECORD(SearchHit, "SearchHit", field("title", &T::title), field("url", &T::url),
             field("snippet", &T::snippet), field("score", &T::score),
             field("publishedAt", &T::published_at), field("source", &T::source),
             field("metadata", &T::metadata))

// What reading one result page gave.
struct ResearchPageExtraction {
  std::string status;
  std::optional<std::string> title, description, published_at, updated_at, author, site_name,
      canonical_url, content_type;
  bool schema_org_detected = false, open_graph_detected = false;
  std::optional<std::string> preview, error;
};
NUVRA_RECORD(ResearchPageExtraction, "ResearchPageExtraction", field("status", &T::status),
             field("title", &T::title), field("description", &T::description),
             field("publishedAt", &T::published_at), field("updatedAt", &T::updated_at),
             field("author", &T::author), field("siteName", &T::site_name),
             field("canonicalUrl", &T::canonical_url), field("contentType", &T::content_type),
             field("schemaOrgDetected", &T::schema_org_detected),
             field("openGraphDetected", &T::open_graph_detected), field("preview", &T::preview),
             field("error", &T::error))

// How one evidence item scored.
struct SourceQualityScore {
  std::string evidence_ref, source_type;
  double authority_score = 0, freshness_score = 0, originality_score = 0, query_match_score = 0;
  std::vector<std::string> quality_flags;
};
NUVRA_RECORD(SourceQualityScore, "SourceQualityScore", field("evidenceRef", &T::evidence_ref),
             field("sourceType", &T::source_type), field("authorityScore", &T::authority_score),
             field("freshnessScore", &T::freshness_score),
             field("originalityScore", &T::originality_score),
             field("queryMatchScore", &T::query_match_score),
             field("qualityFlags", &T::quality_flags))

// What the corpus has learnt of one domain in one scope.
struct DomainQualityRecord {
  std::string scope_kind, scope_id, domain;
  double authority_score = 0;
  std::uint32_t fetch_success_count = 0, fetch_failure_count = 0, date_present_count = 0,
                date_missing_count = 0, syndication_count = 0, user_trusted_count = 0;
  std::string last_seen_at;
};
NUVRA_RECORD(DomainQualityRecord, "DomainQualityRecord", field("scopeKind", &T::scope_kind),
             field("scopeId", &T::scope_id), field("domain", &T::domain),
             field("authorityScore", &T::authority_score),
             field("fetchSuccessCount", &T::fetch_success_count),
             field("fetchFailureCount", &T::fetch_failure_count),
             field("datePresentCount", &T::date_present_count),
             field("dateMissingCount", &T::date_missing_count),
             field("syndicationCount", &T::syndication_count),
             field("userTrustedCount", &T::user_trusted_count),
             field("lastSeenAt", &T::last_seen_at))

}  // namespace nuvra::domain::nuvra_search
