// The records of a web search run as the providers hand them over and the outputs write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/knowledge/research/research_records.h"
#include "utils/record.h"

namespace nuvra::domain::nuvra_search {

// One raw provider hit.
struct SearchHit {
  // The address is whatever the provider sent. It may be blank or no address at all, so code that
  // takes a host from it must cope with both.
  std::string title, url, snippet;
  // Absent when the provider does not score its hits, which keeps "no score" apart from 0.
  std::optional<double> score;
  std::optional<std::string> published_at, source;
  // Free-form JSON, null by default. Its shape is not checked here, so a reader must test for an
  // object and for the type of each value, as with a "type" that holds a number.
  boost::json::value metadata;
};
// This table alone ties members to JSON keys. Keys are written in the order listed, so moving a
// line changes the output, and a new member is not written until it has a line here. Renaming a
// member leaves the written key as it is.
NUVRA_RECORD(SearchHit, "SearchHit", field("title", &T::title), field("url", &T::url),
             field("snippet", &T::snippet), field("score", &T::score),
             field("publishedAt", &T::published_at), field("source", &T::source),
             field("metadata", &T::metadata))

// What reading one result page gave.
struct ExtractedPage {
  // Kept as text; "ready" is the value of a page that was read.
  std::string status;
  // An absent value leaves the search result's own value in place when the page is attached. The
  // publication date matters most, since freshness is worked out again from it.
  std::optional<std::string> title, description, published_at, updated_at, author, site_name,
      canonical_url, content_type;
  bool schema_org_detected = false, open_graph_detected = false;
  // The preview becomes the result's evidence preview; without one the description is used.
  std::optional<std::string> preview, error;
};
NUVRA_RECORD(ExtractedPage, "ExtractedPage", field("status", &T::status), field("title", &T::title),
             field("description", &T::description), field("publishedAt", &T::published_at),
             field("updatedAt", &T::updated_at), field("author", &T::author),
             field("siteName", &T::site_name), field("canonicalUrl", &T::canonical_url),
             field("contentType", &T::content_type),
             field("schemaOrgDetected", &T::schema_org_detected),
             field("openGraphDetected", &T::open_graph_detected), field("preview", &T::preview),
             field("error", &T::error))

// The signals behind a normalised result's rank.
struct RankingSignals {
  double query_match = 0;
  // 1.0 for a page one day old under a seven-day window.
  double freshness = 0;
  double authority = 0;
  // A plain number, unlike the optional score of a hit, so from here on "no score" cannot be told
  // from 0.
  double provider_score = 0;
  // Counts the hits folded into the result, without the result itself: one kept hit that took in
  // three others has 3.
  std::uint64_t duplicate_count = 0;
};
NUVRA_RECORD(RankingSignals, "RankingSignals", field("queryMatch", &T::query_match),
             field("freshness", &T::freshness), field("authority", &T::authority),
             field("providerScore", &T::provider_score),
             field("duplicateCount", &T::duplicate_count))

// One ranked result every later step of a search run works on. Its `freshness` text is not
// the ranking signals' `freshness` number.
struct NormalizedSearchResult {
  // The id numbers the results of one run, as in "result-1", and so repeats from run to run. The
  // address is the cleaned one, without tracking parameters or fragment.
  std::string id, title, url, snippet;
  // Absent values are written as null and their keys are kept, so a reader can rely on finding
  // every key.
  std::optional<std::string> claim, summary, impact, risk, observation, language, published_at;
  std::string source_name, source_type;
  // The organization starts out as the host of the address when nothing better is known, and gives
  // way to the site name once a page has been read.
  std::optional<std::string> author, organization, evidence_preview;
  std::string provider;
  // Counts from 1 once ranked, so 0 marks a result that has no place yet.
  std::uint32_t rank = 0;
  // Freshness reads "fresh", "dated" or "unknown". The evidence reference joins provider and
  // number, as in "search_result:bing:1", and is the key by which scores, clusters and digests
  // point back to this result.
  std::string freshness, content_type, evidence_ref;
  // Empty until a page is attached; then it holds the page as read, beside the values copied out
  // of it.
  std::optional<ExtractedPage> extracted;
  RankingSignals ranking_signals;
};
NUVRA_RECORD(NormalizedSearchResult, "NormalizedSearchResult", field("id", &T::id),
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

// How one evidence item scored.
struct SourceQualityScore {
  // The type "unknown" counts as no type when distinct types are collected. The reference also
  // settles ties when sources are sorted.
  std::string evidence_ref, source_type;
  // Four members of one type, filled by position in places, so swapping two of them compiles and
  // silently mixes up the scores. A score that is not finite is written as null.
  double authority_score = 0, freshness_score = 0, originality_score = 0, query_match_score = 0;
  // Flags can outweigh the scores: "fetch_failed" alone makes a source weak, however high its
  // numbers are.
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
  // Scope kind, scope id and domain together say what the record is about, so the same domain can
  // stand differently in two scopes, such as project p1 and project p2.
  std::string scope_kind, scope_id, domain;
  double authority_score = 0;
  // Six counts of one type in a row: code that fills the record by position depends on this order,
  // and the compiler will not notice a swap.
  std::uint32_t fetch_success_count = 0, fetch_failure_count = 0, date_present_count = 0,
                date_missing_count = 0, syndication_count = 0, user_trusted_count = 0;
  // A timestamp kept as text with its offset, as in "2026-01-02T03:04:05+00:00". Nothing here
  // checks its form.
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

// Results grouped by topic, their evidence split by standing.
struct EvidenceCluster {
  std::string cluster_id, topic;
  // These lists hold references and not the results themselves, so whoever reads a cluster needs
  // the run's results at hand to look them up.
  std::vector<std::string> primary_evidence_refs, secondary_evidence_refs,
      conflict_evidence_refs, source_types;
  std::string freshness;
  std::vector<std::string> quality_flags;
  std::string claim_summary;
};
NUVRA_RECORD(EvidenceCluster, "EvidenceCluster", field("clusterId", &T::cluster_id),
             field("topic", &T::topic), field("primaryEvidenceRefs", &T::primary_evidence_refs),
             field("secondaryEvidenceRefs", &T::secondary_evidence_refs),
             field("conflictEvidenceRefs", &T::conflict_evidence_refs),
             field("sourceTypes", &T::source_types), field("freshness", &T::freshness),
             field("qualityFlags", &T::quality_flags), field("claimSummary", &T::claim_summary))

struct QualityBucket {
  std::string label;
  // References again, so a bucket stays small and cannot drift from the result it names.
  std::vector<std::string> evidence_refs;
};
NUVRA_RECORD(QualityBucket, "QualityBucket", field("label", &T::label),
             field("evidenceRefs", &T::evidence_refs))

struct SourceMixEntry {
  std::string source_type;
  // Written as a whole 64-bit number. A reader that holds JSON numbers as doubles loses exactness
  // above 2^53.
  std::uint64_t count = 0;
};
NUVRA_RECORD(SourceMixEntry, "SourceMixEntry", field("sourceType", &T::source_type),
             field("count", &T::count))

// A short account of a run's evidence.
struct ContentDigest {
  std::string status, overview, cluster_summary;
  // Evidence references, to be looked up among the run's results.
  std::vector<std::string> key_source_refs;
  std::vector<QualityBucket> quality_buckets;
  std::vector<SourceMixEntry> source_mix;
  std::string duplicate_summary, freshness_summary;
  std::vector<std::string> missing_quality_signals;
};
NUVRA_RECORD(ContentDigest, "ContentDigest", field("status", &T::status),
             field("overview", &T::overview), field("clusterSummary", &T::cluster_summary),
             field("keySourceRefs", &T::key_source_refs),
             field("qualityBuckets", &T::quality_buckets), field("sourceMix", &T::source_mix),
             field("duplicateSummary", &T::duplicate_summary),
             field("freshnessSummary", &T::freshness_summary),
             field("missingQualitySignals", &T::missing_quality_signals))

// A source the program owns for a search: its private index, built-in results, read pages.
struct OwnedSource {
  // Two different references: evidence_ref is the run's own key, such as "search_result:p:1",
  // while source_ref says where the source lies and may be a web address.
  std::string source_kind, evidence_ref, title, source_ref;
  // Holds at most 4294967295. Add up many of these in a wider type, or the sum can wrap around.
  std::uint32_t token_estimate = 0;
};
NUVRA_RECORD(OwnedSource, "OwnedSource", field("sourceKind", &T::source_kind),
             field("evidenceRef", &T::evidence_ref), field("title", &T::title),
             field("sourceRef", &T::source_ref), field("tokenEstimate", &T::token_estimate))

struct EvidenceConflict {
  // The code is a fixed word for programs to compare, such as "date_conflict"; the summary is a
  // sentence for people.
  std::string reason_code, summary;
  std::vector<std::string> evidence_refs;
};
NUVRA_RECORD(EvidenceConflict, "EvidenceConflict", field("reasonCode", &T::reason_code),
             field("summary", &T::summary), field("evidenceRefs", &T::evidence_refs))

// Also named EvidenceCoverageBlocker, as the blocker of an evidence coverage summary.
struct VerifierBlocker {
  std::string reason_code, message;
  // True unless set otherwise, so a blocker that nothing can lift must say so itself.
  bool recoverable = true;
};
NUVRA_RECORD(VerifierBlocker, "VerifierBlocker", field("reasonCode", &T::reason_code),
             field("message", &T::message), field("recoverable", &T::recoverable))

// Whether a research search's evidence is good enough, with its counts.
struct ResearchVerifier {
  std::string status;
  // All counts start at 0, so a verifier that has not been filled in claims no evidence.
  std::uint64_t evidence_ref_count = 0, fresh_evidence_count = 0, source_type_count = 0,
                source_family_count = 0, research_grade_source_family_count = 0;
  // Written as null when the check passed. Nothing here ties it to the status, so code that sets
  // one must keep the other in step.
  std::optional<VerifierBlocker> blocker;
};
NUVRA_RECORD(ResearchVerifier, "ResearchVerifier", field("status", &T::status),
             field("evidenceRefCount", &T::evidence_ref_count),
             field("freshEvidenceCount", &T::fresh_evidence_count),
             field("sourceTypeCount", &T::source_type_count),
             field("sourceFamilyCount", &T::source_family_count),
             field("researchGradeSourceFamilyCount", &T::research_grade_source_family_count),
             field("blocker", &T::blocker))

// May an answer be grounded on the clusters, and which evidence may it cite.
struct GroundingGate {
  std::string status;
  // Null when the gate passed, while the message is a plain string and is written in either case.
  std::optional<std::string> reason_code;
  std::string message;
  // The defaults ask for one cluster and count none, so an untouched gate does not meet its own
  // requirement.
  std::uint64_t required_cluster_count = 1, grounded_cluster_count = 0;
  std::vector<std::string> answer_evidence_refs;
};
NUVRA_RECORD(GroundingGate, "GroundingGate", field("status", &T::status),
             field("reasonCode", &T::reason_code), field("message", &T::message),
             field("requiredClusterCount", &T::required_cluster_count),
             field("groundedClusterCount", &T::grounded_cluster_count),
             field("answerEvidenceRefs", &T::answer_evidence_refs))

// One entry of the dossier's "keyFindings": the research brief's own record.
using KeyFinding = knowledge::research::ResearchKeyFinding;

// Also named SearchPresentationHints, as the hints of a search answer.
struct PresentationHints {
  std::string headline;
  std::vector<std::string> sections;
};
NUVRA_RECORD(PresentationHints, "PresentationHints", field("headline", &T::headline),
             field("sections", &T::sections))

struct ResearchDossier {
  std::string status, language, overview;
  // The element type belongs to the research records, so a change to its fields there also changes
  // the JSON of this dossier.
  std::vector<KeyFinding> key_findings;
  PresentationHints presentation_hints;
  std::vector<std::string> evidence_refs;
  // Null when no provider is named, as in an empty dossier.
  std::optional<std::string> provider;
};
NUVRA_RECORD(ResearchDossier, "ResearchDossier", field("status", &T::status),
             field("language", &T::language), field("overview", &T::overview),
             field("keyFindings", &T::key_findings),
             field("presentationHints", &T::presentation_hints),
             field("evidenceRefs", &T::evidence_refs), field("provider", &T::provider))

// What one provider's search gave: its hits, its own summary and its own detail.
struct SearchProviderResponse {
  // Raw hits, not yet cleaned, folded or ranked. This struct has no key table, unlike the records
  // above, so it has no written form of its own.
  std::vector<SearchHit> hits;
  std::optional<std::string> summary;
  boost::json::value detail;
};

}  // namespace nuvra::domain::nuvra_search
