#include "domain/nuvra_search/research_verifier.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/nuvra_search/result_ranking.h"
#include "domain/nuvra_search/source_signals.h"
#include "domain/nuvra_search/source_urls.h"
#include "domain/shared_helpers/neighbour_routines.h"

namespace nuvra::domain::nuvra_search {
namespace {

namespace bj = boost::json;

bool research_mode(const SearchPlan& plan) { return plan.search_mode == "research"; }

std::uint64_t read_page_count(std::span<const NormalizedSearchResult> results) {
  return static_cast<std::uint64_t>(
      std::count_if(results.begin(), results.end(), [](const NormalizedSearchResult& r) {
        return r.extracted && r.extracted->status == "ready";
      }));
}

bj::array refs_of(std::span<const NormalizedSearchResult> results, std::size_t limit) {
  bj::array out;
  for (std::size_t i = 0; i < results.size() && i < limit; ++i) {
    out.emplace_back(results[i].evidence_ref);
  }
  return out;
}

std::string first_provider(const SearchPlan& plan) {
  return plan.provider_preference.empty() ? "nuvra-search" : plan.provider_preference.front();
}

bj::object round_of(std::uint64_t n, std::string_view purpose, std::string_view query,
                    std::string_view provider, std::uint64_t results, std::uint64_t read,
                    bj::array degraded, bj::array refs) {
  return bj::object{{"round", n},
                    {"purpose", purpose},
                    {"query", query},
                    {"provider", provider},
                    {"resultCount", results},
                    {"readCount", read},
                    {"degradedReasons", std::move(degraded)},
                    {"evidenceRefs", std::move(refs)}};
}

std::string text_or(const bj::object& o, std::string_view key, std::string_view fallback) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string(fallback);
}

// Replaces a member of the same name in place, or appends it.
void put(bj::object& o, std::string_view key, bj::value value) { o[key] = std::move(value); }

}  // namespace

bool source_type_satisfies(std::string_view required, std::string_view actual) {
  return required == actual || (required == "official" && actual == "research");
}

std::vector<std::string> distinct_source_types(std::span<const SourceQualityScore> scores) {
  std::vector<std::string> out;
  for (const SourceQualityScore& s : scores) {
    if (s.source_type == "unknown") continue;
    if (std::find(out.begin(), out.end(), s.source_type) == out.end()) {
      out.push_back(s.source_type);
    }
  }
  return out;
}

std::set<std::string> primary_evidence_domains(std::span<const NormalizedSearchResult> results,
                                               std::span<const SourceQualityScore> scores,
                                               bool freshness_required) {
  std::set<std::string> out;
  const std::size_t n = std::min(results.size(), scores.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_primary_evidence_candidate(scores[i], freshness_required)) continue;
    std::string key = shared_helpers::registrable_domain_of_host(results[i].source_name);
    if (!key.empty() && key != "web") out.insert(std::move(key));
  }
  return out;
}

ResearchVerifier build_research_verifier(const SearchPlan& plan,
                                         std::span<const NormalizedSearchResult> results,
                                         std::span<const SourceQualityScore> scores,
                                         std::span<const EvidenceConflict> conflicts) {
  ResearchVerifier v;
  if (!research_mode(plan)) {
    v.status = "not_required";
    return v;
  }
  std::set<std::string> families;
  for (const NormalizedSearchResult& r : results) {
    if (!r.evidence_ref.empty()) ++v.evidence_ref_count;
    if (r.freshness == "fresh") ++v.fresh_evidence_count;
    std::string key = shared_helpers::registrable_domain_of_host(r.source_name);
    if (!key.empty() && key != "web") families.insert(std::move(key));
  }
  v.source_type_count = distinct_source_types(scores).size();
  v.source_family_count = families.size();
  v.research_grade_source_family_count =
      primary_evidence_domains(results, scores, plan.freshness_required).size();

  const DeepResearchPlan* deep = plan.deep_research ? &*plan.deep_research : nullptr;
  const std::uint64_t minimum = deep != nullptr ? deep->minimum_evidence_count : 2;
  bool types_covered = true;
  if (deep != nullptr) {
    for (const std::string& required : deep->required_source_types) {
      const bool met = std::any_of(scores.begin(), scores.end(), [&](const SourceQualityScore& s) {
        return source_type_satisfies(required, s.source_type);
      });
      if (!met) types_covered = false;
    }
  }
  const std::uint64_t needed =
      std::min<std::uint64_t>(minimum, results.empty() ? 1 : results.size());
  const bool diverse_enough = deep != nullptr && results.size() >= 2;
  auto block = [&](std::string code, std::string message) {
    v.blocker = VerifierBlocker{std::move(code), std::move(message), true};
  };
  if (v.evidence_ref_count < needed) {
    block("source_evidence_missing", "Deep research did not collect enough source evidence.");
  } else if (v.fresh_evidence_count == 0 && plan.freshness_required) {
    block("fresh_source_missing", "Fresh research needs at least one fresh source.");
  } else if (!types_covered) {
    block("required_source_type_missing",
          "Deep research did not collect all required source types.");
  } else if (diverse_enough && v.source_type_count <= 1) {
    block("source_diversity_missing",
          "Deep research needs more than one source type when enough results are available.");
  } else if (diverse_enough && v.source_family_count <= 1) {
    block("source_family_diversity_missing",
          "Deep research needs evidence from more than one independent publisher.");
  } else if (diverse_enough && v.research_grade_source_family_count <= 1) {
    block("research_grade_source_missing",
          "Deep research needs directly relevant evidence from two independent primary or "
          "professional publishers.");
  } else if (std::any_of(conflicts.begin(), conflicts.end(), [](const EvidenceConflict& c) {
               return c.reason_code == "freshness_conflict";
             })) {
    block("conflict_unresolved", "Deep research found unresolved freshness conflicts.");
  }
  v.status = v.blocker ? "blocked" : "passed";
  return v;
}

std::vector<bj::object> build_research_rounds(const bj::value& variant_attempts,
                                              const SearchPlan& plan,
                                              std::span<const NormalizedSearchResult> results) {
  std::vector<bj::object> rounds;
  rounds.push_back(round_of(1, "primary_query", plan.query, first_provider(plan), results.size(),
                            read_page_count(results), {}, refs_of(results, 6)));
  if (const bj::array* attempts = variant_attempts.if_array()) {
    for (std::size_t i = 0; i < attempts->size() && i < 2; ++i) {
      static const bj::object kNone;
      const bj::object& a = (*attempts)[i].is_object() ? (*attempts)[i].get_object() : kNone;
      std::uint64_t hits = 0;
      if (const bj::value* h = a.if_contains("hitCount")) {
        if (h->is_uint64()) hits = h->get_uint64();
        if (h->is_int64() && h->get_int64() >= 0) hits = static_cast<std::uint64_t>(h->get_int64());
      }
      bj::array degraded;
      if (const bj::value* status = a.if_contains("status");
          status != nullptr && status->is_string() && status->get_string() == "failed") {
        degraded.emplace_back(text_or(a, "error", "search failed"));
      }
      rounds.push_back(round_of(i + 2, i == 0 ? "follow_up_query" : "conflict_or_gap_check",
                                text_or(a, "query", "follow-up"),
                                text_or(a, "providerId", "nuvra-search"), hits, 0,
                                std::move(degraded), {}));
    }
  }
  const bool has_follow_up = std::any_of(rounds.begin(), rounds.end(), [](const bj::object& r) {
    return r.at("purpose").get_string() == "follow_up_query";
  });
  if (plan.deep_research && plan.deep_research->max_rounds > 1 && !has_follow_up) {
    const std::string query =
        plan.query_variants.size() >= 2 ? plan.query_variants[1] : plan.query + " evidence";
    rounds.push_back(round_of(2, "follow_up_query", query, first_provider(plan), 0, 0,
                              bj::array{"follow_up_not_executed"}, {}));
  }
  return rounds;
}

bj::object build_research_record(const bj::value& variants_record, const SearchPlan& plan,
                                  std::uint64_t read_count, std::uint64_t deduped_count,
                                  std::span<const NormalizedSearchResult> results,
                                  std::span<const SourceQualityScore> scores,
                                  std::span<const EvidenceConflict> conflicts,
                                  const ResearchVerifier& verifier) {
  bj::object record = variants_record.is_object() ? variants_record.get_object() : bj::object();
  if (!research_mode(plan)) return record;
  put(record, "mode", "research");
  put(record, "readResultCount", read_count);
  put(record, "dedupedCount", deduped_count);
  bj::array conflict_values;
  for (const EvidenceConflict& c : conflicts) conflict_values.push_back(to_json_value(c));
  put(record, "conflictCheck",
      bj::object{{"status", conflicts.empty() ? "passed" : "needs_review"},
                 {"duplicateGroupsRemoved", deduped_count},
                 {"conflictCount", conflicts.size()},
                 {"conflicts", std::move(conflict_values)}});
  const bj::value* attempts = record.if_contains("variantAttempts");
  std::vector<bj::object> rounds =
      build_research_rounds(attempts != nullptr ? *attempts : bj::value(), plan, results);
  const std::size_t round_count = rounds.size();
  bj::array steps;
  for (bj::object& r : rounds) steps.emplace_back(std::move(r));
  put(record, "steps", std::move(steps));
  bj::array types;
  for (std::string& t : distinct_source_types(scores)) types.emplace_back(std::move(t));
  const auto flagged = std::count_if(scores.begin(), scores.end(), [](const SourceQualityScore& s) {
    return !s.quality_flags.empty();
  });
  put(record, "sourceQuality",
      bj::object{{"sourceCount", scores.size()},
                 {"sourceTypes", std::move(types)},
                 {"flaggedCount", static_cast<std::uint64_t>(flagged)}});
  put(record, "verifier", to_json_value(verifier));
  if (const DeepResearchPlan* deep = plan.deep_research ? &*plan.deep_research : nullptr) {
    const bj::value* status = record.if_contains("status");
    std::string deep_status = "ready";
    if (verifier.status == "blocked") {
      deep_status = "blocked";
    } else if (status != nullptr && status->is_string() && status->get_string() == "degraded") {
      deep_status = "degraded";
    }
    bj::array required;
    for (const std::string& t : deep->required_source_types) required.emplace_back(t);
    const bj::value* reasons = record.if_contains("degradedReasons");
    put(record, "deep",
        bj::object{{"status", deep_status},
                   {"roundCount", std::min<std::uint64_t>(deep->max_rounds, round_count)},
                   {"maxRounds", deep->max_rounds},
                   {"maxReadResults", deep->max_read_results},
                   {"minimumEvidenceCount", deep->minimum_evidence_count},
                   {"requiredSourceTypes", std::move(required)},
                   {"verifierStatus", verifier.status},
                   {"degradedReasons", reasons != nullptr ? *reasons : bj::value(bj::array())}});
  }
  put(record, "synthesisEvidenceRefs", refs_of(results, 8));
  return record;
}

std::uint32_t private_index_count(const SearchRequest& request,
                                  std::span<const operations::OperationsDocumentEntry> entries) {
  const std::set<std::string> wanted = query_token_set(request.query);
  if (wanted.empty()) return 0;
  std::uint32_t count = 0;
  for (const operations::OperationsDocumentEntry& entry : entries) {
    if (count >= 8) break;
    std::string tags;
    for (const std::string& t : entry.tags) {
      if (!tags.empty()) tags += ' ';
      tags += t;
    }
    const std::set<std::string> have = query_token_set(entry.title + " " + entry.path + " " + tags);
    const bool shares = std::any_of(have.begin(), have.end(),
                                    [&](const std::string& t) { return wanted.contains(t); });
    if (shares) ++count;
  }
  return count;
}

EvidenceLayers build_evidence_layers(const SearchPlan& plan, std::string_view provider_id,
                                     std::span<const NormalizedSearchResult> results,
                                     std::span<const bj::value> attempts,
                                     std::uint32_t private_count) {
  EvidenceLayers layers;
  if (private_count > 0) {
    layers.owned_sources.push_back({"private_index", "private_index:operations-documents",
                                    "Nuvra private index",
                                    "nuvra:private-index:operations-documents",
                                    std::min<std::uint32_t>(private_count * 24, 240)});
  }
  const std::size_t first = std::min<std::size_t>(results.size(), 5);
  if (provider_id == "nuvra-search") {
    for (std::size_t i = 0; i < first; ++i) {
      const NormalizedSearchResult& r = results[i];
      layers.owned_sources.push_back(
          {"nuvra_fallback", r.evidence_ref, r.title, r.url, token_estimate(r.snippet)});
    }
  }
  for (std::size_t i = 0; i < first; ++i) {
    const NormalizedSearchResult& r = results[i];
    if (!r.extracted) continue;
    layers.owned_sources.push_back(
        {"web_cache", "web_cache:" + r.evidence_ref, r.title, r.url,
         token_estimate(r.extracted->preview ? *r.extracted->preview : r.snippet)});
  }
  layers.owned_core_status =
      !results.empty() || !layers.owned_sources.empty() ? "ready" : "blocked";
  for (const NormalizedSearchResult& r : results) {
    if (layers.source_graph_refs.size() >= 16) break;
    std::string ref = "source_graph:" + publisher_domain(r.url);
    if (std::find(layers.source_graph_refs.begin(), layers.source_graph_refs.end(), ref) ==
        layers.source_graph_refs.end()) {
      layers.source_graph_refs.push_back(std::move(ref));
    }
  }
  layers.research_dossier_ref =
      "research_dossier:" + plan.search_mode + ":" + slug_text(plan.query);
  for (const bj::value& a : attempts) {
    const bj::object* o = a.if_object();
    const bj::value* id = o != nullptr ? o->if_contains("providerId") : nullptr;
    if (id != nullptr && id->is_string() && id->get_string() != "nuvra-search") {
      layers.external_provider_diagnostics.push_back(a);
    }
  }
  return layers;
}

}  // namespace nuvra::domain::nuvra_search
