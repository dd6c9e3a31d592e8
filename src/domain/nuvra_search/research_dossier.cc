// Research dossier assembly.
#include "domain/nuvra_search/research_dossier.h"

#include <algorithm>
#include <initializer_list>

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::nuvra_search {
namespace {

namespace bj = boost::json;

// The first of the pointers that holds a text that is not blank, trimmed.
std::optional<std::string> first_text(const bj::value& value,
                                      std::initializer_list<std::string_view> pointers) {
  // A missing path, a value of another type and a blank text are all passed over in the same way,
  // so {"claim": " ", "title": "T"} read with "/claim", "/title" gives "T". The error code
  // overload keeps a failed lookup from throwing.
  for (std::string_view pointer : pointers) {
    boost::system::error_code ec;
    const bj::value* v = value.find_pointer(pointer, ec);
    if (v && v->is_string() && !is_blank(v->get_string())) return std::string(trim(v->get_string()));
  }
  return std::nullopt;
}

std::vector<std::string> non_blank_strings(const bj::array& array) {
  std::vector<std::string> out;
  for (const bj::value& v : array) {
    if (v.is_string() && !is_blank(v.get_string())) out.emplace_back(trim(v.get_string()));
  }
  return out;
}

std::vector<std::string> first_titles(std::span<const NormalizedSearchResult> results) {
  std::vector<std::string> titles;
  // The limit counts results and not titles: a blank title among the first four leaves three
  // titles, and the fifth result is not drawn in. Titles are kept untrimmed.
  for (std::size_t i = 0; i < results.size() && i < 4; ++i) {
    if (!is_blank(results[i].title)) titles.push_back(results[i].title);
  }
  return titles;
}

}  // namespace

// A key that holds something other than an object does not stop the search, so {"aiDossier": 3,
// "researchDossier": {}} gives the second one. The returned pointer leads into the input, which
// must outlive it unchanged.
const bj::object* find_dossier_object(const bj::value& input) {
  for (std::string_view pointer : {"/nuvraAiDossier", "/aiDossier", "/researchDossier", "/dossier"}) {
    boost::system::error_code ec;
    const bj::value* v = input.find_pointer(pointer, ec);
    if (v && v->is_object()) return &v->get_object();
  }
  return nullptr;
}

std::string resolve_dossier_language(const SearchRequest& request, const SearchPlan& plan) {
  // A language set on the request wins even as an empty string, whereas an empty plan language
  // counts as unset.
  if (request.language) return *request.language;
  if (!plan.language.empty()) return plan.language;
  // The loop has no step of its own because next_utf8_scalar moves i past the character it reads.
  // One character from U+4E00 to U+9FFF is enough; kana or Hangul alone lies outside that range
  // and ends in "en".
  for (std::size_t i = 0; i < request.query.size();) {
    const char32_t c = next_utf8_scalar(request.query, i);
    if (c >= 0x4E00 && c <= 0x9FFF) return "zh-CN";
  }
  return "en";
}

std::string fallback_dossier_overview(const SearchRequest& request, std::size_t n) {
  if (n == 0) return "No search evidence was available for " + request.query + ".";
  return request.query + " gathered " + std::to_string(n) + " source" + (n == 1 ? "" : "s") +
         "; AI synthesis was not available, so downstream surfaces should treat this as "
         "normalized evidence rather than a model-written dossier.";
}

std::optional<KeyFinding> key_finding_from_json(const bj::value& element) {
  std::optional<std::string> claim = first_text(element, {"/claim", "/title"});
  if (!claim) return std::nullopt;
  KeyFinding f;
  // The summary has to be set before the next line moves the claim away, since it falls back to
  // that text. An element with just a title "Prices fell" gets this as both claim and summary.
  f.summary = first_text(element, {"/summary", "/description"}).value_or(*claim);
  f.claim = std::move(*claim);
  f.impact = first_text(element, {"/impact"}).value_or("");
  f.risk = first_text(element, {"/risk"}).value_or("");
  f.observation = first_text(element, {"/observation"});
  // The first spelling that holds an array wins, even if no usable reference is left in it after
  // the blanks are dropped; the two arrays are not merged.
  for (std::string_view pointer : {"/evidenceRefs", "/evidence_refs"}) {
    boost::system::error_code ec;
    const bj::value* refs = element.find_pointer(pointer, ec);
    if (refs && refs->is_array()) {
      f.evidence_refs = non_blank_strings(refs->get_array());
      break;
    }
  }
  return f;
}

KeyFinding key_finding_from_result(const NormalizedSearchResult& r) {
  KeyFinding f;
  // The stored title is set beforehand so that it stands, untrimmed, when every candidate in the
  // loop is blank. Otherwise the first usable text of summary, claim, snippet and title replaces
  // it, trimmed.
  f.claim = r.title;
  for (const std::optional<std::string>& text :
       {r.summary, r.claim, std::optional<std::string>(r.snippet),
        std::optional<std::string>(r.title)}) {
    if (text && !is_blank(*text)) {
      f.claim = std::string(trim(*text));
      break;
    }
  }
  f.summary = r.snippet;
  // The reference is taken over even when empty, so the list has exactly one entry.
  f.evidence_refs = {r.evidence_ref};
  return f;
}

// Without a dossier object the results are read but not changed. With one, its findings are also
// written into the results they cite, so callers that need the earlier values must copy them
// first.
ResearchDossier assemble_research_dossier(const SearchRequest& request, const SearchPlan& plan,
                                          std::vector<NormalizedSearchResult>& results,
                                          const bj::value& dossier_input) {
  ResearchDossier d;
  const std::string default_language = resolve_dossier_language(request, plan);
  const bj::object* found = find_dossier_object(dossier_input);
  if (found == nullptr) {
    d.status = results.empty() ? "empty" : "fallback";
    d.language = default_language;
    d.overview = fallback_dossier_overview(request, results.size());
    for (std::size_t i = 0; i < results.size() && i < 3; ++i) {
      d.key_findings.push_back(key_finding_from_result(results[i]));
    }
    d.presentation_hints = {request.query, first_titles(results)};
    // References keep the order of the results here and are not made unique, unlike in the path
    // below. An empty one among the first five is skipped without a replacement.
    for (std::size_t i = 0; i < results.size() && i < 5; ++i) {
      if (!results[i].evidence_ref.empty()) d.evidence_refs.push_back(results[i].evidence_ref);
    }
    return d;
  }
  // The object is copied into a value because first_text and its pointer lookups work on a value.
  const bj::value dossier(*found);
  d.language = first_text(dossier, {"/language", "/locale"}).value_or(default_language);
  if (const bj::value* findings = dossier.get_object().if_contains("keyFindings");
      findings && findings->is_array()) {
    for (const bj::value& element : findings->get_array()) {
      if (auto finding = key_finding_from_json(element)) d.key_findings.push_back(std::move(*finding));
    }
  }
  // The mere presence of the key decides: null or a value that is no object still counts as hints
  // and leaves the headline and sections empty. The query and the result titles are used just when
  // the key is absent.
  if (const bj::value* hints = dossier.get_object().if_contains("presentationHints")) {
    d.presentation_hints.headline = first_text(*hints, {"/headline", "/title"}).value_or("");
    boost::system::error_code ec;
    if (const bj::value* sections = hints->find_pointer("/sections", ec);
        sections && sections->is_array()) {
      d.presentation_hints.sections = non_blank_strings(sections->get_array());
    }
  } else {
    d.presentation_hints = {request.query, first_titles(results)};
  }
  // Findings are applied in order, so when two cite the same result the later one overwrites the
  // claim, summary and observation of the earlier. A reference that matches no result annotates
  // nothing but stays in the dossier's list.
  for (const KeyFinding& finding : d.key_findings) {
    for (const std::string& ref : finding.evidence_refs) {
      auto cited = std::ranges::find(results, ref, &NormalizedSearchResult::evidence_ref);
      if (cited == results.end()) continue;
      cited->claim = finding.claim;
      cited->summary = finding.summary;
      // A blank impact or risk leaves the value of the result alone, while the observation is
      // assigned in any case and so clears an old one when the finding has none.
      if (!is_blank(finding.impact)) cited->impact = finding.impact;
      if (!is_blank(finding.risk)) cited->risk = finding.risk;
      cited->observation = finding.observation;
      cited->language = d.language;
    }
    d.evidence_refs.insert(d.evidence_refs.end(), finding.evidence_refs.begin(),
                           finding.evidence_refs.end());
  }
  if (d.evidence_refs.empty()) {
    for (std::size_t i = 0; i < results.size() && i < 5; ++i) {
      if (!is_blank(results[i].evidence_ref)) d.evidence_refs.push_back(results[i].evidence_ref);
    }
  }
  // std::unique drops equal neighbours only, so the sort must come first. The references r2, zz,
  // r1, r2 become r1, r2, zz, and the order of citation is lost.
  std::sort(d.evidence_refs.begin(), d.evidence_refs.end());
  d.evidence_refs.erase(std::unique(d.evidence_refs.begin(), d.evidence_refs.end()),
                        d.evidence_refs.end());
  d.status = first_text(dossier, {"/status"}).value_or("ready");
  // A blank overview gives way to "/summary", and the generated sentence is used if that is blank
  // too.
  d.overview = first_text(dossier, {"/overview", "/summary"})
                   .value_or(fallback_dossier_overview(request, results.size()));
  d.provider = first_text(dossier, {"/provider", "/model", "/source"});
  return d;
}

}  // namespace nuvra::domain::nuvra_search
