// Research verifier, research record and evidence layers.
#include "domain/nuvra_search/research_verifier.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/nuvra_search/search_ranking.h"
#include "domain/nuvra_search/source_signals.h"
#include "domain/nuvra_search/source_urls.h"
#include "domain/shared_helpers/neighbour_routines.h"
#include "utils/record.h"

namespace nuvra::domain::nuvra_search {
namespace {

namespace bj = boost::json;

bool is_research(const SearchPlan& plan) { return plan.search_mode == "research"; }

// A page counts as read just when an extraction exists and its status is "ready"; an extraction in
// another state does not.
bool page_ready(const NormalizedSearchResult& r) {
  return r.extracted && r.extracted->status == "ready";
}

// An empty preference list names "nuvra-search", so a round carries a provider even when the plan
// prefers none.
std::string first_provider(const SearchPlan& plan) {
  return plan.provider_preference.empty() ? std::string("nuvra-search")
                                          : plan.provider_preference.front();
}

bj::object round_of(std::uint64_t number, std::string_view purpose, std::string query,
                    std::string provider, std::uint64_t result_count, std::uint64_t read_count,
                    bj::array degraded, bj::array refs) {
  return bj::object{{"round", number},           {"purpose", purpose},
                    {"query", std::move(query)}, {"provider", std::move(provider)},
                    {"resultCount", result_count}, {"readCount", read_count},
                    {"degradedReasons", std::move(degraded)}, {"evidenceRefs", std::move(refs)}};
}

// A missing key and a value of another type both give nullopt, so callers can add their default
// with value_or. An empty string is returned as it is and does not trigger that default.
std::optional<std::string> string_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

// The rule works one way: a research source meets a demand for an official one, but an official
// source does not meet a demand for research.
bool source_type_satisfies(std::string_view required, std::string_view actual) {
  return required == actual || (required == "official" && actual == "research");
}

std::vector<std::string> distinct_source_types(std::span<const SourceQualityScore> scores) {
  std::vector<std::string> types;
  for (const SourceQualityScore& s : scores) {
    // Sources of unknown type add nothing, so a run made up of them has zero types and fails the
    // diversity check in the same way as a run with one type.
    if (s.source_type != "unknown") push_unique_text(types, s.source_type);
  }
  return types;
}

// Scores belong to results by index, so both lists must be in the same order; entries past the end
// of the shorter one are ignored. Domains are added to the caller's set, which is not cleared
// first. An empty key or the placeholder "web" names no publisher and is skipped.
void primary_evidence_domains(std::span<const NormalizedSearchResult> results,
                              std::span<const SourceQualityScore> scores, bool freshness_required,
                              std::set<std::string>& domains) {
  for (std::size_t i = 0; i < results.size() && i < scores.size(); ++i) {
    if (!is_primary_evidence_candidate(scores[i], freshness_required)) continue;
    std::string key = shared_helpers::registrable_domain_of_host(results[i].source_name);
    if (!key.empty() && key != "web") domains.insert(std::move(key));
  }
}

// Counts are gathered first and then checked in a fixed order, and the first check that fails
// supplies the single blocker. A plan that is not research returns early with "not_required" and
// its counts untouched.
ResearchVerifier build_research_verifier(const SearchPlan& plan,
                                         std::span<const NormalizedSearchResult> results,
                                         std::span<const SourceQualityScore> scores,
                                         std::span<const EvidenceConflict> conflicts) {
  ResearchVerifier v;
  if (!is_research(plan)) {
    v.status = "not_required";
    return v;
  }
  // A set makes several results with the same domain key count as one family, which is what the
  // check for independent publishers relies on.
  std::set<std::string> families;
  for (const NormalizedSearchResult& r : results) {
    v.evidence_ref_count += r.evidence_ref.empty() ? 0 : 1;
    v.fresh_evidence_count += r.freshness == "fresh" ? 1 : 0;
    std::string key = shared_helpers::registrable_domain_of_host(r.source_name);
    if (!key.empty() && key != "web") families.insert(std::move(key));
  }
  v.source_type_count = distinct_source_types(scores).size();
  v.source_family_count = families.size();
  std::set<std::string> primary;
  primary_evidence_domains(results, scores, plan.freshness_required, primary);
  v.research_grade_source_family_count = primary.size();

  const std::optional<DeepResearchPlan>& deep = plan.deep_research;
  // These defaults hold for a research plan without a deep plan: two pieces of evidence and no
  // demands on source types. An empty list of required types also counts as covered, because
  // all_of is true for an empty range.
  std::uint64_t minimum = 2;
  bool types_covered = true;
  if (deep) {
    minimum = deep->minimum_evidence_count;
    types_covered = std::ranges::all_of(deep->required_source_types, [&](const std::string& type) {
      return std::ranges::any_of(scores, [&](const SourceQualityScore& s) {
        return source_type_satisfies(type, s.source_type);
      });
    });
  }
  // The demand cannot exceed the number of results: a minimum of 5 with 3 results asks for 3
  // references. With no results it is still 1 for a positive minimum, so an empty run is blocked
  // rather than passed.
  const std::uint64_t needed =
      std::min<std::uint64_t>(minimum, results.empty() ? 1 : results.size());
  // The three diversity checks apply just to a deep plan with two or more results, since a single
  // result could not come from two publishers.
  const bool enough_results = deep && results.size() >= 2;
  auto block = [&](std::string code, std::string message) {
    v.blocker = VerifierBlocker{std::move(code), std::move(message), true};
  };
  // The order decides which code is reported. Two referenced results of one type from one
  // publisher, with the earlier checks met, give "source_diversity_missing", although the family
  // check would fail as well.
  if (v.evidence_ref_count < needed) {
    block("source_evidence_missing", "Deep research did not collect enough source evidence.");
  } else if (v.fresh_evidence_count == 0 && plan.freshness_required) {
    block("fresh_source_missing", "Fresh research needs at least one fresh source.");
  } else if (!types_covered) {
    block("required_source_type_missing",
          "Deep research did not collect all required source types.");
  } else if (enough_results && v.source_type_count <= 1) {
    block("source_diversity_missing",
          "Deep research needs more than one source type when enough results are available.");
  } else if (enough_results && v.source_family_count <= 1) {
    block("source_family_diversity_missing",
          "Deep research needs evidence from more than one independent publisher.");
  } else if (enough_results && v.research_grade_source_family_count <= 1) {
    block("research_grade_source_missing",
          "Deep research needs directly relevant evidence from two independent primary or "
          "professional publishers.");
  } else if (std::ranges::any_of(conflicts, [](const EvidenceConflict& c) {
               // Conflicts with another reason code do not block; they still appear in the
               // research record built below.
               return c.reason_code == "freshness_conflict";
             })) {
    block("conflict_unresolved", "Deep research found unresolved freshness conflicts.");
  }
  v.status = v.blocker ? "blocked" : "passed";
  return v;
}

// Round 1 describes the main query, and up to two variant attempts follow as rounds 2 and 3. If
// the attempts are null or not an array, round 1 stands alone unless the deep plan calls for a
// follow-up.
bj::array build_research_rounds(const bj::value& variant_attempts, const SearchPlan& plan,
                                std::span<const NormalizedSearchResult> results) {
  bj::array rounds;
  bj::array first_refs;
  std::uint64_t read = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Ready pages are counted over all results, while just the first six give a reference, empty
    // ones included.
    read += page_ready(results[i]) ? 1 : 0;
    if (i < 6) first_refs.emplace_back(results[i].evidence_ref);
  }
  rounds.emplace_back(round_of(1, "primary_query", plan.query, first_provider(plan), results.size(),
                               read, {}, std::move(first_refs)));
  bool follow_up = false;
  if (const bj::array* attempts = variant_attempts.if_array()) {
    for (std::size_t i = 0; i < attempts->size() && i < 2; ++i) {
      // An attempt that is not an object is read as an empty one, so it still gets its round, with
      // the query "follow-up", the provider "nuvra-search" and zero hits.
      const bj::object empty;
      const bj::object& a = (*attempts)[i].is_object() ? (*attempts)[i].get_object() : empty;
      const std::string_view purpose = i == 0 ? "follow_up_query" : "conflict_or_gap_check";
      // The first attempt sets this even if it failed, because the flag records that a follow-up
      // was tried and not that it found anything.
      follow_up = follow_up || i == 0;
      std::uint64_t hits = 0;
      if (const bj::value* count = a.if_contains("hitCount")) {
        // Boost.JSON keeps signed and unsigned integers as separate kinds, and parsed small
        // numbers are signed, so both are read. A negative, fractional or missing count stays 0
        // instead of wrapping round to a huge number.
        if (count->is_uint64()) hits = count->get_uint64();
        if (count->is_int64() && count->get_int64() >= 0) {
          hits = static_cast<std::uint64_t>(count->get_int64());
        }
      }
      bj::array degraded;
      if (string_member(a, "status") == "failed") {
        degraded.emplace_back(string_member(a, "error").value_or("search failed"));
      }
      rounds.emplace_back(round_of(i + 2, purpose, string_member(a, "query").value_or("follow-up"),
                                   string_member(a, "providerId").value_or("nuvra-search"), hits, 0,
                                   std::move(degraded), {}));
    }
  }
  if (plan.deep_research && plan.deep_research->max_rounds > 1 && !follow_up) {
    std::string query = plan.query_variants.size() >= 2 ? plan.query_variants[1]
                                                        : plan.query + " evidence";
    rounds.emplace_back(round_of(2, "follow_up_query", std::move(query), first_provider(plan), 0,
                                 0, bj::array{"follow_up_not_executed"}, {}));
  }
  return rounds;
}

bj::object build_research_record(const bj::value& variants, const SearchPlan& plan,
                                 std::uint64_t read_count, std::uint64_t deduped_count,
                                 std::span<const NormalizedSearchResult> results,
                                 std::span<const SourceQualityScore> scores,
                                 std::span<const EvidenceConflict> conflicts,
                                 const ResearchVerifier& verifier) {
  // The record starts as a copy of the variants, so their members survive unless a key below
  // replaces them. A plan that is not research gets that copy back with nothing added, and
  // variants that are not an object count as empty.
  bj::object record = variants.is_object() ? variants.get_object() : bj::object();
  if (!is_research(plan)) return record;
  record["mode"] = "research";
  record["readResultCount"] = read_count;
  record["dedupedCount"] = deduped_count;
  bj::array conflict_list;
  for (const EvidenceConflict& c : conflicts) conflict_list.push_back(to_json_value(c));
  record["conflictCheck"] = bj::object{{"status", conflicts.empty() ? "passed" : "needs_review"},
                                       {"duplicateGroupsRemoved", deduped_count},
                                       {"conflictCount", conflicts.size()},
                                       {"conflicts", std::move(conflict_list)}};
  // This pointer leads into the record itself, and adding a key may move the record's storage. The
  // rounds are therefore built from it before "steps" is inserted.
  const bj::value* attempts = record.if_contains("variantAttempts");
  bj::array steps = build_research_rounds(attempts ? *attempts : bj::value(), plan, results);
  // The size is taken before the move, as the moved array can no longer be relied on for it.
  const std::size_t step_count = steps.size();
  record["steps"] = std::move(steps);
  bj::array types;
  for (const std::string& t : distinct_source_types(scores)) types.emplace_back(t);
  // A source counts once however many flags it has.
  const auto flagged = std::ranges::count_if(
      scores, [](const SourceQualityScore& s) { return !s.quality_flags.empty(); });
  record["sourceQuality"] = bj::object{{"sourceCount", scores.size()},
                                       {"sourceTypes", std::move(types)},
                                       {"flaggedCount", flagged}};
  record["verifier"] = to_json_value(verifier);
  if (const std::optional<DeepResearchPlan>& deep = plan.deep_research) {
    const bj::value* status = record.if_contains("status");
    // A blocked verifier outranks a degraded search: when both hold, the status is "blocked".
    // "degraded" comes from the status the variants brought along, and a missing or different
    // status gives "ready".
    const std::string deep_status = verifier.status == "blocked" ? "blocked"
                                    : status && status->is_string() && status->get_string() == "degraded"
                                        ? "degraded"
                                        : "ready";
    bj::array required;
    for (const std::string& t : deep->required_source_types) required.emplace_back(t);
    const bj::value* reasons = record.if_contains("degradedReasons");
    // The round count is capped at the plan's maximum, so three steps with a maximum of two report
    // 2. The right side of the assignment is evaluated first, so the reasons are copied out of the
    // record before inserting "deep" can move them.
    record["deep"] = bj::object{
        {"status", deep_status},
        {"roundCount", std::min<std::uint64_t>(deep->max_rounds, step_count)},
        {"maxRounds", deep->max_rounds},
        {"maxReadResults", deep->max_read_results},
        {"minimumEvidenceCount", deep->minimum_evidence_count},
        {"requiredSourceTypes", std::move(required)},
        {"verifierStatus", verifier.status},
        {"degradedReasons", reasons ? *reasons : bj::value(bj::array())}};
  }
  bj::array synthesis;
  // The first eight results are listed in order, and an empty reference keeps its place.
  for (std::size_t i = 0; i < results.size() && i < 8; ++i) {
    synthesis.emplace_back(results[i].evidence_ref);
  }
  record["synthesisEvidenceRefs"] = std::move(synthesis);
  return record;
}

// The texts "a" and "b" with the tags "x" and "y" give "a b x y". Without tags the text ends in a
// blank.
std::string private_index_entry_text(std::string_view first, std::string_view second,
                                     std::span<const std::string> tags) {
  std::string joined_tags;
  for (const std::string& tag : tags) {
    if (!joined_tags.empty()) joined_tags += ' ';
    joined_tags += tag;
  }
  return std::string(first) + " " + std::string(second) + " " + joined_tags;
}

// An entry counts as soon as it shares one token with the query, however many others it shares. A
// query without tokens matches nothing and returns 0 before any entry is split.
std::uint32_t private_index_count(const SearchRequest& request,
                                  std::span<const std::string> entry_texts) {
  const std::set<std::string> wanted = query_token_set(request.query);
  if (wanted.empty()) return 0;
  std::uint32_t count = 0;
  for (const std::string& text : entry_texts) {
    // Counting stops at eight, so the result means "at least eight" once it reaches that number,
    // and the remaining entries are not tokenized.
    if (count >= 8) break;
    const std::set<std::string> have = query_token_set(text);
    if (std::ranges::any_of(have, [&](const std::string& t) { return wanted.contains(t); })) {
      ++count;
    }
  }
  return count;
}

EvidenceLayers build_evidence_layers(const SearchPlan& plan, std::string_view provider_id,
                                     std::span<const NormalizedSearchResult> results,
                                     std::span<const bj::value> attempts,
                                     std::uint32_t private_count) {
  EvidenceLayers layers;
  // The whole index appears as one source whose size grows by 24 for each match and is capped at
  // 240: three matches give 72, and eight give 192.
  if (private_count > 0) {
    layers.owned_sources.push_back({"private_index", "private_index:operations-documents",
                                    "Nuvra private index", "nuvra:private-index:operations-documents",
                                    std::min<std::uint32_t>(private_count * 24, 240)});
  }
  // Results count as owned here just when the built-in provider delivered them; for another
  // provider they can still enter through the cache block that follows.
  if (provider_id == "nuvra-search") {
    for (std::size_t i = 0; i < results.size() && i < 5; ++i) {
      const NormalizedSearchResult& r = results[i];
      layers.owned_sources.push_back(
          {"nuvra_fallback", r.evidence_ref, r.title, r.url, token_estimate(r.snippet)});
    }
  }
  // This limit counts extracted results and not positions, so an extracted page far down the list
  // can still be taken. In a "nuvra-search" run one result may be listed twice, here under its
  // reference with the "web_cache:" prefix.
  std::size_t cached = 0;
  for (const NormalizedSearchResult& r : results) {
    if (cached >= 5) break;
    if (!r.extracted) continue;
    ++cached;
    layers.owned_sources.push_back(
        {"web_cache", "web_cache:" + r.evidence_ref, r.title, r.url,
         token_estimate(r.extracted->preview ? *r.extracted->preview : r.snippet)});
  }
  // This comes after the owned sources are filled because they count too: a private index match
  // makes the core ready even with no results.
  layers.owned_core_status =
      !results.empty() || !layers.owned_sources.empty() ? "ready" : "blocked";
  for (const NormalizedSearchResult& r : results) {
    // The limit is on the references collected, not on the results looked at.
    if (layers.source_graph_refs.size() >= 16) break;
    push_unique_text(layers.source_graph_refs, "source_graph:" + publisher_domain(r.url));
  }
  layers.research_dossier_ref =
      "research_dossier:" + plan.search_mode + ":" + slug_text(plan.query);
  // Whole attempts are copied in their order. Those of the built-in provider are left out, as are
  // those that are not objects or lack a text "providerId", since they cannot be tied to an
  // external provider.
  for (const bj::value& attempt : attempts) {
    const bj::object* o = attempt.if_object();
    const bj::value* id = o ? o->if_contains("providerId") : nullptr;
    if (id && id->is_string() && id->get_string() != "nuvra-search") {
      layers.external_provider_diagnostics.push_back(attempt);
    }
  }
  return layers;
}

}  // namespace nuvra::domain::nuvra_search
