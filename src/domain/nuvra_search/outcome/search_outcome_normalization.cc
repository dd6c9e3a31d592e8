#include "domain/nuvra_search/outcome/search_outcome_normalization.h"

#include <mutex>
#include <optional>
#include <utility>

#include <boost/json.hpp>

#include "domain/connectors/service/builtin_routes.h"
#include "domain/connectors/web_search/web_search.h"
#include "domain/nuvra_search/search_capability.h"
#include "domain/nuvra_search/search_plan.h"
#include "domain/nuvra_search/source_urls.h"
#include "storage/sqlite/search_corpus/corpus_store.h"
#include "utils/installed_hooks.h"
#include "utils/record.h"

namespace nuvra::domain::nuvra_search {
namespace {

namespace bj = boost::json;
namespace corpus = storage::search_corpus;

std::mutex model_mutex;
DossierModel& installed_model() {
  static DossierModel model;
  return model;
}

DossierModel current_model() {
  std::lock_guard lock(model_mutex);
  return installed_model();
}

template <class T>
bj::array json_list(const std::vector<T>& items) {
  bj::array out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(to_json_value(item));
  return out;
}

bj::array text_list(const std::vector<std::string>& items) {
  bj::array out;
  for (const std::string& t : items) out.emplace_back(t);
  return out;
}

bj::value nullable(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

}  // namespace

void install_search_dossier_model(DossierModel model) {
  const bool installed = static_cast<bool>(model);
  std::lock_guard lock(model_mutex);
  installed_model() = std::move(model);
  if (installed) note_hook_installed("search_dossier_model");
}

std::string search_summary_text(std::string_view label, std::size_t provider_hits,
                                std::string_view query) {
  std::string out(label);
  out += " returned ";
  out += std::to_string(provider_hits);
  out += provider_hits == 1 ? " hit" : " hits";
  out += " for ";
  out += query;
  out += '.';
  return out;
}

Result<connectors::service::ConnectorActionResult> normalize_search_outcome(
    connectors::records::ResolvedConnectionRoute request, const bj::value& action_input,
    const bj::value& provider_context) {
  NUVRA_TRY_LET(SearchRequest parsed, parse_web_search_request(action_input));
  const std::string topic = search_topic_key(parsed.query);
  const CorpusScope scope =
      corpus::resolve_corpus_scope(request.grant.scope_kind, request.grant.scope_id, action_input);
  const std::optional<std::string> project =
      scope.scope_kind == "project" ? std::optional<std::string>(scope.scope_id) : std::nullopt;
  CorpusContext context;
  if (auto read = corpus::read_search_corpus_context(scope.organization_id, topic, {}, project)) {
    context = std::move(*read);
  }

  NUVRA_TRY_LET(SearchRunOutcome run,
                execute_search_capability(request.capability_id, action_input, request.connector_id,
                                          provider_context, context, current_model()));

  corpus::CorpusWriteInput write;
  write.scope = scope;
  write.query = parsed.query;
  write.topic = topic;
  write.results = run.results;
  write.domain_quality = run.domain_quality;
  write.clusters = run.clusters;
  write.content_digest = run.content_digest;
  write.grounding_gate = run.grounding_gate;
  write.source_graph_refs = run.evidence_layers.source_graph_refs;
  write.research_dossier_ref = run.evidence_layers.research_dossier_ref;
  const Status written = corpus::write_search_corpus(write);
  bj::object search_corpus{{"status", written ? "written" : "degraded"}};
  if (!written) {
    search_corpus["reasonCode"] = "search_corpus_write_failed";
    search_corpus["message"] = written.error().text();
  }
  search_corpus["domainQualitySignalCount"] = context.domain_quality.size();
  search_corpus["reusedDossierRef"] = context.reusable_dossier
                                          ? bj::value(context.reusable_dossier->dossier_ref)
                                          : bj::value(nullptr);
  search_corpus["sourceGraphSignalCount"] = context.source_graph_refs.size();

  const std::size_t extracted = std::ranges::count_if(
      run.results, [](const auto& r) { return r.extracted && r.extracted->status == "ready"; });
  const std::size_t deduped =
      run.hits.size() > run.results.size() ? run.hits.size() - run.results.size() : 0;
  const bool not_started = run.grounding_gate.reason_code &&
                           *run.grounding_gate.reason_code == "fresh_source_unavailable";
  bj::object execution{{"status", not_started ? "not_started" : "succeeded"}};
  if (not_started) execution["reasonCode"] = "fresh_source_unavailable";
  execution["routeProvider"] = request.connector_id;
  execution["selectedProvider"] =
      not_started ? bj::value(nullptr) : bj::value(run.selected_provider_id);
  const std::string status = run.verifier.status == "blocked" ? "blocked" : "ready";
  std::string summary = search_summary_text(run.selected_provider_label,
                                            run.provider_response.hits.size(), run.request.query);

  const bj::value plan = to_json_value(run.plan);
  const bj::value profile = to_json_value(run.task_profile);
  const bj::value research(run.research_record);
  const bj::array source_quality = json_list(run.quality_scores);
  const bj::array domain_quality = json_list(run.domain_quality);
  const bj::array clusters = json_list(run.clusters);
  const bj::value digest = to_json_value(run.content_digest);
  const bj::value dossier = to_json_value(run.research_dossier);
  const bj::array conflicts = json_list(run.conflicts);
  const bj::value verifier = to_json_value(run.verifier);
  const bj::value gate = to_json_value(run.grounding_gate);
  const EvidenceLayers& layers = run.evidence_layers;
  const bj::array owned = json_list(layers.owned_sources);
  const bj::array graph_refs = text_list(layers.source_graph_refs);
  const bj::array diagnostics(layers.external_provider_diagnostics.begin(),
                              layers.external_provider_diagnostics.end());
  const bj::array attempts(run.provider_attempts.begin(), run.provider_attempts.end());
  const bj::value requested = nullable(run.requested_provider_id);
  const bj::value timings(run.timings);

  bj::object output;
  output["query"] = run.request.query;
  output["limit"] = run.request.max_results;
  output["hitCount"] = run.hits.size();
  output["providerHitCount"] = run.provider_response.hits.size();
  output["hits"] = json_list(run.hits);
  output["providerHits"] = json_list(run.provider_response.hits);
  output["results"] = json_list(run.results);
  output["summary"] = nullable(run.provider_response.summary);
  output["provider"] = run.selected_provider_id;
  output["requestedProvider"] = requested;
  output["routeProvider"] = request.connector_id;
  output["searchPlan"] = plan;
  output["taskProfile"] = profile;
  output["research"] = research;
  output["sourceQuality"] = source_quality;
  output["sourceQualityDb"] = domain_quality;
  output["evidenceClusters"] = clusters;
  output["contentDigest"] = digest;
  output["researchDossier"] = dossier;
  output["conflicts"] = conflicts;
  output["verifier"] = verifier;
  output["groundingGate"] = gate;
  output["ownedSources"] = owned;
  output["sourceGraphRefs"] = graph_refs;
  output["researchDossierRef"] = layers.research_dossier_ref;
  output["externalProviderDiagnostics"] = diagnostics;
  output["ownedCoreStatus"] = layers.owned_core_status;
  output["searchCorpus"] = search_corpus;
  const bj::value* reasons = run.research_record.if_contains("degradedReasons");
  output["degradedReasons"] = reasons ? *reasons : bj::value(bj::array());
  output["quality"] = bj::object{{"normalizedResultCount", run.results.size()},
                                 {"extractedCount", extracted},
                                 {"dedupedCount", deduped},
                                 {"freshnessRequired", run.plan.freshness_required},
                                 {"searchMode", search_mode_text(run.plan.mode)}};
  output["providerFallback"] = bj::object{{"enabled", run.provider_fallback_enabled},
                                          {"selectedProvider", run.selected_provider_id},
                                          {"attempts", attempts}};
  output["executionOutcome"] = execution;
  output["timings"] = timings;

  bj::object metadata;
  metadata["adapterId"] = "web_search";
  metadata["providerId"] = run.selected_provider_id;
  metadata["routeProviderId"] = request.connector_id;
  metadata["capability"] = "web.search";
  metadata["queryNormalization"] =
      bj::object{{"limit", run.request.max_results},
                 {"locale", nullable(run.request.language)},
                 {"timeRange", nullable(run.request.recency)},
                 {"includeDomains", text_list(run.request.include_domains)},
                 {"excludeDomains", text_list(run.request.exclude_domains)},
                 {"safeSearch", run.request.safe_search ? bj::value(*run.request.safe_search)
                                                        : bj::value(nullptr)}};
  for (std::string_view key :
       {"searchPlan", "taskProfile", "research", "sourceQuality", "sourceQualityDb",
        "evidenceClusters", "contentDigest", "researchDossier", "conflicts", "verifier",
        "groundingGate", "ownedSources", "sourceGraphRefs", "researchDossierRef",
        "externalProviderDiagnostics", "ownedCoreStatus", "searchCorpus"}) {
    metadata[key] = output.at(key);
  }
  metadata["normalizedResultCount"] = run.results.size();
  metadata["providerDetail"] = run.provider_response.detail;
  metadata["providerFallback"] = bj::object{{"enabled", run.provider_fallback_enabled},
                                            {"requestedProvider", requested},
                                            {"selectedProvider", run.selected_provider_id},
                                            {"attempts", attempts}};
  metadata["executionOutcome"] = execution;
  metadata["timings"] = timings;

  connectors::service::ConnectorActionResult result;
  result.schema_version = 1;
  result.capability_id = request.capability_id;
  result.route = std::move(request);
  result.status = status;
  result.message = std::move(summary);
  result.output_json = std::move(output);
  result.detail_json = std::move(metadata);
  return result;
}

namespace {

Result<connectors::web_search::SearchOutcome> run_capability(
    const connectors::web_search::SearchCapabilityRequest& request, const bj::value& input,
    const bj::value& provider_context) {
  connectors::records::ResolvedConnectionRoute route;
  route.capability_id = request.capability_id;
  route.connector_id = request.connection_provider_id;
  route.grant.scope_kind = request.scope_kind;
  route.grant.scope_id = request.scope_id;
  NUVRA_TRY_LET(connectors::service::ConnectorActionResult result,
                normalize_search_outcome(std::move(route), input, provider_context));
  return connectors::web_search::SearchOutcome{std::move(result.status), std::move(result.message),
                                               std::move(result.output_json),
                                               std::move(result.detail_json)};
}

}  // namespace

void install_nuvra_search_capability() {
  connectors::web_search::install_search_capability(&run_capability);
}

connectors::service::WebSearchPlanView plan_connection_web_search(
    const connectors::web_search::WebSearchRequest& request) {
  SearchRequest planned;
  // The run itself searches a slide request's topic; so is it planned.
  planned.query = presentation_topic_query(request.query);
  planned.include_domains = request.include_domains;
  planned.exclude_domains = request.exclude_domains;
  planned.language = request.locale;
  planned.recency = request.time_range;
  planned.extra = request.options;
  planned.max_results = request.max_results;
  planned.safe_search = request.safe_search;
  const SearchPlan plan = plan_search(planned);
  return connectors::service::WebSearchPlanView{false, plan.provider_preference};
}

void install_nuvra_search_planner() {
  connectors::service::install_web_search_planner(&plan_connection_web_search);
}

}  // namespace nuvra::domain::nuvra_search
