// Research planning: modes, topic cleaning, budgets and limits, the approval gate, questions and
// search queries, replan waves and the base search request; the plan and outcome records.
#include "domain/knowledge/research/research_planning.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/record.h"

namespace nuvra::domain::knowledge::research {
namespace {

namespace bj = boost::json;

// Uses EXPECT, since ASSERT needs a function that returns void. A refused brief is recorded as a
// failure and an empty plan is handed back, so callers that index tasks must first ASSERT their
// number.
ResearchPlan plan_of(std::string_view brief) {
  auto plan = build_research_plan(bj::parse(brief));
  EXPECT_TRUE(plan) << brief << ": " << (plan ? "" : plan.error().text());
  return plan ? *plan : ResearchPlan{};
}

TEST(ResearchModes, AcceptedTexts) {
  struct Case {
    std::optional<std::string> text;
    std::string wire_or_error;
  };
  // Spellings are listed one by one in the mode table, with no general rule for hyphens:
  // "FACT-CHECK" is accepted, "market-competitive" is not. The last case shows that the error
  // carries the trimmed, lower-case text.
  const Case cases[] = {
      {std::nullopt, "deep"},
      {"  Deep_Research ", "deep"},
      {"FACT-CHECK", "fact_check"},
      {"competitor", "market_competitive"},
      {"research_to_work_pack", "work_pack"},
      {"market-competitive", "research_mode_invalid: market-competitive"},
      {" Quick-Research ", "research_mode_invalid: quick-research"},
  };
  for (const Case& c : cases) {
    auto mode = parse_research_mode(c.text);
    EXPECT_EQ(mode ? std::string(research_mode_wire_name(*mode)) : mode.error().text(),
              c.wire_or_error)
        << c.text.value_or("(none)");
  }
  EXPECT_EQ(research_mode_label(ResearchMode::kMarketCompetitive, false),
            "Market and competitive research");
  EXPECT_EQ(research_mode_label(ResearchMode::kFactCheck, true), "事实核查");
}

TEST(ResearchTopics, Cleaning) {
  struct Case {
    std::string text, topic;
  };
  // In the second case three steps act in turn: the context line is dropped, "/research" is
  // stripped, and the text is cut at ". Use multiple". The last case pins the command as a bare
  // prefix, without a word boundary.
  const Case cases[] = {
      {"请深度研究 solar panels，使用多个来源并区分事实", "solar panels"},
      {"nuvra-desktop-context: project x\n/research  EV batteries. Use multiple sources", "EV batteries"},
      {"/research", ""},
      {"请研究", ""},
      {"深入研究 固态电池；生成结构化报告", "固态电池"},
      {"  Heat pumps!!。 ", "Heat pumps"},
      {"/researcher notes", "er notes"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_research_topic(c.text), c.topic) << c.text;
}

TEST(ResearchPlans, BudgetsLimitsAndReview) {
  struct Case {
    std::string brief;
    std::uint32_t budget, concurrency, waves;
    std::string review;
  };
  // Budget 0 rises to 1 and pulls the default concurrency of 3 down with it. A negative, a quoted
  // and a too large number give the mode default of 4, and the too large taskBudget also hides the
  // usable task_budget beside it. In the quick case concurrency 9 is held to 4, then to the budget
  // of 2, and 5 waves are held to 2.
  const Case cases[] = {
      {R"({"topic":"x","taskBudget":0})", 1, 1, 1, "recommended"},
      {R"({"topic":"x","taskBudget":40})", 12, 3, 1, "recommended"},
      {R"({"topic":"x","taskBudget":-3})", 4, 3, 1, "recommended"},
      {R"({"topic":"x","taskBudget":"6"})", 4, 3, 1, "recommended"},
      {R"({"topic":"x","taskBudget":5000000000,"task_budget":7})", 4, 3, 1, "recommended"},
      {R"({"topic":"x","task_budget":7,"concurrency_limit":0})", 7, 1, 1, "recommended"},
      {R"({"topic":"x","mode":"quick","maxReplanWaves":5,"concurrencyLimit":9})", 2, 2, 2,
       "automatic"},
      {R"({"topic":"x","mode":"verify"})", 5, 3, 2, "automatic"},
      {R"({"topic":"x","researchMode":"technical","concurrencyLimit":9,"taskBudget":6})", 6, 4, 1,
       "recommended"},
      {R"({"topic":"x","requirePlanApproval":true,"planApproved":true,"mode":"presentation"})", 4,
       3, 1, "accepted"},
  };
  for (const Case& c : cases) {
    const ResearchPlan p = plan_of(c.brief);
    EXPECT_EQ(p.task_budget, c.budget) << c.brief;
    EXPECT_EQ(p.concurrency_limit, c.concurrency) << c.brief;
    EXPECT_EQ(p.max_replan_waves, c.waves) << c.brief;
    EXPECT_EQ(p.review_status, c.review) << c.brief;
    // This is an upper bound only: taskBudget 40 gives a budget of 12, but the deep templates
    // supply just four tasks.
    EXPECT_LE(p.tasks.size(), p.task_budget) << c.brief;
  }
  // The flag records the brief's demand and stays set once approval is given.
  EXPECT_TRUE(plan_of(R"({"topic":"x","requirePlanApproval":true,"planApproved":true})").review_required);
}

TEST(ResearchPlans, Refusals) {
  struct Case {
    std::string brief, error;
  };
  // A blank topic hides the query beside it instead of falling back to it. An array has no members
  // to read, "/research" is empty once cleaned, and the string "yes" does not count as the boolean
  // true.
  const Case cases[] = {
      {R"({"topic":"  ","query":"solar"})", "research_topic_required"},
      {R"(["solar"])", "research_topic_required"},
      {R"({"topic":"/research"})", "research_topic_required"},
      {R"({"topic":"x","mode":"market-competitive"})", "research_mode_invalid: market-competitive"},
      {R"({"topic":"x","requirePlanApproval":true})", "research_plan_approval_required"},
      {R"({"topic":"x","require_plan_approval":true,"planApproved":"yes"})",
       "research_plan_approval_required"},
  };
  for (const Case& c : cases) {
    auto plan = build_research_plan(bj::parse(c.brief));
    ASSERT_FALSE(plan) << c.brief;
    EXPECT_EQ(plan.error().text(), c.error) << c.brief;
  }
  EXPECT_EQ(plan_of(R"({"query":"solar"})").topic, "solar");
}

TEST(ResearchPlans, TemplateQuestionsAndIds) {
  // No mode is given, so this also covers the default of deep. The id is built from the cleaned
  // topic, without the request phrase and the tail.
  const ResearchPlan deep = plan_of(R"({"topic":"请深度研究 solar panels，使用多个来源"})");
  EXPECT_EQ(deep.plan_id, "research_plan:deep:solar-panels");
  ASSERT_EQ(deep.tasks.size(), 4u);
  EXPECT_EQ(deep.tasks[0].question,
            "What is the current landscape and established knowledge about solar panels?");
  EXPECT_EQ(deep.tasks[0].task_id, "research_plan:deep:solar-panels:wave-0:task-1");
  EXPECT_EQ(deep.tasks[3].expected_evidence_count, 3u);
  // A missing audience is written as a null member; at() would throw if the member were absent.
  EXPECT_EQ(to_json_value(deep).at("audience"), nullptr);

  const ResearchPlan chinese = plan_of(R"({"topic":"固态电池","mode":"quick"})");
  // The slug of this Chinese topic is empty, so the id ends in its separator.
  EXPECT_EQ(chinese.plan_id, "research_plan:quick:");
  ASSERT_EQ(chinese.tasks.size(), 2u);
  EXPECT_EQ(chinese.tasks[1].question, "哪些权威来源支持或质疑固态电池的主要结论？");
  EXPECT_EQ(chinese.tasks[1].title, "哪些权威来源支持或质疑固态电池的主要结论");
  EXPECT_EQ(chinese.tasks[0].expected_evidence_count, 2u);
}

TEST(ResearchPlans, BriefQuestionsKeepTheirQueries) {
  // Queries go by array position: " a " is trimmed for the first task, and 7, being no string,
  // leaves the second task without one.
  const ResearchPlan p = plan_of(
      R"({"topic":"x","taskBudget":2,"researchQuestions":["One?？"," ","Two","Three"],
          "searchQueries":[" a ",7," "],"sourcePreferences":["docs.example.org"]})");
  ASSERT_EQ(p.tasks.size(), 2u);
  // Both the full-width and the ASCII question mark are stripped.
  EXPECT_EQ(p.tasks[0].title, "One");
  EXPECT_EQ(p.tasks[0].search_query, "a");
  EXPECT_EQ(p.tasks[1].search_query, std::nullopt);
  EXPECT_EQ(p.tasks[1].source_preferences, std::vector<std::string>{"docs.example.org"});
  const bj::value written = to_json_value(p.tasks[1]);
  // Unlike the plan's audience, a missing search query leaves no member at all.
  EXPECT_FALSE(written.as_object().contains("searchQuery"));
  EXPECT_EQ(written.at("status"), "pending");
}

// Grounding status, source count, evidence and blocker code keep their defaults, so tests that
// need them set them afterwards.
ResearchTaskOutcome outcome(std::string task, ResearchTaskStatus status, std::uint64_t conflicts,
                            std::uint32_t wave = 0) {
  ResearchTaskOutcome o;
  o.task_id = task;
  o.question = "Q " + task;
  o.status = status;
  o.conflict_count = conflicts;
  o.wave = wave;
  return o;
}

TEST(ResearchPlans, ReplanWaves) {
  const ResearchPlan p = plan_of(R"({"topic":"solar panels"})");
  // Outcome 1 is completed but reports conflicts, which is enough for the conflict task. Outcome 2
  // takes the second place, and the gap of outcome 3 falls to the limit of two tasks.
  const std::vector<ResearchTaskOutcome> previous{
      outcome("1", ResearchTaskStatus::kCompleted, 2), outcome("2", ResearchTaskStatus::kFailed, 0),
      outcome("3", ResearchTaskStatus::kBlocked, 1), outcome("4", ResearchTaskStatus::kCompleted, 0)};
  const auto tasks = build_replan_tasks(p, previous, 1);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].task_id, "research_plan:deep:solar-panels:wave-1:task-5");
  EXPECT_EQ(tasks[0].question,
            "Resolve the material source conflicts for solar panels using independent primary or "
            "authoritative evidence");
  EXPECT_EQ(tasks[1].task_id, "research_plan:deep:solar-panels:wave-1:task-6");
  EXPECT_EQ(tasks[1].question, "Fill the evidence gap for this research question: Q 2");
  EXPECT_EQ(tasks[1].wave, 1u);
  EXPECT_EQ(tasks[1].expected_evidence_count, 3u);
  // Deep allows one wave by default and quick none, so this call and the next are both past their
  // limit.
  EXPECT_TRUE(build_replan_tasks(p, previous, 2).empty());
  EXPECT_TRUE(build_replan_tasks(plan_of(R"({"topic":"x","mode":"quick"})"), previous, 1).empty());

  // maxReplanWaves 2 opens wave 2, which the deep default would refuse. The wrapper text follows
  // the topic's language, while the old question "Q 9" is carried over as it is.
  const ResearchPlan zh = plan_of(R"({"topic":"固态电池","maxReplanWaves":2})");
  const auto gaps = build_replan_tasks(zh, {outcome("9", ResearchTaskStatus::kFailed, 0)}, 2);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].question, "补齐以下研究问题的证据缺口：Q 9");
  EXPECT_TRUE(build_replan_tasks(zh, {outcome("9", ResearchTaskStatus::kCompleted, 0)}, 1).empty());
}

TEST(ResearchPlans, BaseSearchRequest) {
  // The empty requiredSourceTypes must yield the technical default, and "language" must serve as
  // locale. " python.org " arrives trimmed, so its spaces do not keep it out of includeDomains.
  auto technical = build_research_search_request(bj::parse(
      R"({"topic":"x","mode":"technical","requiredSourceTypes":[],"sourcePreferences":
         ["docs.example.org","official docs","arxiv"," python.org "],"language":"de"})"));
  ASSERT_TRUE(technical);
  // Comparing whole objects also catches a member too many; Boost.JSON ignores member order here.
  EXPECT_EQ(*technical, bj::parse(R"({"query":"x","mode":"deep_research","researchMode":"technical",
    "researchDepth":"deep","maxRounds":3,"maxReadResults":10,"audience":null,
    "includeDomains":["docs.example.org","python.org"],
    "sourcePreferences":["docs.example.org","official docs","arxiv","python.org"],
    "requiredSourceTypes":["docs"],"locale":"de"})"));
  auto quick = build_research_search_request(
      bj::parse(R"({"query":"y","mode":"quick","audience":"CFO","depth":"light",
                    "required_source_types":["gov"]})"));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->at("mode"), "quick");
  // The brief's depth replaces "standard", while the read limit of 6 still follows the mode.
  EXPECT_EQ(quick->at("researchDepth"), "light");
  EXPECT_EQ(quick->at("maxReadResults"), 6);
  EXPECT_EQ(quick->at("requiredSourceTypes"), bj::parse(R"(["gov"])"));
  EXPECT_EQ(quick->at("audience"), "CFO");
  auto market = build_research_search_request(bj::parse(R"({"topic":"x","mode":"market"})"));
  EXPECT_EQ(market->at("requiredSourceTypes"), bj::parse(R"(["official","media"])"));
  EXPECT_EQ(build_research_search_request(bj::parse(R"({"topic":" "})")).error().text(),
            "research_topic_required");
}

TEST(ResearchOutcomes, UsableAndUnresolved) {
  // This base case meets all conditions for a usable blocked task; each copy below breaks one of
  // them.
  ResearchTaskOutcome blocked = outcome("b", ResearchTaskStatus::kBlocked, 0);
  blocked.grounding_status = "passed";
  blocked.source_count = 3;
  blocked.evidence_refs = {"e"};
  EXPECT_TRUE(is_usable_outcome(blocked));
  ResearchTaskOutcome capital = blocked;
  capital.grounding_status = "Passed";
  EXPECT_FALSE(is_usable_outcome(capital));
  ResearchTaskOutcome bare = blocked;
  bare.evidence_refs.clear();
  EXPECT_FALSE(is_usable_outcome(bare));
  ResearchTaskOutcome failed = blocked;
  failed.status = ResearchTaskStatus::kFailed;
  EXPECT_FALSE(is_usable_outcome(failed));
  EXPECT_TRUE(is_usable_outcome(outcome("c", ResearchTaskStatus::kCompleted, 0)));

  ResearchTaskOutcome gap = outcome("g", ResearchTaskStatus::kFailed, 0, 1);
  gap.blocker_code = "connection_provider_timeout";
  // For wave 1, "a" drops out by wave and "c" by status, leaving "g" and "h" in input order; "h"
  // has no blocker code and gets null.
  const std::vector<ResearchTaskOutcome> all{outcome("a", ResearchTaskStatus::kFailed, 0, 0), gap,
                                             outcome("h", ResearchTaskStatus::kBlocked, 0, 1),
                                             outcome("c", ResearchTaskStatus::kCompleted, 0, 1)};
  EXPECT_EQ(unresolved_task_entries(all, 1),
            bj::parse(R"([{"taskId":"g","question":"Q g","reasonCode":"connection_provider_timeout"},
                          {"taskId":"h","question":"Q h","reasonCode":null}])"));
  EXPECT_TRUE(unresolved_task_entries({outcome("c", ResearchTaskStatus::kCompleted, 0)}, 0).empty());

  const std::string text = to_json_text(gap);
  // gap was given no search output, and the member is then left out, whereas a missing blocker
  // code is written as null.
  EXPECT_EQ(text.find("searchOutput"), std::string::npos);
  EXPECT_NE(text.find(R"("blockerCode":"connection_provider_timeout")"), std::string::npos);
  EXPECT_NE(to_json_text(outcome("c", ResearchTaskStatus::kCompleted, 0)).find(R"("blockerCode":null)"),
            std::string::npos);
}

}  // namespace
}  // namespace nuvra::domain::knowledge::research
