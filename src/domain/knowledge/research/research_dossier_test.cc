// The dossier of a research run: the usable-evidence check, merges of the cleaned outputs,
// the run's gate and verifier, coverage and gaps; the topic check of search results.
#include "domain/knowledge/research/research_dossier.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/knowledge/research/research_planning.h"
#include "domain/knowledge/research/research_text.h"

namespace nuvra::domain::knowledge::research {
namespace {

namespace bj = boost::json;

// The brief must be one that build_research_plan accepts, since the result is dereferenced
// unchecked.
ResearchPlan dossier_plan(std::string_view brief) { return *build_research_plan(bj::parse(brief)); }

// An outcome that ran a search. The output must have a "researchDossier" member, as at() throws
// without it, which is why even the barest outputs below carry an empty one.
ResearchTaskOutcome searched(std::string id, ResearchTaskStatus status, std::string_view output,
                             std::uint32_t wave = 0) {
  ResearchTaskOutcome o;
  o.task_id = std::move(id);
  o.question = "Q " + o.task_id;
  o.status = status;
  o.wave = wave;
  o.grounding_status = status == ResearchTaskStatus::kCompleted ? "passed" : "blocked";
  o.search_output = bj::parse(output);
  o.source_count = o.search_output.is_object() && o.search_output.as_object().contains("results")
                       ? o.search_output.at("results").as_array().size()
                       : 0;
  // These are the refs as the output states them, before any rewriting, so the evidence count in
  // the workspace works on the old names.
  for (const auto& r : json_list_field(o.search_output.at("researchDossier"), "evidenceRefs"))
    if (r.is_string()) o.evidence_refs.emplace_back(r.as_string());
  return o;
}

ResearchTaskOutcome failed(std::string id, std::optional<std::string> code, std::uint32_t wave = 0) {
  ResearchTaskOutcome o;
  o.task_id = std::move(id);
  o.question = "Q " + o.task_id;
  o.status = ResearchTaskStatus::kFailed;
  o.wave = wave;
  o.blocker_code = std::move(code);
  return o;
}

// Holds one result keyed by url, one by sourceRef and one with neither, near-duplicate graph refs,
// and refs to "ev-missing", which no result carries.
constexpr std::string_view kOutputA = R"({
  "verifier":{"status":"passed"},
  "results":[{"url":"https://Example.org/a/","title":"A","evidenceRef":"ev-a"},
             {"sourceRef":"note-1","title":"N","evidenceRef":"ev-n"},
             {"title":"loose"}],
  "conflicts":[],
  "sourceGraphRefs":["g1"," G1 ","g2"],
  "searchCorpus":{"corpusRefs":["c1"]},
  "researchDossier":{"language":"en-GB","overview":"Overview A",
    "evidenceRefs":["ev-a","ev-n","ev-missing"],
    "keyFindings":[{"claim":"Claim A","summary":"Sum A","evidenceRefs":["ev-a"]},
                   {"claim":"Orphan","evidenceRefs":["ev-missing"]}]}})";
// Overlaps with the first output on the page, the loose entry, the corpus ref and the claim, under
// a different evidence ref. What it adds to a merge is its conflict.
constexpr std::string_view kOutputB = R"({
  "verifier":{"status":"passed"},
  "results":[{"url":"https://example.org/a","title":"A again","evidenceRef":"ev-a2"},
             {"title":"loose"}],
  "conflicts":[{"summary":"Official and secondary sources both appear"}],
  "searchCorpus":{"corpusRef":"C1"},
  "researchDossier":{"language":"fr","evidenceRefs":["ev-a2"],
    "keyFindings":[{"claim":"Claim A","evidenceRefs":["ev-a2"]}]}})";

TEST(ResearchDossiers, MergesTheUsableOutputs) {
  const ResearchPlan plan = dossier_plan(R"({"topic":"Solar panels"})");
  const std::vector<ResearchTaskOutcome> outcomes{
      searched("t1", ResearchTaskStatus::kCompleted, kOutputA),
      failed("t2", "connection_provider_timeout"),
      searched("t3", ResearchTaskStatus::kCompleted, kOutputB)};
  auto built = build_research_dossier(plan, outcomes);
  ASSERT_TRUE(built) << built.error().text();
  const bj::value& d = *built;
  EXPECT_EQ(d.at("researchDossierRef"), "research_dossier:deep:solar-panels");
  // The second output's url differs only by case and a trailing "/"; the loose entries share
  // their JSON text.
  const bj::array& results = d.at("results").as_array();
  // Five input results become three: the page, the note and one loose entry.
  ASSERT_EQ(results.size(), 3u) << bj::serialize(results);
  EXPECT_EQ(results[0].at("title"), "A");
  EXPECT_EQ(results[0].at("evidenceRef"), bj::value(research_source_id("https://Example.org/a/", "t1")));
  EXPECT_EQ(results[1].at("evidenceRef"), bj::value(research_source_id("note-1", "t1")));
  // A corpusRef given as a single string is collected like a list, and C1 merges into c1, the
  // spelling seen first.
  EXPECT_EQ(d.at("searchCorpus"), bj::parse(R"({"status":"merged","corpusRefs":["c1"],"dedupedSourceCount":3})"));
  EXPECT_EQ(d.at("sourceGraphRefs"), bj::parse(R"(["g1","g2"])"));
  const bj::value& rd = d.at("researchDossier");
  EXPECT_EQ(rd.at("language"), "en-GB");
  EXPECT_EQ(rd.at("overview"), "Overview A");
  // Findings whose refs are unknown are dropped; the second "Claim A" merges into the first.
  ASSERT_EQ(rd.at("keyFindings").as_array().size(), 1u);
  EXPECT_EQ(rd.at("keyFindings").at(0).at("evidenceRefs"),
            bj::array{research_source_id("https://Example.org/a/", "t1")});
  // A web URL hashes alone, so the second task's source has the first one's id.
  EXPECT_EQ(rd.at("evidenceRefs").as_array().size(), 2u);
  // Either cause would be enough here: t2 did not complete, and the second output brings a
  // conflict.
  EXPECT_EQ(d.at("groundingGate"), bj::parse(R"({"status":"degraded","reasonCode":"research_task_coverage_degraded"})"));
  EXPECT_EQ(d.at("verifier").at("completedTaskCount"), 2);
  EXPECT_EQ(d.at("verifier").at("taskCount"), 3);
  EXPECT_DOUBLE_EQ(d.at("verifier").at("coverage").as_double(), 2.0 / 3.0);
  const bj::value& ws = d.at("researchWorkspace");
  EXPECT_EQ(ws.at("sourceCount"), 3);
  // Counted on the outcomes' original refs ev-a, ev-n, ev-missing and ev-a2, so it is 4 although
  // the dossier lists 2 rewritten ids.
  EXPECT_EQ(ws.at("evidenceCount"), 4);
  EXPECT_EQ(ws.at("conflictCount"), 1);
  EXPECT_EQ(ws.at("gaps"), bj::parse(R"([{"taskId":"t2","question":"Q t2","reasonCode":"connection_provider_timeout"}])"));
  EXPECT_EQ(d.at("researchTasks").as_array().size(), 3u);
  EXPECT_FALSE(d.at("researchTasks").at(0).as_object().contains("searchOutput"));
}

TEST(ResearchDossiers, GateAndLanguage) {
  // The topic is Chinese and the output says en-GB, so the topic must win. The English results
  // survive the topic check because the output's verifier passed.
  const ResearchPlan zh = dossier_plan(R"({"topic":"固态电池"})");
  auto one = build_research_dossier(zh, {searched("t1", ResearchTaskStatus::kCompleted, kOutputA)});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->at("groundingGate").at("status"), "passed");
  EXPECT_EQ(one->at("groundingGate").at("reasonCode"), nullptr);
  EXPECT_EQ(one->at("researchDossier").at("language"), "zh-CN");
  // Conflicts degrade a run whose every task completed.
  auto two = build_research_dossier(dossier_plan(R"({"topic":"x"})"),
                                    {searched("t1", ResearchTaskStatus::kCompleted, kOutputB)});
  // Coverage is 1 of 1 here, so the status comes from the conflict alone.
  EXPECT_EQ(two->at("verifier").at("status"), "degraded");
  EXPECT_EQ(two->at("researchDossier").at("language"), "fr");
  // A completed task with an empty dossier is still usable, so the run succeeds with defaults
  // instead of failing.
  auto bare = build_research_dossier(
      dossier_plan(R"({"topic":"x"})"),
      {searched("t1", ResearchTaskStatus::kCompleted, R"({"researchDossier":{}})")});
  EXPECT_EQ(bare->at("researchDossier").at("language"), "en");
  EXPECT_EQ(bare->at("researchDossier").at("overview"), "");
}

TEST(ResearchDossiers, NoUsableEvidence) {
  struct Case {
    std::vector<ResearchTaskOutcome> outcomes;
    std::string error;
  };
  const ResearchPlan plan = dossier_plan(R"({"topic":"x"})");
  // In turn: no outcomes at all, two codes of which the first is reported, codes that are absent
  // or blank and so add no suffix, and a blocked task whose dossier is empty.
  const Case cases[] = {
      {{}, "research_executor_no_verified_tasks"},
      {{failed("a", "connection_secret_vault_locked"), failed("b", "connection_provider_timeout")},
       "research_executor_no_verified_tasks:connection_secret_vault_locked"},
      {{failed("a", std::nullopt), failed("b", " ")}, "research_executor_no_verified_tasks"},
      {{searched("a", ResearchTaskStatus::kBlocked, R"({"researchDossier":{}})")},
       "research_executor_no_verified_tasks"},
  };
  for (const Case& c : cases) {
    auto built = build_research_dossier(plan, c.outcomes);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text(), c.error);
  }
}

// An unverified fallback output: the list of findings stops at one, and that finding takes its
// claim from a result's title rather than from the given text.
TEST(ResearchDossiers, UnverifiedOutputsKeepOneFinding) {
  const bj::value output = bj::parse(R"({
    "verifier":{"status":"degraded"},
    "results":[{"url":"https://a.org","title":"Title A","summary":"Summary A","evidenceRef":"a"},
               {"url":"https://b.org","title":"Title B","snippet":"Snippet B","evidenceRef":"b"}],
    "researchDossier":{"status":"fallback","evidenceRefs":["a","b","zz"],
      "keyFindings":[{"claim":"ignored","evidenceRefs":["a"]},{"claim":"x","evidenceRefs":["b"]}]}})");
  // The topic is not Chinese, so both results pass though neither mentions it.
  const bj::value prepared = prepare_research_search_output("t", "solar", output);
  const bj::value& rd = prepared.at("researchDossier");
  ASSERT_EQ(rd.at("keyFindings").as_array().size(), 1u);
  EXPECT_EQ(rd.at("keyFindings").at(0).at("claim"), "Title A");
  // The input dossier has no overview; the fallback status has one made from the kept finding's
  // summary.
  EXPECT_EQ(rd.at("overview"), "Summary A");
  // The ref b stays although its finding was left out, because refs are checked against the
  // results, not the findings; zz names no result and is dropped.
  EXPECT_EQ(rd.at("evidenceRefs"), (bj::array{research_source_id("https://a.org", "t"),
                                              research_source_id("https://b.org", "t")}));
}

TEST(ResearchDossiers, ChineseTopicsKeepMatchingResults) {
  struct Case {
    bool verified;
    std::string topic, entry;
    bool matches;
  };
  // The mixed topic has four terms, 固态, 态电, 电池 and battery, and needs two: "电池 news" holds one,
  // while 固态 in the summary and battery in the claim add up. 研究 has no terms, so everything
  // matches, but 研究报告 still leaves 究报. The last topic counts just up to its comma, leaving 电池 as
  // the sole term and one match as enough.
  const Case cases[] = {
      {false, "固态电池 battery", R"({"title":"电池 news"})", false},
      {false, "固态电池 battery", R"({"title":"Battery 固态电池"})", true},
      {false, "固态电池 battery", R"({"title":"x","summary":"固态","claim":"battery"})", true},
      {true, "固态电池", R"({"title":"unrelated"})", true},
      {false, "solar", R"({"title":"unrelated"})", true},
      {false, "研究", R"({"title":"unrelated"})", true},
      {false, "研究报告", R"({"title":"unrelated"})", false},
      {false, "电池的研究，比较锂电", R"({"title":"电池"})", true},
      {false, "电池的研究，比较锂电", R"({"title":"锂电"})", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(result_matches_research_topic(c.verified, c.topic, bj::parse(c.entry)), c.matches)
        << c.topic << " / " << c.entry;
}

TEST(ResearchDossiers, EvidenceEntriesRewritten) {
  std::map<std::string, std::string> ids;
  // Two entries share the ref "r" but have different sources, to show which one the map ends up
  // with.
  const bj::array out = rewrite_research_evidence_entries(
      bj::parse(R"([{"evidenceRef":"r","sourceRef":"Doc","snippet":")" + std::string(300, 's') +
                R"("},{"evidenceRef":"r","url":"https://x.org"},{"summary":"plain"}])")
          .as_array(),
      "task", ids, true);
  EXPECT_EQ(out[0].at("evidenceRef"), bj::value(research_source_id("Doc", "task")));
  // 240 one-byte characters plus the ellipsis, three bytes in UTF-8, make 243.
  EXPECT_EQ(out[0].at("snippet").as_string().size(), 240 + std::string_view("\u2026").size());
  // The later entry wins the shared ref. A different scope gives the same id because a web URL is
  // hashed without it.
  EXPECT_EQ(ids.at("r"), research_source_id("https://x.org", "whatever"));
  EXPECT_EQ(out[2], bj::parse(R"({"summary":"plain"})"));
}

TEST(ResearchDossiers, ResultItemNormalisedByItsOwnMembers) {
  // Exactly at the limit, so it must come back without an ellipsis.
  const std::string exact(240, 'e');
  const struct Case {
    std::string item;
    bool clip;
    std::string expected;
    // The text whose id the new ref must equal; absent when the item has no usable ref and must
    // leave ids alone.
    std::optional<std::string> locator;
  } cases[] = {
      {R"({"summary":"## plain   words","snippet":7})", true,
       R"({"summary":"plain words","snippet":7})", std::nullopt},
      {R"({"summary":"## plain   words"})", false, R"({"summary":"## plain   words"})",
       std::nullopt},
      {R"({"evidenceRef":"  ","url":"https://a.org"})", false,
       R"({"evidenceRef":"  ","url":"https://a.org"})", std::nullopt},
      {R"({"evidenceRef":" old ","url":" ","sourceRef":"Doc"})", false, "", "old"},
      {R"({"evidenceRef":"old","url":7,"sourceRef":"Doc"})", false, "", "Doc"},
      {R"({"evidenceRef":"old","url":"HTTPS://A.org/"})", false, "", "https://a.org"},
      {R"({"snippet":")" + exact + R"("})", true, R"({"snippet":")" + exact + R"("})",
       std::nullopt},
      {R"(["evidenceRef"])", true, R"(["evidenceRef"])", std::nullopt},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> ids{{"keep", "kept"}};
    const bj::value item = bj::parse(c.item);
    const bj::value out = normalize_research_result_item(item, "scope", ids, c.clip);
    EXPECT_EQ(item, bj::parse(c.item));
    if (!c.locator) {
      EXPECT_EQ(out, bj::parse(c.expected)) << c.item;
      EXPECT_EQ(ids, (std::map<std::string, std::string>{{"keep", "kept"}})) << c.item;
      continue;
    }
    const std::string id = research_source_id(*c.locator, "scope");
    EXPECT_EQ(out.at("evidenceRef"), bj::value(id)) << c.item;
    // The map key is the trimmed ref: the item with " old " is found under "old".
    EXPECT_EQ(ids.at("old"), id) << c.item;
  }
}

}  // namespace
}  // namespace nuvra::domain::knowledge::research
