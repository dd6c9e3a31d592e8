/*
 * Turns loose research JSON into typed values and text: it gathers distinct references, renders
 * finding cards, reads modes and key findings, builds tasks and lists unresolved ones. Input of
 * the wrong type is mostly passed over without a report; parse_research_mode is the one function
 * here that returns an error. The gathering functions hand out one item per call, with the
 * position in the caller's cursor and the items already given in the caller's set, so both must be
 * kept from call to call. Mode names, labels and parsing share one table.
 */
#include "domain/knowledge/research/research_records.h"

#include <boost/json.hpp>

#include "domain/knowledge/research/research_brief.h"

#include "utils/error.h"
#include "utils/text.h"

namespace nuvra::domain::knowledge::research {
namespace {

namespace bj = boost::json;

// The list of one input a gathering reads; none when the input has no such list.
using ListOf = const bj::array* (*)(const bj::value&);

const bj::array* dossier_list(const bj::value& record) {
  boost::system::error_code ec;
  const bj::value* v = record.find_pointer("/researchDossier/evidenceRefs", ec);
  return v ? v->if_array() : nullptr;
}
const bj::array* member_list(const bj::value& record, std::string_view name) {
  const bj::object* o = record.if_object();
  const bj::value* v = o ? o->if_contains(name) : nullptr;
  return v ? v->if_array() : nullptr;
}
const bj::array* source_graph_list(const bj::value& r) { return member_list(r, "sourceGraphRefs"); }
const bj::array* evidence_list(const bj::value& r) { return member_list(r, "evidenceRefs"); }

// Picks up where the cursor stands, so a cursor must stay with one kind of list: element is an
// index into the list that list_of picks. The first spelling wins: "S1", "s1", "S2" gives "S1",
// then "S2", then none.
std::optional<std::string> next_distinct(ResearchListCursor& cursor, std::set<std::string>& seen,
                                         ListOf list_of) {
  // element goes back to 0 with each move to the next input; otherwise the start of the next list
  // would be skipped.
  for (; cursor.input < cursor.inputs.size(); ++cursor.input, cursor.element = 0) {
    const bj::array* list = list_of(cursor.inputs[cursor.input]);
    if (!list) continue;
    while (cursor.element < list->size()) {
      // The element is stepped past before it is checked, so neither a rejected nor a returned one
      // is read again on the next call.
      const bj::value& e = (*list)[cursor.element++];
      if (!e.is_string()) continue;
      const std::string_view text = trim(e.as_string());
      if (insert_lowercase_unique(seen, text)) return std::string(text);
    }
  }
  return std::nullopt;
}

constexpr std::string_view kObjectiveEnglish =
    "For every finding, return a verifiable claim, source URL, source type, publication or "
    "access date, and support scope; return an evidence gap instead of guessing; do not write "
    "the final report.";
constexpr std::string_view kObjectiveChinese =
    "每条发现必须包含可核验主张、来源 URL、来源类型、发布日期或访问日期和支持范围；证据不足时返回"
    "缺口，不得推测；不要撰写最终报告。";

}  // namespace

// False means either blank or already seen. The key is lower-cased but not trimmed, so callers
// here trim first; otherwise " a" and "a" would count as two.
bool insert_lowercase_unique(std::set<std::string>& seen, std::string_view text) {
  if (trim(text).empty()) return false;
  return seen.insert(ascii_lowercase(text)).second;
}

std::optional<std::string> next_dossier_evidence_ref(ResearchListCursor& cursor,
                                                     std::set<std::string>& seen) {
  return next_distinct(cursor, seen, dossier_list);
}
std::optional<std::string> next_research_entry_a(ResearchListCursor& cursor,
                                                 std::set<std::string>& seen) {
  return next_distinct(cursor, seen, source_graph_list);
}
std::optional<std::string> next_research_entry_b(ResearchListCursor& cursor,
                                                 std::set<std::string>& seen) {
  return next_distinct(cursor, seen, evidence_list);
}

// Takes one summary per input and uses only the cursor's input index. The result is copied,
// because text is a view into the local summary.
std::optional<std::string> next_conflict_summary(ResearchListCursor& cursor,
                                                 std::set<std::string>& seen, bool chinese) {
  while (cursor.input < cursor.inputs.size()) {
    const std::string summary = research_conflict_summary(cursor.inputs[cursor.input++], chinese);
    const std::string_view text = trim(summary);
    if (insert_lowercase_unique(seen, text)) return std::string(text);
  }
  return std::nullopt;
}

std::vector<std::string> render_finding_cards(std::span<const bj::value> findings) {
  std::vector<std::string> cards;
  cards.reserve(findings.size());
  for (const bj::value& finding : findings) {
    // A finding without claim and title still gets a card, headed "Finding", so cards and findings
    // keep the same count and order.
    const std::string title =
        json_first_string_field(finding, {"claim", "title"}).value_or("Finding");
    const std::string summary = json_first_string_field(finding, {"summary"}).value_or("");
    std::string refs;
    for (const std::string& r : json_first_array_field(finding, {"evidenceRefs"})) {
      if (!refs.empty()) refs += " \u00B7 ";
      refs += r;
    }
    std::string card = "<article class=\"finding-card\"><h3>";
    // Tags are appended raw, but values from the finding go through append_escaped_html. A new
    // field has to go the same way, or its < and & would be read as markup.
    append_escaped_html(card, title);
    card += "</h3><p>";
    append_escaped_html(card, summary);
    card += "</p><small>";
    append_escaped_html(card, refs);
    card += "</small></article>";
    cards.push_back(std::move(card));
  }
  return cards;
}

namespace {

struct ModeRow {
  ResearchMode mode;
  std::string_view wire;
  std::initializer_list<std::string_view> accepted;
  std::string_view english;
  std::string_view chinese;
};
// Deep has to stay at index 1, which mode_row falls back to. Accepted texts must be lower case,
// since the input is lower-cased before the comparison. Each wire name is also among its row's
// accepted texts, so a written mode can be read back.
const ModeRow kModes[] = {
    {ResearchMode::kQuick, "quick", {"quick", "quick_research"}, "Quick research", "快速研究"},
    {ResearchMode::kDeep, "deep", {"deep", "deep_research"}, "Deep research", "深度研究"},
    {ResearchMode::kComparative,
     "comparative",
     {"compare", "comparison", "comparative"},
     "Comparative research",
     "对比研究"},
    {ResearchMode::kMarketCompetitive,
     "market_competitive",
     {"market", "competitor", "competitive", "market_competitive"},
     "Market and competitive research",
     "市场与竞品研究"},
    {ResearchMode::kTechnical,
     "technical",
     {"technical", "technology"},
     "Technical research",
     "技术研究"},
    {ResearchMode::kFactCheck,
     "fact_check",
     {"verify", "fact_check", "fact-check"},
     "Fact check",
     "事实核查"},
    {ResearchMode::kPresentation,
     "presentation",
     {"presentation", "research_to_presentation"},
     "Presentation research",
     "演示研究"},
    {ResearchMode::kWorkPack,
     "work_pack",
     {"work_pack", "work-pack", "research_to_work_pack"},
     "Work pack research",
     "工作包研究"},
};
const ModeRow& mode_row(ResearchMode mode) {
  for (const ModeRow& row : kModes)
    if (row.mode == mode) return row;
  return kModes[1];
}

}  // namespace

// No text means deep, but blank text is an error: it trims to nothing and matches no row.
Result<ResearchMode> parse_research_mode(const std::optional<std::string>& text) {
  if (!text) return ResearchMode::kDeep;
  const std::string normal = lowercase_unicode(trim(*text));
  for (const ModeRow& row : kModes)
    for (std::string_view accepted : row.accepted)
      if (normal == accepted) return row.mode;
  return fail("research_mode_invalid: " + normal);
}

std::string_view research_mode_wire_name(ResearchMode mode) { return mode_row(mode).wire; }

std::string_view research_mode_label(ResearchMode mode, bool chinese) {
  return chinese ? mode_row(mode).chinese : mode_row(mode).english;
}

bool research_mode_review_recommended(ResearchMode mode) {
  return mode == ResearchMode::kDeep || mode == ResearchMode::kComparative ||
         mode == ResearchMode::kMarketCompetitive || mode == ResearchMode::kTechnical;
}

// A blocked task still counts when it has passed grounding, at least one source and some evidence;
// a failed one does not, whatever it holds.
bool is_usable_outcome(const ResearchTaskOutcome& outcome) {
  if (outcome.status == ResearchTaskStatus::kCompleted) return true;
  return outcome.status == ResearchTaskStatus::kBlocked && outcome.grounding_status == "passed" &&
         outcome.source_count > 0 && !outcome.evidence_refs.empty();
}

// Within the wave, status alone decides, so a blocked outcome that is_usable_outcome accepts is
// listed here too.
bj::array unresolved_task_entries(const std::vector<ResearchTaskOutcome>& outcomes,
                                  std::uint32_t wave) {
  bj::array out;
  for (const ResearchTaskOutcome& o : outcomes) {
    if (o.wave != wave || o.status == ResearchTaskStatus::kCompleted) continue;
    out.push_back(bj::object{
        {"taskId", o.task_id},
        {"question", o.question},
        {"reasonCode", o.blocker_code ? bj::value(*o.blocker_code) : bj::value(nullptr)}});
  }
  return out;
}

// position counts from 0 and the id from 1: plan id "p", wave 0 and position 0 give
// "p:wave-0:task-1". Nothing else enters the id, so callers must not repeat a position within a
// wave.
ResearchTask build_research_task(std::string_view plan_id, std::size_t position, std::uint32_t wave,
                                 std::string_view question, std::optional<std::string> search_query,
                                 std::vector<std::string> source_preferences,
                                 std::uint32_t expected_evidence_count) {
  ResearchTask r;
  r.task_id = std::string(plan_id) + ":wave-" + std::to_string(wave) + ":task-" +
              std::to_string(position + 1);
  r.actor_id = "research_executor:" + research_slug(r.task_id);
  // Only the title loses its question marks. The loop takes one per pass in either width, so
  // "One?？" loses "？", then "?"; the full-width mark is several bytes long, hence the computed
  // size.
  std::string_view title = question;
  for (;;) {
    if (title.ends_with("?")) {
      title.remove_suffix(1);
    } else if (title.ends_with("\uFF1F")) {
      title.remove_suffix(std::string_view("\uFF1F").size());
    } else {
      break;
    }
  }
  r.title = std::string(title);
  r.question = std::string(question);
  // The language is judged by the question, not by the plan's topic, so a Chinese question in an
  // English plan gets Chinese instructions.
  r.objective = std::string(contains_cjk(question) ? kObjectiveChinese : kObjectiveEnglish);
  r.wave = wave;
  r.source_preferences = std::move(source_preferences);
  r.expected_evidence_count = expected_evidence_count;
  r.search_query = std::move(search_query);
  return r;
}

// The candidates are views into context and are copied only when kept. corpusRefs come before the
// single corpusRef, so on a repeat the spelling from the list stays.
std::vector<std::string> collect_search_corpus_refs(const bj::value& context) {
  std::vector<std::string_view> candidates;
  const bj::value* corpus = nullptr;
  if (const bj::object* o = context.if_object()) corpus = o->if_contains("searchCorpus");
  if (corpus && corpus->is_object()) {
    if (const bj::array* refs = member_list(*corpus, "corpusRefs")) {
      for (const bj::value& e : *refs)
        if (e.is_string()) candidates.push_back(e.as_string());
    }
    const bj::value* one = corpus->as_object().if_contains("corpusRef");
    if (one && one->is_string()) candidates.push_back(one->as_string());
  }
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (std::string_view c : candidates) {
    const std::string_view text = trim(c);
    // Full lower case, not only ASCII: "Ärzte" and "ärzte" name one corpus.
    if (text.empty() || !seen.insert(lowercase_unicode(text)).second) continue;
    kept.emplace_back(text);
  }
  return kept;
}

namespace {

// A missing, blank or non-string value passes on to the next pointer, so the order of pointers is
// the order of preference.
std::optional<std::string> first_filled_text(const bj::value& entry,
                                             std::initializer_list<std::string_view> pointers) {
  for (std::string_view pointer : pointers) {
    boost::system::error_code ec;
    const bj::value* v = entry.find_pointer(pointer, ec);
    if (v == nullptr || !v->is_string()) continue;
    const std::string_view text = trim(v->as_string());
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

// Without a claim or title there is no finding. A missing impact or risk becomes an empty string,
// while a missing observation stays unset.
std::optional<ResearchKeyFinding> read_research_key_finding(const bj::value& entry) {
  std::optional<std::string> claim = first_filled_text(entry, {"/claim", "/title"});
  if (!claim) return std::nullopt;
  ResearchKeyFinding finding;
  // This must run before claim is moved from below, as a missing summary takes a copy of it.
  finding.summary = first_filled_text(entry, {"/summary", "/description"}).value_or(*claim);
  finding.claim = std::move(*claim);
  finding.impact = first_filled_text(entry, {"/impact"}).value_or("");
  finding.risk = first_filled_text(entry, {"/risk"}).value_or("");
  finding.observation = first_filled_text(entry, {"/observation"});
  for (std::string_view pointer : {"/evidenceRefs", "/evidence_refs"}) {
    boost::system::error_code ec;
    const bj::value* refs = entry.find_pointer(pointer, ec);
    if (refs == nullptr || !refs->is_array()) continue;
    for (const bj::value& ref : refs->as_array()) {
      if (ref.is_string()) finding.evidence_refs.emplace_back(ref.as_string());
    }
    // The first key that holds an array wins, even if that array is empty.
    break;
  }
  return finding;
}

}  // namespace nuvra::domain::knowledge::research
