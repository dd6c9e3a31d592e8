/*
 * Runs one web search from raw action input to a complete outcome record. Providers are tried in
 * route order until the hits of one pass the freshness check; the hits of its extra research
 * queries are then added, normalised into results and, for some plans, completed with page
 * contents. Scores, clusters, dossier, conflicts and verifier are derived from those results, so
 * pages have to be attached first. Once a provider is chosen, failed variant queries and page
 * reads are recorded and don't end the run. Results and scores are parallel lists, matched by
 * position.
 */
#include "domain/nuvra_search/search_capability.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "domain/nuvra_search/evidence_summary.h"
#include "domain/nuvra_search/freshness.h"
#include "domain/nuvra_search/page_fetch.h"
#include "domain/nuvra_search/provider_route.h"
#include "domain/nuvra_search/research_verifier.h"
#include "domain/nuvra_search/result_ranking.h"
#include "domain/nuvra_search/source_signals.h"
#include "domain/operations/document_index.h"

namespace nuvra::domain::nuvra_search {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time can't distort a timing. Fractions are cut
// off: 1.9 ms is reported as 1.
std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Keeps the member in the record with an explicit null, so readers find the same keys on each
// attempt.
bj::value nullable(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

// The members every attempt carries for its provider under this plan.
void add_route_members(bj::object& attempt, std::string_view id, const SearchPlan& plan) {
  attempt["providerRole"] = search_provider_role(id, plan);
  attempt["selectedReason"] = provider_selected_reason(id, plan);
  attempt["fallbackReason"] = nullable(provider_fallback_reason(id, plan));
}

// `configured` is derived from the status: only "skipped" gives false. A provider that failed or
// returned nothing still counts as configured, so a new status for missing configuration would
// have to be handled here.
bj::object attempt_of(std::string_view id, std::string_view status, const SearchPlan& plan) {
  bj::object attempt{{"providerId", id}, {"status", status}};
  add_route_members(attempt, id, plan);
  attempt["configured"] = status != "skipped";
  return attempt;
}

bj::array text_array(const std::vector<std::string>& texts) {
  bj::array out;
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

// `queryVariants` lists all the plan's variants, whether or not they were run; only
// `variantAttempts` tells which ones came back with an outcome.
bj::object variants_record(std::string_view status, const SearchPlan& plan, bj::array attempts,
                           const std::vector<std::string>& reasons) {
  return bj::object{{"status", status},
                    {"queryVariants", text_array(plan.query_variants)},
                    {"variantAttempts", std::move(attempts)},
                    {"degradedReasons", text_array(reasons)}};
}

// An exception pointer can't be read directly, so it is thrown again and caught by type. The
// pointer must not be null. The text is copied into the returned string before the exception is
// released.
std::string task_failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown task failure";
  }
}

struct Selected {
  std::string id, label;
  SearchProviderResponse response;
};

// The record goes into the research report, while the hits join the main provider's hits before
// normalisation.
struct VariantResult {
  bj::object record;
  std::vector<SearchHit> hits;
};

// Sends up to three further wordings of the query to the provider that won the main search, side
// by side. Problems end up as reasons in the record and not as an error, so the main hits survive
// a total failure here.
VariantResult run_research_variants(const SearchRequest& request, const SearchPlan& plan,
                                    const std::string& provider_id,
                                    const bj::value& provider_context) {
  // Two variants are the minimum because the one at index 0 is not run here; with a single variant
  // there would be nothing to send.
  if (plan.mode != SearchMode::kResearch || plan.query_variants.size() < 2) {
    return {variants_record("not_required", plan, {}, {}), {}};
  }
  if (!find_web_search_provider(provider_id)) {
    return {variants_record("degraded", plan, {},
                            {"provider " + provider_id + " unavailable for research variants"}),
            {}};
  }
  std::vector<std::future<ProviderTaskOutcome>> tasks;
  // Starts at index 1 and stops at three tasks: of five variants, those at 1, 2 and 3 run and the
  // one at 4 doesn't.
  for (std::size_t i = 1; i < plan.query_variants.size() && tasks.size() < 3; ++i) {
    SearchRequest variant = request;
    variant.query = plan.query_variants[i];
    // Each variant asks for 3 to 8 results whatever the request says: 1 becomes 3, 5 stays, 20
    // becomes 8.
    variant.max_results = std::clamp<std::uint32_t>(variant.max_results, 3, 8);
    // The async policy starts the work at once instead of waiting for `get`. `std::async` copies
    // its arguments, so the tasks don't share the caller's provider context. The number of tasks
    // so far, 0 to 2, serves as the position used for sorting later.
    tasks.push_back(std::async(std::launch::async, run_search_provider_task, provider_id,
                               plan.query_variants[i], tasks.size(), std::move(variant),
                               provider_context));
  }
  std::vector<std::string> reasons;
  std::vector<ProviderTaskOutcome> outcomes;
  for (std::future<ProviderTaskOutcome>& task : tasks) {
    // `get` rethrows whatever escaped the task. Such a task leaves a reason but no entry among the
    // attempts, since its outcome never arrived.
    try {
      outcomes.push_back(task.get());
    } catch (...) {
      reasons.emplace_back(
          "connection_provider_unavailable: research variant task did not complete");
    }
  }
  // Hits have to be joined in the order of the variants, not of completion, because normalisation
  // folds repeats into the first one it meets.
  std::ranges::stable_sort(outcomes, {}, &ProviderTaskOutcome::position);
  bj::array attempts;
  std::vector<SearchHit> hits;
  for (ProviderTaskOutcome& o : outcomes) {
    bj::object attempt{{"query", o.text}, {"providerId", o.provider_id}};
    // A provider error arrives as a value, unlike the exceptions above. It is written twice, in
    // the attempt and among the reasons, and the reasons decide the status below.
    if (o.outcome) {
      attempt["status"] = "succeeded";
      attempt["hitCount"] = o.outcome->hits.size();
      std::ranges::move(o.outcome->hits, std::back_inserter(hits));
    } else {
      attempt["status"] = "failed";
      attempt["error"] = o.outcome.error().text();
      reasons.push_back(o.text + ": " + o.outcome.error().text());
    }
    attempts.emplace_back(std::move(attempt));
  }
  // Without a failure the status is "ready", even if no variant found anything. With a failure,
  // the hits decide: two successes with hits and one failure give "partial", while a failure and
  // no hits at all give "degraded".
  const std::string_view status = reasons.empty() ? "ready"
                                  : !hits.empty() ? "partial"
                                                  : "degraded";
  return {variants_record(status, plan, std::move(attempts), reasons), std::move(hits)};
}

// Freshness is checked first, so a fresh plan reads 3 pages even if deep research asks for more.
// Otherwise only deep research reads pages, between 3 and 12: a limit of 1 becomes 3, and 20
// becomes 12.
std::size_t pages_to_read(const SearchPlan& plan) {
  if (plan.freshness_required) return 3;
  if (!plan.deep_research) return 0;
  return std::clamp<std::uint32_t>(plan.deep_research->max_read_results, 3, 12);
}

// Turns failures into pages with an error text, so the caller has no error path to handle.
// Positions count from the start of `selected`, which must therefore begin at the first result for
// them to fit the full list.
std::vector<std::pair<std::size_t, ExtractedPage>> read_pages(
    std::span<const NormalizedSearchResult> selected) {
  Result<SearchPageClient> client = build_search_page_client();
  if (!client) return pages_for_unavailable_client(selected, client.error().text());
  std::vector<std::pair<std::size_t, ExtractedPage>> pages;
  for (PageTask& task : spawn_page_fetches(selected, *client)) {
    try {
      // If `get` throws, nothing has been appended yet, so the handler adds the only entry for
      // this position.
      pages.emplace_back(task.first, task.second.get());
    } catch (...) {
      ExtractedPage failed;
      failed.status = "failed";
      failed.error = "extract task failed: " + task_failure_text(std::current_exception());
      pages.emplace_back(task.first, std::move(failed));
    }
  }
  std::ranges::stable_sort(pages, {}, &std::pair<std::size_t, ExtractedPage>::first);
  return pages;
}

// Without an index snapshot the list is empty, and the search goes on as if the private index held
// no documents.
std::vector<operations::OperationsDocumentEntry> private_index_entries() {
  std::optional<operations::DocumentIndexSnapshot> snapshot = operations::document_index_snapshot();
  if (!snapshot) return {};
  return std::move(snapshot->documents);
}

}  // namespace

// Fails for an unsupported capability, for unusable input, when no provider gave a response, or at
// the first provider problem if fallback is off. Empty or undated hits are no failure: the run
// continues with them.
Result<SearchRunOutcome> execute_search_capability(std::string_view capability_id,
                                                   const bj::value& action_input,
                                                   std::string_view connection_provider_id,
                                                   const bj::value& provider_context,
                                                   const CorpusContext& corpus_context,
                                                   const DossierModel& dossier_model) {
  const Clock::time_point total_start = Clock::now();
  if (capability_id != "web.search") {
    return fail("Nuvra Search 不支持 capability " + std::string(capability_id));
  }
  NUVRA_TRY_LET(SearchRequest request, parse_web_search_request(action_input));
  SearchPlan plan = plan_search(request);
  SearchTaskProfile profile = select_search_task_profile(request, plan);
  const std::optional<std::string> requested = requested_search_provider(action_input);
  boost::system::error_code ec;
  const bj::value* disable = action_input.find_pointer("/disableProviderFallback", ec);
  // Fallback is on unless the member is a JSON true. A missing member, the text "true" or the
  // number 1 leaves it on.
  const bool fallback = !(disable != nullptr && disable->is_bool() && disable->as_bool());

  // Decided before any provider is called: a request for fresh results with no usable provider on
  // its route ends here with a blocked outcome.
  if (plan.freshness_required &&
      !route_has_usable_provider(provider_context, connection_provider_id, plan, requested,
                                 fallback)) {
    return build_fresh_blocked_outcome(request, plan, profile, requested, fallback);
  }

  // Provider fallback.
  const Clock::time_point provider_start = Clock::now();
  std::vector<bj::value> attempts;
  std::vector<std::string> error_lines;
  std::optional<Selected> selected, candidate;
  for (const std::string& id :
       search_provider_route(provider_context, connection_provider_id, plan, requested, fallback)) {
    std::optional<WebSearchProviderEntry> provider = find_web_search_provider(id);
    // An id with no registered provider is passed over without an attempt or an error line.
    if (!provider) continue;
    // The check function is tested for presence before it is called. A provider that needs
    // configuration but has no such function counts as not configured.
    if (provider->needs_configuration &&
        !(provider->is_configured && provider->is_configured(provider_context))) {
      bj::object attempt = attempt_of(id, "skipped", plan);
      attempt["reason"] = "not_configured";
      attempts.emplace_back(std::move(attempt));
      const std::string line =
          "connection_provider_auth_failed: " + provider->label + " is not configured";
      if (!fallback) return fail(line);
      error_lines.push_back(line);
      continue;
    }
    // A provider without a search function gets an ordinary error, so it takes the same path below
    // as a search that failed.
    Result<SearchProviderResponse> found =
        provider->search ? provider->search(provider_context, request)
                         : Result<SearchProviderResponse>(fail(
                               "connection_provider_unavailable: provider {} cannot search", id));
    if (!found) {
      bj::object attempt = attempt_of(id, "failed", plan);
      attempt["error"] = found.error().text();
      attempts.emplace_back(std::move(attempt));
      if (!fallback) return fail(found.error().text());
      error_lines.push_back(provider->label + ": " + found.error().text());
      continue;
    }
    const std::size_t n = found->hits.size();
    // The first response admitted ends the loop, and the providers after it are not called.
    if (freshness_admits(found->hits, plan.recency_days, plan.freshness_required, fallback)) {
      bj::object attempt = attempt_of(id, "succeeded", plan);
      attempt["hitCount"] = n;
      attempts.emplace_back(std::move(attempt));
      selected = Selected{id, provider->label, std::move(*found)};
      break;
    }
    bj::object attempt = attempt_of(id, n > 0 ? "freshness_unverified" : "empty", plan);
    attempt["hitCount"] = n;
    attempts.emplace_back(std::move(attempt));
    error_lines.push_back(provider->label + " returned " +
                          (n > 0 ? "no date-verified fresh hit" : "no hits"));
    // Holds the first response that has hits; an empty one gives way to whatever comes later. If A
    // returns none, B returns 4 and C returns 6, none of them admitted, B stays.
    if (!candidate || candidate->response.hits.empty()) {
      candidate = Selected{id, provider->label, std::move(*found)};
    }
  }
  // No response was admitted, so the held one is used. The run fails only if there is none,
  // meaning that each provider tried was skipped or failed. If all of them answered with no hits,
  // the run goes on with an empty list.
  if (!selected) {
    if (!candidate) {
      std::string joined;
      for (const std::string& line : error_lines) {
        if (!joined.empty()) joined += " | ";
        joined += line;
      }
      return fail("web.search providers failed: " + joined);
    }
    selected = std::move(candidate);
  }
  const std::uint64_t provider_ms = elapsed_ms(provider_start);

  // Research variants.
  const Clock::time_point research_start = Clock::now();
  VariantResult variants = run_research_variants(request, plan, selected->id, provider_context);
  const std::uint64_t research_ms = elapsed_ms(research_start);
  // Copied, not moved: the response is still needed for the dossier and is returned with the
  // provider's own hits, while this list also takes in those of the variants. The main hits stay
  // in front, so a repeat from a variant folds into them.
  std::vector<SearchHit> hits = selected->response.hits;
  std::ranges::move(variants.hits, std::back_inserter(hits));

  // Normalisation and page reads.
  const Clock::time_point normalization_start = Clock::now();
  std::vector<NormalizedSearchResult> results =
      normalize_search_hits(request, plan, selected->id, hits, corpus_context.domain_quality);
  // The bound by the list size is required, since `first` on the span below must not ask for more
  // than there is: 3 pages wanted with 2 results gives 2.
  const std::size_t n_pages = std::min(pages_to_read(plan), results.size());
  if (n_pages > 0) {
    // The span starts at the first result, so page positions are also indexes into `results`.
    // Reading is finished before the next call changes the list.
    const auto pages = read_pages(std::span<const NormalizedSearchResult>(results).first(n_pages));
    attach_extracted_pages(results, plan, pages);
  }
  const std::uint64_t normalization_ms = elapsed_ms(normalization_start);

  // Grounding and dossier.
  const Clock::time_point grounding_start = Clock::now();
  std::vector<SourceQualityScore> scores;
  scores.reserve(results.size());
  // The flag depends only on the plan and the chosen provider, so it is put on the scores of all
  // results or of none.
  const bool time_range_unsupported = plan.freshness_required && selected->id == "nuvra-search";
  for (const NormalizedSearchResult& result : results) {
    // One score is added per result in the same order; the calls below take both lists and rely on
    // this pairing.
    SourceQualityScore score = assess_search_source(result, plan);
    if (time_range_unsupported) score.quality_flags.emplace_back("fallback_time_range_unsupported");
    scores.push_back(std::move(score));
  }
  // These records are made from this run's results and handed back in the outcome. The ranking
  // above used the earlier ones from the corpus context.
  std::vector<DomainQualityRecord> domain_quality =
      build_domain_quality_records("organization", "default", results, scores);
  std::vector<EvidenceCluster> clusters = build_evidence_clusters(results, scores);
  GroundingGate gate = evaluate_grounding_gate(plan, clusters, scores);
  ContentDigest digest = build_content_digest(results, scores, clusters);
  std::optional<bj::value> dossier_input =
      synthesize_ai_dossier(request, plan, results, selected->response, dossier_model);
  // When no dossier came from the model step, the provider's detail takes its place, so the
  // dereference below is valid.
  if (!dossier_input) dossier_input = selected->response.detail;
  ResearchDossier dossier = assemble_research_dossier(request, plan, results, *dossier_input);
  std::vector<EvidenceConflict> conflicts = detect_evidence_conflicts(results);
  ResearchVerifier verifier = build_research_verifier(plan, results, scores, conflicts);
  std::uint32_t private_count = 0;
  // The index is read only for profiles that put the private corpus first; for others the count
  // stays 0.
  if (profile.private_corpus_first) {
    const auto entries = private_index_entries();
    private_count = private_index_count(request, entries);
  }
  EvidenceLayers layers =
      build_evidence_layers(plan, selected->id, results, attempts, private_count);
  // The presence of a page is tested first, because results that were not read have none. Pages
  // that failed are left out of the count.
  const std::uint64_t ready_pages = std::ranges::count_if(
      results, [](const auto& r) { return r.extracted && r.extracted->status == "ready"; });
  // Guarded because the sizes are unsigned and a negative difference would wrap. With 20 hits and
  // 8 results it gives 12, which includes hits dropped by filters, relevance or the result limit
  // as well as repeats.
  const std::uint64_t deduped = hits.size() > results.size() ? hits.size() - results.size() : 0;
  bj::object research = build_research_record(variants.record, plan, ready_pages, deduped, results,
                                              scores, conflicts, verifier);
  const std::uint64_t grounding_ms = elapsed_ms(grounding_start);

  SearchRunOutcome out;
  // The total also covers parsing and planning, so it can exceed the sum of the four stages. It is
  // taken before the outcome is filled.
  out.timings = bj::object{{"providerMs", provider_ms},
                           {"researchVariantsMs", research_ms},
                           {"normalizationAndExtractionMs", normalization_ms},
                           {"groundingAndDossierMs", grounding_ms},
                           {"totalMs", elapsed_ms(total_start)}};
  // The moves empty the local values, so anything that reads the plan, results, scores or selected
  // provider has to be placed above this line.
  out.request = std::move(request);
  out.plan = std::move(plan);
  out.selected_provider_id = std::move(selected->id);
  out.selected_provider_label = std::move(selected->label);
  out.provider_response = std::move(selected->response);
  out.hits = std::move(hits);
  out.results = std::move(results);
  out.task_profile = std::move(profile);
  out.provider_attempts = std::move(attempts);
  out.quality_scores = std::move(scores);
  out.domain_quality = std::move(domain_quality);
  out.clusters = std::move(clusters);
  out.content_digest = std::move(digest);
  out.research_dossier = std::move(dossier);
  out.conflicts = std::move(conflicts);
  out.verifier = std::move(verifier);
  out.grounding_gate = std::move(gate);
  out.evidence_layers = std::move(layers);
  out.requested_provider_id = requested;
  out.research_record = std::move(research);
  out.provider_fallback_enabled = fallback;
  return out;
}

}  // namespace nuvra::domain::nuvra_search
