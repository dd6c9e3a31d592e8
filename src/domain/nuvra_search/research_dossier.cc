#include "domain/nuvra_search/research_dossier.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/nuvra_search/research_fallbacks.h"
#include "domain/nuvra_search/search_outcome.h"
#include "domain/nuvra_search/source_urls.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::nuvra_search {
namespace {

namespace bj = boost::json;

bool contains_text(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The first pointer whose value is a non-blank string, trimmed.
std::optional<std::string> first_text(const bj::value& v,
                                      std::initializer_list<std::string_view> pointers) {
  for (std::string_view p : pointers) {
    const bj::value* found = json_at_pointer(v, p);
    if (found != nullptr && found->is_string() && !is_blank(found->get_string())) {
      return std::string(trim(found->get_string()));
    }
  }
  return std::nullopt;
}

std::vector<std::string> non_blank_strings(const bj::array& list) {
  std::vector<std::string> out;
  for (const bj::value& v : list) {
    if (v.is_string() && !is_blank(v.get_string())) out.emplace_back(trim(v.get_string()));
  }
  return out;
}

std::string_view mode_word(std::string_view mode) {
  if (mode == "fresh_news") return "FreshNews";
  if (mode == "research") return "Research";
  return "Quick";
}

std::optional<bj::object> object_from(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed->get_object();
}

// A JSON object, possibly fenced or with words around it; none for anything else.
std::optional<bj::object> reply_object(std::string_view reply) {
  const std::string_view text = trim(reply);
  if (text.empty()) return std::nullopt;
  if (auto parsed = json::parse(text)) {
    if (parsed->is_object()) return parsed->get_object();
    return std::nullopt;
  }
  std::string_view rest = text;
  if (rest.starts_with("```json")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("```")) {
    rest.remove_prefix(3);
  }
  if (rest.ends_with("```")) {
    rest.remove_suffix(3);
    if (auto parsed = json::parse(trim(rest))) {
      if (parsed->is_object()) return parsed->get_object();
      return std::nullopt;
    }
  }
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return std::nullopt;
  }
  return object_from(text.substr(open, close - open + 1));
}

bool asks_for_synthesis(const bj::value& extra) {
  for (std::string_view p : {"/synthesizeDossierWithAi", "/aiDossier", "/researchDossier"}) {
    if (const bj::value* v = json_at_pointer(extra, p)) return v->is_bool() && v->get_bool();
  }
  return false;
}

}  // namespace

GroundingGate evaluate_grounding_gate(const SearchPlan& plan,
                                      std::span<const EvidenceCluster> clusters,
                                      std::span<const SourceQualityScore> scores) {
  GroundingGate gate;
  for (const EvidenceCluster& c : clusters) {
    gate.answer_evidence_refs.insert(gate.answer_evidence_refs.end(),
                                     c.primary_evidence_refs.begin(), c.primary_evidence_refs.end());
    gate.answer_evidence_refs.insert(gate.answer_evidence_refs.end(),
                                     c.secondary_evidence_refs.begin(),
                                     c.secondary_evidence_refs.end());
  }
  gate.required_cluster_count = 1;
  auto verdict = [&](std::string status, std::optional<std::string> reason, std::string message) {
    gate.status = std::move(status);
    gate.reason_code = std::move(reason);
    gate.message = std::move(message);
    return gate;
  };
  if (clusters.empty() || gate.answer_evidence_refs.empty()) {
    gate.grounded_cluster_count = 0;
    if (plan.freshness_required) {
      return verdict("blocked", "fresh_source_unavailable",
                     "Fresh/news search did not find a date-verified source article.");
    }
    return verdict("blocked", "source_evidence_missing",
                   "Nuvra Search needs evidence clusters before producing a grounded answer.");
  }
  gate.grounded_cluster_count = clusters.size();
  if (plan.freshness_required) {
    auto fresh = [](const EvidenceCluster& c) { return c.freshness == "fresh"; };
    if (std::none_of(clusters.begin(), clusters.end(), fresh)) {
      return verdict("blocked", "fresh_source_unavailable",
                     "Fresh/news search needs at least one fresh evidence cluster.");
    }
    const bool primary = std::any_of(clusters.begin(), clusters.end(), [&](const auto& c) {
      return fresh(c) && (contains_text(c.source_types, "media") ||
                          contains_text(c.source_types, "official"));
    });
    if (!primary) {
      return verdict("degraded", "fresh_primary_source_missing",
                     "Fresh/news search found dated material, but no fresh official or "
                     "independent media source.");
    }
  }
  if (!scores.empty()) {
    const bool readable = std::any_of(scores.begin(), scores.end(), [&](const auto& s) {
      return contains_text(gate.answer_evidence_refs, s.evidence_ref) &&
             !contains_text(s.quality_flags, "low_content");
    });
    if (!readable && (plan.freshness_required || plan.deep_research)) {
      return verdict("degraded", "evidence_content_missing",
                     "Search found source records, but no readable evidence preview was "
                     "available for a grounded answer.");
    }
  }
  if (std::any_of(clusters.begin(), clusters.end(),
                  [](const auto& c) { return !c.conflict_evidence_refs.empty(); })) {
    return verdict("blocked", "conflict_unresolved",
                   "Conflicting evidence clusters require explicit handling before final answer.");
  }
  const bool low_authority = std::all_of(clusters.begin(), clusters.end(), [](const auto& c) {
    return !c.source_types.empty() &&
           std::all_of(c.source_types.begin(), c.source_types.end(), [](const std::string& t) {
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

std::string resolve_dossier_language(const SearchRequest& request, const SearchPlan& plan) {
  if (request.language) return *request.language;
  if (!plan.language.empty()) return plan.language;
  for (std::size_t i = 0; i < request.query.size();) {
    const char32_t c = next_utf8_scalar(request.query, i);
    if (c >= 0x4E00 && c <= 0x9FFF) return "zh-CN";
  }
  return "en";
}

const bj::object* find_dossier_object(const bj::value& input) {
  for (std::string_view p : {"/nuvraAiDossier", "/aiDossier", "/researchDossier", "/dossier"}) {
    const bj::value* v = json_at_pointer(input, p);
    if (v != nullptr && v->is_object()) return &v->get_object();
  }
  return nullptr;
}

std::vector<bj::object> evidence_items(std::span<const NormalizedSearchResult> results,
                                       std::size_t n) {
  std::vector<bj::object> out;
  for (std::size_t i = 0; i < results.size() && i < n; ++i) {
    const NormalizedSearchResult& r = results[i];
    out.push_back(bj::object{
        {"evidenceRef", r.evidence_ref},
        {"title", r.title},
        {"snippet", r.snippet},
        {"url", r.url},
        {"sourceName", r.source_name},
        {"publishedAt", r.published_at ? bj::value(*r.published_at) : bj::value(nullptr)},
        {"freshness", r.freshness},
        {"contentType", r.content_type}});
  }
  return out;
}

std::string dossier_prompt(const SearchRequest& request, const SearchPlan& plan,
                           std::span<const NormalizedSearchResult> results,
                           const SearchProviderResponse& response) {
  bj::array items;
  for (bj::object& item : evidence_items(results, 8)) items.emplace_back(std::move(item));
  const std::string lines[] = {
      "You are Nuvra Search's evidence synthesis layer.",
      "Create a concise multi-source research dossier for downstream presentation/document "
      "generation.",
      "Do not expose internal reasoning, provider payloads, or raw adapter diagnostics.",
      "Use the requested output language. If the user query is Chinese, write the dossier in "
      "Simplified Chinese unless explicitly asked otherwise.",
      "Return JSON only, with this shape:",
      R"({"status":"ready","language":"zh-CN","overview":"...","keyFindings":[{"claim":"...","summary":"...","impact":"...","risk":"...","observation":"...","evidenceRefs":["search_result:provider:1"]}],"presentationHints":{"headline":"...","sections":["..."]}})",
      "",
      "Query: " + request.query,
      "Output language: " + resolve_dossier_language(request, plan),
      "Search mode: " + std::string(mode_word(plan.search_mode)),
      "Provider summary: " + response.summary.value_or(""),
      "Sources:",
      json::write(items, json::Style::kPretty),
  };
  std::string prompt;
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    if (i > 0) prompt += '\n';
    prompt += lines[i];
  }
  return prompt;
}

std::optional<bj::value> synthesize_ai_dossier(const SearchRequest& request,
                                               const SearchPlan& plan,
                                               std::span<const NormalizedSearchResult> results,
                                               const SearchProviderResponse& response,
                                               const DossierModel& model) {
  if (!asks_for_synthesis(request.extra) || results.empty()) return std::nullopt;
  if (find_dossier_object(response.detail) != nullptr) return response.detail;
  if (!model) return std::nullopt;
  auto reply = model(dossier_prompt(request, plan, results, response));
  if (!reply) return std::nullopt;
  std::optional<bj::object> dossier = reply_object(reply->text);
  if (!dossier) return std::nullopt;
  if (!dossier->contains("status")) (*dossier)["status"] = "ready";
  if (!dossier->contains("language")) (*dossier)["language"] = resolve_dossier_language(request, plan);
  (*dossier)["provider"] = "ai_provider:" + reply->provider_id + "/" + reply->model;
  bj::object input = response.detail.is_object() ? response.detail.get_object() : bj::object();
  input["nuvraAiDossier"] = std::move(*dossier);
  return bj::value(std::move(input));
}

std::string fallback_dossier_overview(const SearchRequest& request, std::size_t result_count) {
  if (result_count == 0) return "No search evidence was available for " + request.query + ".";
  return request.query + " gathered " + std::to_string(result_count) + " source" +
         (result_count == 1 ? "" : "s") +
         "; AI synthesis was not available, so downstream surfaces should treat this as "
         "normalized evidence rather than a model-written dossier.";
}

std::optional<KeyFinding> key_finding_from_json(const bj::value& element) {
  KeyFinding f;
  auto claim = first_text(element, {"/claim", "/title"});
  if (!claim) return std::nullopt;
  f.claim = *claim;
  f.summary = first_text(element, {"/summary", "/description"}).value_or(f.claim);
  f.impact = first_text(element, {"/impact"}).value_or("");
  f.risk = first_text(element, {"/risk"}).value_or("");
  f.observation = first_text(element, {"/observation"});
  for (std::string_view p : {"/evidenceRefs", "/evidence_refs"}) {
    const bj::value* refs = json_at_pointer(element, p);
    if (refs != nullptr && refs->is_array()) {
      f.evidence_refs = non_blank_strings(refs->get_array());
      break;
    }
  }
  return f;
}

KeyFinding key_finding_from_result(const NormalizedSearchResult& result) {
  return fallback_key_findings(std::span<const NormalizedSearchResult>(&result, 1), 1).front();
}

ResearchDossier assemble_research_dossier(const SearchRequest& request, const SearchPlan& plan,
                                          std::vector<NormalizedSearchResult>& results,
                                          const bj::value& dossier_input) {
  ResearchDossier dossier;
  const bj::object* found = find_dossier_object(dossier_input);
  if (found == nullptr) {
    dossier.status = results.empty() ? "empty" : "fallback";
    dossier.language = resolve_dossier_language(request, plan);
    dossier.overview = fallback_dossier_overview(request, results.size());
    dossier.key_findings = fallback_key_findings(results, 3);
    dossier.presentation_hints = {request.query, first_result_titles(results, 4)};
    dossier.evidence_refs = first_evidence_refs(results, 5);
    return dossier;
  }
  const bj::value d(*found);
  dossier.language =
      first_text(d, {"/language", "/locale"}).value_or(resolve_dossier_language(request, plan));
  if (const bj::value* findings = json_at_pointer(d, "/keyFindings");
      findings != nullptr && findings->is_array()) {
    for (const bj::value& e : findings->get_array()) {
      if (auto f = key_finding_from_json(e)) dossier.key_findings.push_back(std::move(*f));
    }
  }
  if (const bj::value* hints = json_at_pointer(d, "/presentationHints")) {
    dossier.presentation_hints.headline = first_text(*hints, {"/headline", "/title"}).value_or("");
    if (const bj::value* sections = json_at_pointer(*hints, "/sections");
        sections != nullptr && sections->is_array()) {
      dossier.presentation_hints.sections = non_blank_strings(sections->get_array());
    }
  } else {
    dossier.presentation_hints = {request.query, first_result_titles(results, 4)};
  }
  for (const KeyFinding& f : dossier.key_findings) {
    for (const std::string& ref : f.evidence_refs) {
      auto r = std::find_if(results.begin(), results.end(),
                            [&](const NormalizedSearchResult& x) { return x.evidence_ref == ref; });
      if (r == results.end()) continue;
      r->claim = f.claim;
      r->summary = f.summary;
      if (!is_blank(f.impact)) r->impact = f.impact;
      if (!is_blank(f.risk)) r->risk = f.risk;
      r->observation = f.observation;
      r->language = dossier.language;
    }
  }
  for (const KeyFinding& f : dossier.key_findings) {
    dossier.evidence_refs.insert(dossier.evidence_refs.end(), f.evidence_refs.begin(),
                                 f.evidence_refs.end());
  }
  if (dossier.evidence_refs.empty()) {
    for (std::size_t i = 0; i < results.size() && i < 5; ++i) {
      if (!is_blank(results[i].evidence_ref)) dossier.evidence_refs.push_back(results[i].evidence_ref);
    }
  }
  std::sort(dossier.evidence_refs.begin(), dossier.evidence_refs.end());
  dossier.evidence_refs.erase(std::unique(dossier.evidence_refs.begin(), dossier.evidence_refs.end()),
                              dossier.evidence_refs.end());
  dossier.status = first_text(d, {"/status"}).value_or("ready");
  dossier.overview = first_text(d, {"/overview", "/summary"})
                         .value_or(fallback_dossier_overview(request, results.size()));
  dossier.provider = first_text(d, {"/provider", "/model", "/source"});
  return dossier;
}

std::vector<EvidenceConflict> detect_evidence_conflicts(
    std::span<const NormalizedSearchResult> results) {
  std::vector<EvidenceConflict> conflicts;
  for (const NormalizedSearchResult& r : results) {
    if (r.ranking_signals.duplicate_count != 0) {
      conflicts.push_back({"duplicate_cluster",
                           std::to_string(r.ranking_signals.duplicate_count) +
                               " duplicate or syndicated source(s) were grouped.",
                           {r.evidence_ref}});
      break;
    }
  }
  const bool any_fresh = std::any_of(results.begin(), results.end(),
                                     [](const auto& r) { return r.freshness == "fresh"; });
  std::vector<std::string> stale;
  for (const NormalizedSearchResult& r : results) {
    if (r.freshness == "stale") stale.push_back(r.evidence_ref);
  }
  if (any_fresh && !stale.empty()) {
    conflicts.push_back({"freshness_conflict",
                         "Fresh and stale sources discuss the same research topic.",
                         std::move(stale)});
  }
  bool official = false;
  std::vector<std::string> secondary;
  for (const NormalizedSearchResult& r : results) {
    const std::string type = classify_source_type(r.source_name, r.url);
    if (type == "official") official = true;
    if (type == "blog" || type == "media" || type == "forum") secondary.push_back(r.evidence_ref);
  }
  if (official && !secondary.empty()) {
    conflicts.push_back({"official_secondary_mismatch_check",
                         "Official and secondary sources both appear; synthesis must keep claims "
                         "evidence-backed.",
                         std::move(secondary)});
  }
  return conflicts;
}

SearchRunOutcome build_fresh_blocked_outcome(const SearchRequest& request, const SearchPlan& plan,
                                             const SearchTaskProfile& profile,
                                             const std::optional<std::string>& requested_provider,
                                             bool provider_fallback_enabled) {
  constexpr std::string_view kReason = "fresh_source_unavailable";
  const std::string message =
      "Fresh/news search requires a configured provider with time-range support.";
  SearchRunOutcome out;
  out.request = request;
  out.plan = plan;
  out.selected_provider_id = "nuvra-search";
  out.selected_provider_label = "Nuvra Search";
  out.provider_response.detail = bj::object{
      {"engine", "not_started"}, {"freshnessAdmission", "blocked"}, {"reasonCode", kReason}};
  out.task_profile = profile;
  if (!contains_text(out.task_profile.degraded_reasons, kReason)) {
    out.task_profile.degraded_reasons.emplace_back(kReason);
  }
  out.provider_attempts.push_back(bj::object{{"providerId", "nuvra-search"},
                                             {"status", "skipped"},
                                             {"reason", kReason},
                                             {"configured", true},
                                             {"selectedReason", "freshness_admission"}});
  out.content_digest.status = "blocked";
  out.content_digest.overview = message;
  out.content_digest.missing_quality_signals = {std::string(kReason)};
  out.research_dossier.status = "blocked";
  out.research_dossier.language = plan.language.empty() ? "en" : plan.language;
  out.research_dossier.overview = message;
  out.verifier.status = "blocked";
  out.verifier.blocker = VerifierBlocker{std::string(kReason), message, true};
  out.grounding_gate = GroundingGate{"blocked", std::string(kReason), message, 1, 0, {}};
  out.evidence_layers.owned_core_status = "not_started";
  out.requested_provider_id = requested_provider;
  out.provider_fallback_enabled = provider_fallback_enabled;
  out.research_record = bj::object{{"status", "blocked"},
                                   {"degradedReasons", bj::array{kReason}},
                                   {"freshnessAdmission", "blocked"}};
  out.timings = bj::object{{"providerMs", 0},
                           {"researchVariantsMs", 0},
                           {"normalizationAndExtractionMs", 0},
                           {"groundingAndDossierMs", 0},
                           {"totalMs", 0}};
  return out;
}

}  // namespace nuvra::domain::nuvra_search
