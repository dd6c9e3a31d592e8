// Grounding gate and evidence conflicts.
#include "domain/nuvra_search/grounding_gate.h"

#include <algorithm>
#include <string>

#include "domain/nuvra_search/source_urls.h"

namespace nuvra::domain::nuvra_search {
namespace {

bool lists(const std::vector<std::string>& list, std::string_view text) {
  return std::ranges::find(list, text) != list.end();
}

}  // namespace

// The checks run in a fixed order and the first that applies decides. That order is not by
// severity: thin content returns "degraded" before an unresolved conflict could return "blocked".
GroundingGate evaluate_grounding_gate(const SearchPlan& plan,
                                      std::span<const EvidenceCluster> clusters,
                                      std::span<const SourceQualityScore> scores) {
  GroundingGate gate;
  // Collected before any check so that every verdict carries them. Repeated references are not
  // removed, and a cluster's conflict references are not added for being in conflict.
  for (const EvidenceCluster& c : clusters) {
    gate.answer_evidence_refs.insert(gate.answer_evidence_refs.end(),
                                     c.primary_evidence_refs.begin(),
                                     c.primary_evidence_refs.end());
    gate.answer_evidence_refs.insert(gate.answer_evidence_refs.end(),
                                     c.secondary_evidence_refs.begin(),
                                     c.secondary_evidence_refs.end());
  }
  // Fills in the shared gate and returns a copy, so a verdict also carries whatever was set on the
  // gate before it.
  auto verdict = [&](std::string status, std::optional<std::string> code, std::string message) {
    gate.status = std::move(status);
    gate.reason_code = std::move(code);
    gate.message = std::move(message);
    return gate;
  };
  // Clusters without a single primary or secondary reference are treated like no clusters at all,
  // as there would be nothing to cite.
  if (clusters.empty() || gate.answer_evidence_refs.empty()) {
    return plan.freshness_required
               ? verdict("blocked", "fresh_source_unavailable",
                         "Fresh/news search did not find a date-verified source article.")
               : verdict("blocked", "source_evidence_missing",
                         "Nuvra Search needs evidence clusters before producing a grounded answer.");
  }
  // Set only past the check above, so a run without usable evidence keeps the default count. Every
  // cluster counts, fresh or not.
  gate.grounded_cluster_count = clusters.size();
  if (plan.freshness_required) {
    const auto fresh = [](const EvidenceCluster& c) { return c.freshness == "fresh"; };
    if (std::ranges::none_of(clusters, fresh)) {
      return verdict("blocked", "fresh_source_unavailable",
                     "Fresh/news search needs at least one fresh evidence cluster.");
    }
    // Both conditions must hold for the same cluster: a fresh blog cluster next to a dated media
    // cluster does not qualify. Within a cluster, the check can't tell which member was the fresh
    // one.
    if (std::ranges::none_of(clusters, [&](const EvidenceCluster& c) {
          return fresh(c) && (lists(c.source_types, "media") || lists(c.source_types, "official"));
        })) {
      return verdict("degraded", "fresh_primary_source_missing",
                     "Fresh/news search found dated material, but no fresh official or "
                     "independent media source.");
    }
  }
  // Without scores nothing is known about content, so the check is skipped instead of failing the
  // run.
  if (!scores.empty()) {
    // One cited source without the low_content flag is enough. Scores for references outside the
    // answer list do not count.
    const bool readable = std::ranges::any_of(scores, [&](const SourceQualityScore& s) {
      return lists(gate.answer_evidence_refs, s.evidence_ref) &&
             !lists(s.quality_flags, "low_content");
    });
    // An ordinary search with thin content goes on to the checks below; only fresh or deep
    // research runs stop here.
    if (!readable && (plan.freshness_required || plan.deep_research)) {
      return verdict("degraded", "evidence_content_missing",
                     "Search found source records, but no readable evidence preview was "
                     "available for a grounded answer.");
    }
  }
  if (std::ranges::any_of(clusters,
                          [](const EvidenceCluster& c) { return !c.conflict_evidence_refs.empty(); })) {
    return verdict("blocked", "conflict_unresolved",
                   "Conflicting evidence clusters require explicit handling before final answer.");
  }
  // Every type in every cluster must be weak, so one media source anywhere lifts the run. The test
  // for an empty list is needed because all_of is true on an empty range, which would make a
  // cluster without types look weak.
  const bool low_authority = std::ranges::all_of(clusters, [](const EvidenceCluster& c) {
    return !c.source_types.empty() && std::ranges::all_of(c.source_types, [](const std::string& t) {
      return t == "aggregator" || t == "forum" || t == "blog";
    });
  });
  if (low_authority) {
    return verdict("degraded", "low_authority_only",
                   "Only blog/forum/aggregator sources were available; final answer should use "
                   "cautious wording.");
  }
  return verdict("passed", std::nullopt, "Evidence clusters satisfy the grounding gate.");
}

// Reports at most one conflict of each kind, in a fixed order: duplicates, freshness, official
// against secondary.
std::vector<EvidenceConflict> detect_evidence_conflicts(
    std::span<const NormalizedSearchResult> results) {
  std::vector<EvidenceConflict> conflicts;
  for (const NormalizedSearchResult& r : results) {
    if (r.ranking_signals.duplicate_count == 0) continue;
    conflicts.push_back({"duplicate_cluster",
                         std::to_string(r.ranking_signals.duplicate_count) +
                             " duplicate or syndicated source(s) were grouped.",
                         {r.evidence_ref}});
    // Only the first result with duplicates is reported. If two results carry counts of 3 and 1,
    // the summary says 3, not 4.
    break;
  }
  const auto has_freshness = [&](std::string_view f) {
    return std::ranges::any_of(results,
                               [&](const NormalizedSearchResult& r) { return r.freshness == f; });
  };
  // Needs both extremes; dated or unknown results neither cause this conflict nor appear in it.
  // Only the stale references are listed below.
  if (has_freshness("fresh") && has_freshness("stale")) {
    EvidenceConflict c{"freshness_conflict", "Fresh and stale sources discuss the same research topic.",
                       {}};
    for (const NormalizedSearchResult& r : results) {
      if (r.freshness == "stale") c.evidence_refs.push_back(r.evidence_ref);
    }
    conflicts.push_back(std::move(c));
  }
  // Runs parallel to results, so types[i] belongs to results[i], and each result must add exactly
  // one entry. The type is worked out from name and address here, not taken from the scores.
  std::vector<std::string> types;
  for (const NormalizedSearchResult& r : results) {
    types.push_back(classify_source_type(r.source_name, r.url));
  }
  if (lists(types, "official")) {
    EvidenceConflict c{"official_secondary_mismatch_check",
                       "Official and secondary sources both appear; synthesis must keep claims "
                       "evidence-backed.",
                       {}};
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (types[i] == "blog" || types[i] == "media" || types[i] == "forum") {
        c.evidence_refs.push_back(results[i].evidence_ref);
      }
    }
    // Official sources without a blog, media or forum source beside them are no conflict, so an
    // empty list is dropped.
    if (!c.evidence_refs.empty()) conflicts.push_back(std::move(c));
  }
  return conflicts;
}

}  // namespace nuvra::domain::nuvra_search
