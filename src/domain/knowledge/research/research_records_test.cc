// Research records: distinct reference lists across records, finding card markup, sub-task
// records of a wave, corpus references and the array reader.
#include "domain/knowledge/research/research_records.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/record.h"

namespace nuvra::domain::knowledge::research {
namespace {

namespace bj = boost::json;

// Runs one gatherer to its end with a single cursor and a single seen set. Both must live across
// the calls: the cursor holds the position and the set is what makes repeats in later records drop
// out.
std::vector<std::string> drain(const bj::array& records,
                               std::optional<std::string> (*next)(ResearchListCursor&,
                                                                  std::set<std::string>&)) {
  // Only the span is given, so both positions start at 0. The span views the caller's array and
  // does not own it, so the array has to outlive the loop.
  ResearchListCursor cursor{std::span<const bj::value>(records.data(), records.size())};
  std::set<std::string> seen;
  std::vector<std::string> out;
  while (auto text = next(cursor, seen)) out.push_back(*text);
  return out;
}

// The first spelling met is the one returned. "doc-1" in the third record and " DOC-1 " in the
// fourth both fold onto "Doc-1", so of those two records only "Doc-3" is new.
TEST(ResearchLists, DistinctTextsAcrossRecords) {
  const bj::array records = bj::parse(R"([
    {"researchDossier":{"evidenceRefs":["Doc-1"," ",7,"Doc-2"]},"sourceGraphRefs":["g1","G1"]},
    {"evidenceRefs":["e1"," e1 "]},
    {"researchDossier":{"evidenceRefs":["doc-1"]},"sourceGraphRefs":"g2"},
    {"researchDossier":{"evidenceRefs":[" DOC-1 ","Doc-3"]},"evidenceRefs":["E1","e2"]},
    "not a record"
  ])")
                                .as_array();
  EXPECT_EQ(drain(records, next_dossier_evidence_ref),
            (std::vector<std::string>{"Doc-1", "Doc-2", "Doc-3"}));
  // "G1" repeats "g1" by lower case, and the third record's "g2" is a plain string where an array
  // is expected, so it adds nothing.
  EXPECT_EQ(drain(records, next_research_entry_a), (std::vector<std::string>{"g1"}));
  EXPECT_EQ(drain(records, next_research_entry_b), (std::vector<std::string>{"e1", "e2"}));
  // An empty input ends on the first call.
  EXPECT_TRUE(drain(bj::array{}, next_dossier_evidence_ref).empty());
}

// Runs the same conflicts through both languages, because the seen set compares the final text and
// the two lists therefore differ in length.
TEST(ResearchLists, ConflictSummariesOncePerText) {
  // The second record shows that "message" serves when "summary" is absent, and the sixth that
  // "summary" wins when both are there. The empty record, the blank summary and the bare string
  // add no text of their own to either list; the blank summary does not bring its reason code
  // forward.
  const bj::array conflicts = bj::parse(R"([
    {"summary":"Unresolved source conflict"},
    {"message":" unresolved SOURCE conflict "},
    {},
    {"summary":"  ","reasonCode":"ignored"},
    {"reasonCode":"x duplicate or syndicated source"},
    {"summary":"A vs B","message":"not this"},
    "not a record"
  ])")
                                  .as_array();
  struct Case {
    bool chinese;
    std::vector<std::string> summaries;
  };
  const Case cases[] = {
      {false, {"Unresolved source conflict", "x duplicate or syndicated source", "A vs B"}},
      // Translated texts are compared as they come out: a differently cased stock text is not
      // translated and so stays as a summary of its own.
      {true,
       {"仍有来源冲突需要复核。", "unresolved SOURCE conflict",
        "已归并重复或转载来源，避免重复计入证据。", "A vs B"}},
  };
  for (const Case& c : cases) {
    ResearchListCursor cursor{std::span<const bj::value>(conflicts.data(), conflicts.size())};
    std::set<std::string> seen;
    std::vector<std::string> got;
    while (auto text = next_conflict_summary(cursor, seen, c.chinese)) got.push_back(*text);
    EXPECT_EQ(got, c.summaries) << c.chinese;
    // A gatherer that has reached the end must keep answering none when it is called again with
    // the same cursor.
    EXPECT_FALSE(next_conflict_summary(cursor, seen, c.chinese).has_value());
  }
}

// Covers the card's fallbacks: a claim beats a title, a title stands in for a missing claim, and a
// numeric claim without a title gives the heading "Finding". Missing summaries and references
// leave empty elements, so the card keeps its shape. Blank and non-string references are skipped
// before the rest are joined.
TEST(ResearchLists, FindingCards) {
  const bj::array findings = bj::parse(R"([
    {"claim":" A & B < C ","title":"ignored","summary":"It's up","evidenceRefs":["r1"," ","r2",3,"r3"]},
    {"title":"Only title"},
    {"claim":5,"summary":"  "}
  ])")
                                 .as_array();
  EXPECT_EQ(
      render_finding_cards(std::span<const bj::value>(findings.data(), findings.size())),
      (std::vector<std::string>{
          "<article class=\"finding-card\"><h3>A &amp; B &lt; C</h3><p>It&#39;s up</p>"
          "<small>r1 \u00B7 r2 \u00B7 r3</small></article>",
          "<article class=\"finding-card\"><h3>Only title</h3><p></p><small></small></article>",
          "<article class=\"finding-card\"><h3>Finding</h3><p></p><small></small></article>"}));
}

// The title is the question without its closing question marks, ASCII or full-width, however many
// there are; a mark inside the text stays. One Chinese character in the question is enough to
// select the Chinese objective, as the mixed fourth case shows.
TEST(ResearchSubtasks, RecordsOfAWave) {
  struct Case {
    std::string question, title;
    bool chinese;
  };
  const Case cases[] = {
      {"Why is revenue down??", "Why is revenue down", false},
      {"收入为什么下降？", "收入为什么下降", true},
      {"Is A? Or B", "Is A? Or B", false},
      {"What does 市 mean?？", "What does 市 mean", true},
  };
  for (const Case& c : cases) {
    // Positions count from 0 but task ids from 1, so position 0 becomes "task-1".
    const auto r = build_research_task("r-1", 0, 2, c.question, std::nullopt, {"web"}, 3);
    EXPECT_EQ(r.task_id, "r-1:wave-2:task-1");
    EXPECT_EQ(r.title, c.title) << c.question;
    EXPECT_EQ(r.question, c.question);
    EXPECT_EQ(r.objective.starts_with("每条发现"), c.chinese) << c.question;
    EXPECT_EQ(r.status, ResearchTaskStatus::kPending);
  }
  // The task id keeps the plan id as written, "R 1", while the actor id carries its slug, "r-1".
  // The six words r, 1, wave, 1, task and 5 fit within the slug's limit.
  const auto r = build_research_task("R 1", 4, 1, "q", std::string("q terms"), {}, 3);
  EXPECT_EQ(r.actor_id, "research_executor:r-1-wave-1-task-5");
  EXPECT_EQ(
      to_json_text(r),
      R"({"schemaVersion":1,"taskId":"R 1:wave-1:task-5","actorId":"research_executor:r-1-wave-1-task-5","title":"q","question":"q","objective":"For every finding, return a verifiable claim, source URL, source type, publication or access date, and support scope; return an evidence gap instead of guessing; do not write the final report.","wave":1,"status":"pending","dependsOn":[],"sourcePreferences":[],"expectedEvidenceCount":3,"searchQuery":"q terms"})");
  // Slugs keep eight words, so long plan ids give tasks of one plan the same actor.
  const std::string long_id = "research_plan:deep:one-two-three-four-five";
  // The plan id alone fills the limit: research, plan, deep, one, two, three, four, five. The wave
  // and task words that follow it are cut off.
  EXPECT_EQ(build_research_task(long_id, 0, 0, "q", std::nullopt, {}, 3).actor_id,
            "research_executor:research-plan-deep-one-two-three-four-five");
  EXPECT_EQ(build_research_task(long_id, 8, 1, "q", std::nullopt, {}, 3).actor_id,
            build_research_task(long_id, 0, 0, "q", std::nullopt, {}, 3).actor_id);
  // An absent query leaves the key out of the JSON altogether instead of writing null.
  EXPECT_EQ(
      to_json_text(build_research_task("r", 0, 1, "q", std::nullopt, {}, 3)).find("searchQuery"),
      std::string::npos);
}

TEST(ResearchCorpus, ReferencesAndArrays) {
  struct Case {
    std::string_view context;
    std::vector<std::string> refs;
  };
  // The list is read before the single "corpusRef", so "DOC A" is the repeat and "Doc A" the
  // spelling kept. A context or "searchCorpus" of the wrong shape gives an empty list, not an
  // error.
  const Case cases[] = {
      {R"({"searchCorpus":{"corpusRefs":["Doc A","doc a","",5," Doc B "],"corpusRef":"DOC A"}})",
       {"Doc A", "Doc B"}},
      {R"({"searchCorpus":{"corpusRef":" one "}})", {"one"}},
      {R"({"searchCorpus":{"corpusRefs":["Ärzte","ärzte"],"corpusRef":"ÄRZTE"}})", {"Ärzte"}},
      {R"({"searchCorpus":"Doc A"})", {}},
      {R"({})", {}},
      {R"([1])", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(collect_search_corpus_refs(bj::parse(c.context)), c.refs) << c.context;

  // Elements come back unfiltered, so the number 1 stays beside the string.
  EXPECT_EQ(json_list_field(bj::parse(R"({"a":[1,"x"]})"), "a"),
            bj::parse(R"([1,"x"])").as_array());
  EXPECT_TRUE(json_list_field(bj::parse(R"([1,2])"), "a").empty());
  EXPECT_TRUE(json_list_field(bj::parse(R"({"a":"text"})"), "a").empty());
}

// A blank or non-string text falls through to the next pointer, so a blank claim still lets the
// title in; without a title the entry is dropped. The two reference lists are never merged: the
// first that is an array wins, and its strings keep their spaces, as " e2" shows.
TEST(ResearchKeyFindings, FirstFilledTextsAndTheirJsonForm) {
  const struct {
    const char* entry;
    const char* json;  // nullptr: dropped
  } cases[] = {
      {R"({"title":" T ","description":"D"})",
       R"({"claim":"T","summary":"D","impact":"","risk":"","observation":null,"evidenceRefs":[]})"},
      {R"({"claim":"  ","summary":"S"})", nullptr},
      {R"({"claim":"","title":"T"})",
       R"({"claim":"T","summary":"T","impact":"","risk":"","observation":null,"evidenceRefs":[]})"},
      {R"({"claim":7,"title":"T","summary":" ","description":"D","impact":"I","risk":"R",)"
       R"("observation":" O ","evidence_refs":["e1",2," e2"]})",
       R"({"claim":"T","summary":"D","impact":"I","risk":"R","observation":"O",)"
       R"("evidenceRefs":["e1"," e2"]})"},
      {R"({"claim":"C","evidenceRefs":"e0","evidence_refs":["e1"]})",
       R"({"claim":"C","summary":"C","impact":"","risk":"","observation":null,)"
       R"("evidenceRefs":["e1"]})"},
      {R"({"claim":"C","evidenceRefs":["a"],"evidence_refs":["b"]})",
       R"({"claim":"C","summary":"C","impact":"","risk":"","observation":null,)"
       R"("evidenceRefs":["a"]})"},
      {R"("just text")", nullptr},
  };
  for (const auto& c : cases) {
    auto finding = read_research_key_finding(bj::parse(c.entry));
    if (c.json == nullptr) {
      EXPECT_FALSE(finding) << c.entry;
      continue;
    }
    // This must be an ASSERT: the next line dereferences the optional, so the test has to stop
    // here when it is empty.
    ASSERT_TRUE(finding) << c.entry;
    EXPECT_EQ(to_json_text(*finding), c.json) << c.entry;
  }
}

}  // namespace
}  // namespace nuvra::domain::knowledge::research
