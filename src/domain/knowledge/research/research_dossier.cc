/*
 * Turns the outcomes of a research run into one merged JSON document, or an error when no outcome
 * is usable. Each usable outcome's search output is first cleaned on its own: results off a
 * Chinese topic are dropped, evidence refs become stable ids, and findings and refs are rebuilt
 * through the old-to-new map that the rewriting fills, so the rewriting must run first. The
 * cleaned outputs are then merged in outcome order, where the first of several duplicates is kept.
 * Coverage is worked out over all the outcomes, so an uncompleted task lowers it.
 */
#include "domain/knowledge/research/research_dossier.h"

#include <algorithm>
#include <set>
#include <utility>

#include <boost/json.hpp>

#include "domain/knowledge/research/research_text.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::knowledge::research {
namespace {

namespace bj = boost::json;

// The error_code overload reports a missing member or a malformed pointer as null instead of
// throwing, so optional parts of an output can be probed freely.
const bj::value* at_pointer(const bj::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  return value.find_pointer(pointer, ec);
}

bool pointer_text_is(const bj::value& value, std::string_view pointer, std::string_view text) {
  const bj::value* v = at_pointer(value, pointer);
  return v && v->is_string() && v->as_string() == text;
}

const bj::array* list_at(const bj::value& value, std::string_view pointer) {
  const bj::value* v = at_pointer(value, pointer);
  return v ? v->if_array() : nullptr;
}

bj::array text_array(const std::vector<std::string>& texts) {
  bj::array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// First entry of each key, in order of first appearance; entries without a key are dropped.
class DistinctEntries {
 public:
  explicit DistinctEntries(std::initializer_list<std::string_view> keys) : keys_(keys) {}
  void add(const bj::value& entry) {
    std::string key;
    if (auto named = first_string(entry)) {
      key = *named;
    } else {
      // An entry with no usable named text is keyed by its whole JSON, so two such entries merge
      // only when they serialize alike apart from letter case; member order counts.
      key = bj::serialize(entry);
    }
    std::string_view k = trim(key);
    while (k.ends_with('/')) k.remove_suffix(1);
    if (k.empty() || !seen_.insert(ascii_lowercase(k)).second) return;
    entries_.push_back(entry);
  }
  void add_all(const bj::array* list) {
    if (!list) return;
    for (const bj::value& e : *list) add(e);
  }
  bj::array& entries() { return entries_; }

 private:
  std::optional<std::string> first_string(const bj::value& entry) const {
    if (!entry.is_object()) return std::nullopt;
    for (std::string_view name : keys_) {
      const bj::value* v = entry.as_object().if_contains(name);
      if (!v || !v->is_string()) continue;
      const std::string_view text = trim(v->as_string());
      // A blank text under an earlier key ends the search, whereas a missing or non-string one
      // passes on to the next key. An entry with a blank "url" and a filled "sourceRef" is thus
      // keyed by its JSON text.
      if (text.empty()) return std::nullopt;
      return std::string(text);
    }
    return std::nullopt;
  }
  // Holds views, so the names given to the constructor must outlive the object; string literals
  // do.
  std::vector<std::string_view> keys_;
  std::set<std::string> seen_;
  bj::array entries_;
};

constexpr std::string_view kStopPairs[] = {"情况", "报告", "研究", "主要", "产品", "当前", "相关",
                                           "比较", "分析", "事实", "来源", "公开", "推断", "结论",
                                           "年度", "影响", "路径", "能力", "服务"};
constexpr char32_t kStopChars[] = {U'的', U'与', U'和', U'及', U'对', U'在', U'为'};

// Splits the topic's title into search terms: overlapping two-character pairs from each run of
// Chinese characters, and lower-cased ASCII words of two or more characters that are not all
// digits. "固态电池 battery" gives 固态, 态电, 电池 and battery.
std::vector<std::string> topic_terms(std::string_view topic) {
  std::vector<std::string> terms;
  auto add = [&](std::string term) {
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
  };
  const std::string title = research_topic_title(topic);
  std::vector<std::pair<char32_t, std::string>> run;
  std::string word;
  auto end_run = [&] {
    // Pairs overlap because the text has no spaces to mark where a word starts. 电池的研究 yields just
    // 电池: 池的 and 的研 hold a stop character and 研究 is a stop pair.
    for (std::size_t i = 0; run.size() >= 2 && i + 1 < run.size(); ++i) {
      const std::string pair = run[i].second + run[i + 1].second;
      if (std::find(std::begin(kStopPairs), std::end(kStopPairs), pair) != std::end(kStopPairs))
        continue;
      const bool stop_char =
          std::find(std::begin(kStopChars), std::end(kStopChars), run[i].first) !=
              std::end(kStopChars) ||
          std::find(std::begin(kStopChars), std::end(kStopChars), run[i + 1].first) !=
              std::end(kStopChars);
      if (!stop_char) add(pair);
    }
    run.clear();
  };
  auto end_word = [&] {
    const bool digits = std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (word.size() >= 2 && !digits) add(ascii_lowercase(word));
    word.clear();
  };
  for (std::size_t i = 0; i < title.size();) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(title, i);
    // The basic block of CJK unified ideographs. Chinese punctuation such as ， lies outside it and
    // so ends the run, which keeps pairs from spanning two clauses.
    if (c >= 0x4E00 && c <= 0x9FFF) {
      run.emplace_back(c, title.substr(start, i - start));
    } else {
      end_run();
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      word += static_cast<char>(c);
    } else {
      end_word();
    }
  }
  // A run or word that reaches the end of the title has no later character to close it, so it is
  // flushed here.
  end_run();
  end_word();
  return terms;
}

// Counts how many different terms occur, not how often. Matching is by substring and
// case-sensitive, so the text must be lower-cased like the terms.
std::size_t count_terms(std::string_view text, const std::vector<std::string>& terms) {
  return static_cast<std::size_t>(std::count_if(terms.begin(), terms.end(), [&](const std::string& t) {
    return text.find(t) != std::string_view::npos;
  }));
}

}  // namespace

bool result_matches_research_topic(bool verified, std::string_view topic, const bj::value& entry) {
  if (verified || !contains_cjk(topic)) return true;
  const std::vector<std::string> terms = topic_terms(topic);
  if (terms.empty()) return true;
  // Two terms are asked for, or one when the topic has just one; the min keeps a one-term topic
  // matchable.
  const std::size_t needed = std::min<std::size_t>(2, terms.size());
  const std::string title = ascii_lowercase(json_first_string_field(entry, {"title"}).value_or(""));
  // Title and body are counted apart: one term in the title and another in the summary do not add
  // up to two.
  if (count_terms(title, terms) >= needed) return true;
  const std::string body =
      ascii_lowercase(json_first_string_field(entry, {"summary"}).value_or("") + " " +
                      json_first_string_field(entry, {"snippet"}).value_or("") + " " +
                      json_first_string_field(entry, {"claim"}).value_or(""));
  return count_terms(body, terms) >= needed;
}

bj::value normalize_research_result_item(const bj::value& item, std::string_view scope,
                                         std::map<std::string, std::string>& ids, bool clip) {
  bj::value copy = item;
  if (const auto former = json_first_string_field(item, {"evidenceRef"})) {
    const std::string source =
        json_first_string_field(item, {"url", "sourceRef"}).value_or(*former);
    const std::string id = research_source_id(source, scope);
    // If two entries carry the same former ref, the later one overwrites the mapping, while each
    // copy keeps the id of its own source.
    ids[*former] = id;
    if (copy.is_object()) copy.as_object()["evidenceRef"] = id;
  }
  if (clip && copy.is_object()) {
    // research_excerpt also tidies text under the limit: "## plain   words" becomes "plain words".
    // Members that are not strings stay as they are.
    for (std::string_view key : {"snippet", "summary"}) {
      bj::value* v = copy.as_object().if_contains(key);
      if (v && v->is_string()) *v = research_excerpt(v->as_string(), 240);
    }
  }
  return copy;
}

bj::array rewrite_research_evidence_entries(const bj::array& entries, std::string_view task_id,
                                            std::map<std::string, std::string>& ids, bool review) {
  bj::array out;
  for (const bj::value& entry : entries) {
    out.push_back(normalize_research_result_item(entry, task_id, ids, review));
  }
  return out;
}

bj::value prepare_research_search_output(std::string_view task_id, std::string_view topic,
                                         const bj::value& output) {
  const bool verified = pointer_text_is(output, "/verifier/status", "passed");
  const bool fallback = pointer_text_is(output, "/researchDossier/status", "fallback");
  // A passed verifier is not enough: a fallback dossier is put under review as well, which clips
  // texts and limits findings to one.
  const bool needs_review = !verified || fallback;
  bj::array relevant;
  if (const bj::array* results = list_at(output, "/results")) {
    for (const bj::value& entry : *results)
      if (result_matches_research_topic(verified, topic, entry)) relevant.push_back(entry);
  }
  std::map<std::string, std::string> ids;
  bj::array evidence = rewrite_research_evidence_entries(relevant, task_id, ids, needs_review);
  bj::array findings;
  if (const bj::array* list = list_at(output, "/researchDossier/keyFindings")) {
    for (const bj::value& f : *list) {
      if (needs_review && !findings.empty()) break;
      if (auto built = build_research_finding(f, ids, relevant, needs_review, topic))
        findings.push_back(std::move(*built));
    }
  }
  std::optional<std::string> overview;
  // Only a fallback output has its overview replaced; when no kept finding has a summary, the text
  // it came with stays.
  if (fallback) {
    DistinctTexts summaries;
    for (const bj::value& f : findings)
      if (auto s = json_first_string_field(f, {"summary"})) summaries.add(*s);
    const auto& texts = summaries.texts();
    for (std::size_t i = 0; i < texts.size() && i < 3; ++i)
      overview = overview ? *overview + " " + texts[i] : texts[i];
  }
  DistinctTexts refs;
  if (const bj::value* dossier = at_pointer(output, "/researchDossier")) {
    for (const std::string& r : json_first_array_field(*dossier, {"evidenceRefs"})) {
      // Refs to results that were dropped or unknown are absent from ids, so they are left out of
      // the dossier.
      const auto it = ids.find(r);
      if (it != ids.end()) refs.add(it->second);
    }
  }
  bj::value copy = output;
  if (bj::object* o = copy.if_object()) {
    (*o)["results"] = std::move(evidence);
    // Looked up after "results" is set, because inserting a member can reallocate the object and
    // leave earlier pointers dangling.
    if (bj::value* d = o->if_contains("researchDossier"); d && d->is_object()) {
      bj::object& dossier = d->as_object();
      if (overview) dossier["overview"] = *overview;
      dossier["evidenceRefs"] = text_array(refs.texts());
      dossier["keyFindings"] = std::move(findings);
    }
  }
  return copy;
}

Result<bj::value> build_research_dossier(const ResearchPlan& plan,
                                         const std::vector<ResearchTaskOutcome>& outcomes) {
  std::size_t completed = 0;
  std::size_t usable = 0;
  for (const auto& o : outcomes) {
    if (o.status == ResearchTaskStatus::kCompleted) ++completed;
    if (is_usable_outcome(o)) ++usable;
  }
  // An empty outcome list lands here too, so the division for coverage below never divides by
  // zero.
  if (usable == 0) {
    DistinctTexts blockers;
    for (const auto& o : outcomes)
      if (o.blocker_code) blockers.add(*o.blocker_code);
    if (blockers.texts().empty()) return fail("research_executor_no_verified_tasks");
    return fail("research_executor_no_verified_tasks:" + blockers.texts().front());
  }
  std::vector<bj::value> prepared;
  for (const auto& o : outcomes)
    if (is_usable_outcome(o))
      prepared.push_back(prepare_research_search_output(o.task_id, plan.topic, o.search_output));

  DistinctTexts evidence_refs, graph_refs, corpus_refs, overviews;
  DistinctEntries results({"url", "sourceRef"});
  DistinctEntries findings({"claim", "title"});
  DistinctEntries conflicts({"summary", "message", "reasonCode"});
  std::optional<std::string> output_language;
  for (const bj::value& out : prepared) {
    if (const bj::array* refs = list_at(out, "/researchDossier/evidenceRefs"))
      for (const bj::value& r : *refs)
        if (r.is_string()) evidence_refs.add(r.as_string());
    for (const auto& r : json_first_array_field(out, {"sourceGraphRefs"})) graph_refs.add(r);
    for (const auto& r : collect_search_corpus_refs(out)) corpus_refs.add(r);
    if (const bj::value* v = at_pointer(out, "/researchDossier/overview"); v && v->is_string())
      overviews.add(v->as_string());
    results.add_all(list_at(out, "/results"));
    findings.add_all(list_at(out, "/researchDossier/keyFindings"));
    conflicts.add_all(list_at(out, "/conflicts"));
    if (!output_language)
      if (const bj::value* v = at_pointer(out, "/researchDossier/language"); v && v->is_string())
        output_language = std::string(v->as_string());
  }
  // A Chinese topic fixes the language whatever the outputs say; otherwise the first output that
  // names one decides, with English as the default.
  const std::string language =
      contains_cjk(plan.topic) ? "zh-CN" : output_language.value_or("en");
  // Both conditions are needed: a run with full coverage but a conflict is still degraded, and it
  // carries the same coverage reason code.
  const bool passed = completed == outcomes.size() && conflicts.entries().empty();
  const std::string status = passed ? "passed" : "degraded";
  const double coverage = static_cast<double>(completed) / static_cast<double>(outcomes.size());
  std::uint32_t highest_wave = 0;
  for (const auto& o : outcomes) highest_wave = std::max(highest_wave, o.wave);
  const bj::array gaps = unresolved_task_entries(outcomes, highest_wave);
  // Gathered from the outcomes as given, usable or not, with their original refs, so evidenceCount
  // can exceed the number of rewritten refs in the dossier.
  DistinctTexts all_evidence;
  for (const auto& o : outcomes)
    for (const auto& r : o.evidence_refs) all_evidence.add(r);

  std::string overview;
  for (const auto& t : overviews.texts()) overview += (overview.empty() ? "" : "\n\n") + t;
  bj::array tasks;
  for (const auto& o : outcomes) tasks.push_back(to_json_value(o));
  const std::string mode(research_mode_wire_name(plan.mode));
  // Counted before the arrays are moved into the returned object, after which the collectors could
  // no longer give their sizes.
  const std::size_t source_count = results.entries().size();
  const std::size_t conflict_count = conflicts.entries().size();
  bj::value workspace = bj::object{
      {"schemaVersion", 1},
      {"plan", plan.plan_id},
      {"mode", mode},
      {"topic", plan.topic},
      {"reviewStatus", plan.review_status},
      {"taskCount", outcomes.size()},
      {"completedTaskCount", completed},
      {"sourceCount", source_count},
      {"evidenceCount", all_evidence.texts().size()},
      {"conflictCount", conflict_count},
      {"gapCount", gaps.size()},
      {"tasks", tasks},
      {"gaps", gaps},
      {"redaction", bj::object{{"rawProviderPayloadIncluded", false},
                               {"rawSourceBodiesIncluded", false},
                               {"rawAgentLogsIncluded", false}}},
  };
  return bj::value(bj::object{
      {"query", plan.topic},
      {"researchPlan", to_json_value(plan)},
      {"researchTasks", tasks},
      {"results", std::move(results.entries())},
      {"conflicts", std::move(conflicts.entries())},
      {"sourceGraphRefs", text_array(graph_refs.texts())},
      {"searchCorpus", bj::object{{"status", "merged"},
                                  {"corpusRefs", text_array(corpus_refs.texts())},
                                  {"dedupedSourceCount", source_count}}},
      {"researchDossierRef", "research_dossier:" + mode + ":" + research_slug(plan.topic)},
      {"researchDossier", bj::object{{"status", "ready"},
                                     {"language", language},
                                     {"overview", overview},
                                     {"evidenceRefs", text_array(evidence_refs.texts())},
                                     {"keyFindings", std::move(findings.entries())},
                                     {"taskCoverage", coverage}}},
      {"groundingGate", bj::object{{"status", status},
                                   {"reasonCode", passed ? bj::value(nullptr)
                                                         : bj::value("research_task_coverage_degraded")}}},
      {"verifier", bj::object{{"status", status},
                              {"completedTaskCount", completed},
                              {"taskCount", outcomes.size()},
                              {"coverage", coverage}}},
      {"researchWorkspace", std::move(workspace)},
  });
}

}  // namespace nuvra::domain::knowledge::research
