/*
 * Turns a JSON research brief into a plan of tasks, into follow-up tasks for a later wave, and
 * into a base search request. Plan and request both begin with read_topic_and_mode, so they refuse
 * a missing topic or an unknown mode with the same error. Planning then settles the limits, checks
 * approval and takes its questions from the brief or, failing that, from a bilingual template
 * table chosen by mode. Replanning needs that finished plan, since it reads its topic, wave limit,
 * task count and source preferences.
 */
#include "domain/knowledge/research/research_planning.h"

#include <algorithm>
#include <span>
#include <utility>

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::knowledge::research {
namespace {

namespace bj = boost::json;

// Both texts hold the literal {topic}, which build_research_plan replaces with the cleaned topic.
struct Question {
  std::string_view english;
  std::string_view chinese;
};

// Order is priority: a plan takes questions from the front until its task budget is used up. The
// two entries here match this mode's default budget of 2, and a larger budget adds no tasks beyond
// them.
constexpr Question kQuick[] = {
    {"What are the most decision-relevant facts about {topic}?", "关于{topic}，哪些事实最影响当前决策？"},
    {"Which authoritative sources support or challenge the main claims about {topic}?",
     "哪些权威来源支持或质疑{topic}的主要结论？"},
};
constexpr Question kDeep[] = {
    {"What is the current landscape and established knowledge about {topic}?",
     "{topic}目前的格局与已形成共识的知识是什么？"},
    {"What mechanisms, causes, or technical foundations explain {topic}?",
     "哪些机制、原因或技术基础可以解释{topic}？"},
    {"What credible evidence, measurements, and primary sources exist for {topic}?",
     "关于{topic}，有哪些可信的证据、测量数据和一手来源？"},
    {"What material disagreements, limitations, risks, and unknowns remain about {topic}?",
     "关于{topic}，仍存在哪些实质分歧、局限、风险和未知？"},
};
constexpr Question kComparative[] = {
    {"What comparison criteria are decision-relevant for {topic}?", "比较{topic}时，哪些标准最影响决策？"},
    {"What does authoritative evidence show for each alternative in {topic}?",
     "权威证据分别如何评价{topic}中的各个选项？"},
    {"Where do the alternatives differ in cost, capability, risk, and maturity for {topic}?",
     "{topic}中的各个选项在成本、能力、风险和成熟度上有何差异？"},
    {"Which conclusions change by audience, scenario, or assumption for {topic}?",
     "{topic}的结论会如何随受众、场景或假设变化？"},
};
constexpr Question kMarket[] = {
    {"Market size and growth for {topic}: find authoritative statistics or research reports and "
     "verify publication date and measurement scope",
     "{topic}的市场规模与增长：查找权威统计或研究报告，并核对发布日期与数据口径"},
    {"Leading products and positioning for {topic}: find each product's official product page or "
     "documentation",
     "{topic}的主要产品与定位：查找各产品官方产品页或官方文档"},
    {"Pricing for {topic}: find each product's official pricing page and record plan, currency, "
     "billing period, and access date",
     "{topic}的定价：查找各产品官方定价页，并记录套餐、币种、计费周期与访问日期"},
    {"Adoption barriers, risks, and evidence conflicts for {topic}: cross-check independent "
     "research or authoritative media against primary sources",
     "{topic}的采用障碍、风险与证据冲突：查找独立研究或权威媒体并与一手来源交叉核对"},
};
constexpr Question kTechnical[] = {
    {"What architecture, standards, and implementation approaches define {topic}?",
     "哪些架构、标准和实现方式定义了{topic}？"},
    {"What benchmarks and primary technical evidence are available for {topic}?",
     "关于{topic}，有哪些基准测试和一手技术证据？"},
    {"What compatibility, security, operational, and scaling constraints affect {topic}?",
     "哪些兼容性、安全性、运维和扩展约束影响{topic}？"},
    {"What tradeoffs and unresolved technical questions should decision makers know about {topic}?",
     "决策者应了解{topic}的哪些权衡与未决技术问题？"},
};
constexpr Question kFactCheck[] = {
    {"What are the precise falsifiable claims contained in {topic}?", "{topic}中包含哪些可证伪的明确主张？"},
    {"What primary or authoritative evidence supports the claims in {topic}?",
     "哪些一手或权威证据支持{topic}中的主张？"},
    {"What independent evidence contradicts or qualifies the claims in {topic}?",
     "哪些独立证据反驳或限定了{topic}中的主张？"},
    {"What source provenance, dates, and context affect interpretation of {topic}?",
     "哪些来源背景、日期和上下文会影响对{topic}的解释？"},
    {"Which claims are verified, misleading, unsupported, or still uncertain in {topic}?",
     "{topic}中的哪些主张已证实、具误导性、缺乏支持或仍不确定？"},
};
constexpr Question kDeliverable[] = {
    {"What decision and audience context must the final deliverable explain about {topic}?",
     "最终交付需要向目标受众说明{topic}的哪些决策背景？"},
    {"What are the strongest verified claims and supporting evidence for {topic}?",
     "{topic}有哪些最有力且经过验证的主张与支持证据？"},
    {"What conflicts, uncertainties, and risks must remain visible for {topic}?",
     "交付中必须保留{topic}的哪些冲突、不确定性和风险？"},
    {"What structure and actionable implications should the downstream deliverable use for {topic}?",
     "下游交付应采用什么结构，并提炼{topic}的哪些可执行影响？"},
};

// The span points into the constant tables above, which live for the whole program, so it does not
// dangle.
std::span<const Question> template_questions(ResearchMode mode) {
  switch (mode) {
    case ResearchMode::kQuick: return kQuick;
    case ResearchMode::kDeep: return kDeep;
    case ResearchMode::kComparative: return kComparative;
    case ResearchMode::kMarketCompetitive: return kMarket;
    case ResearchMode::kTechnical: return kTechnical;
    case ResearchMode::kFactCheck: return kFactCheck;
    case ResearchMode::kPresentation:
    case ResearchMode::kWorkPack: return kDeliverable;
  }
  return kDeep;
}

struct ModeDefaults {
  std::uint32_t budget, concurrency, replan_waves;
};
// These values apply where the brief gives no readable number. Zero replan waves makes
// build_replan_tasks return nothing.
ModeDefaults mode_defaults(ResearchMode mode) {
  if (mode == ResearchMode::kQuick) return {2, 2, 0};
  if (mode == ResearchMode::kFactCheck) return {5, 3, 2};
  return {4, 3, 1};
}

// The topic and mode every reader of a brief starts from.
struct TopicAndMode {
  std::string topic;
  ResearchMode mode;
};
// The emptiness test follows the cleaning, so a topic of just "/research" is refused like a
// missing one. A brief with both topic and mode wrong reports the topic.
Result<TopicAndMode> read_topic_and_mode(const bj::value& brief) {
  const auto field = json_first_string_field(brief, {"topic", "query", "question"});
  std::string topic = field ? clean_research_topic(*field) : std::string();
  if (topic.empty()) return fail("research_topic_required");
  NUVRA_TRY_LET(ResearchMode mode,
                parse_research_mode(json_first_string_field(brief, {"mode", "researchMode"})));
  return TopicAndMode{std::move(topic), mode};
}

// Element i of the first array, or none where it is no usable text.
std::vector<std::optional<std::string>> search_queries(const bj::value& brief) {
  std::vector<std::optional<std::string>> out;
  const bj::object* o = brief.if_object();
  if (!o) return out;
  for (std::string_view key : {"researchSearchQueries", "searchQueries"}) {
    const bj::value* v = o->if_contains(key);
    if (!v || !v->is_array()) continue;
    // Unusable elements are stored as none, not skipped, so that position i still matches array
    // element i: [" a ", 7, " "] gives "a", none, none.
    for (const bj::value& e : v->as_array()) {
      std::optional<std::string> q;
      if (e.is_string() && !is_blank(e.as_string())) q = std::string(trim(e.as_string()));
      out.push_back(std::move(q));
    }
    break;
  }
  return out;
}

bj::array text_array(const std::vector<std::string>& texts) {
  bj::array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

}  // namespace

// The order of steps matters: context lines go first, then the command and a request phrase at the
// front, then everything from the earliest instruction tail on. Closing punctuation comes last,
// since cutting a tail can leave a mark exposed at the end.
std::string clean_research_topic(std::string_view text) {
  std::string joined;
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    std::string upper(trim(line));
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper.starts_with("NUVRA-DESKTOP-")) {
      if (!first) joined += ' ';
      joined.append(line);
      first = false;
    }
    start = end + 1;
  }
  std::string_view t = trim(joined);
  if (t.size() >= 9 && t.starts_with("/research")) t = trim_start(t.substr(9));
  // At most one phrase is removed. None is the start of another, so their order does not matter.
  for (std::string_view phrase : {"请深度研究", "请深入研究", "请调研", "请研究", "深度研究", "深入研究"}) {
    if (t.starts_with(phrase)) {
      t = trim_start(t.substr(phrase.size()));
      break;
    }
  }
  // The smallest match position over all tails wins, not the first tail in the list. With no
  // match, cut stays at size() and nothing is lost.
  std::size_t cut = t.size();
  for (std::string_view tail :
       {"，使用多个", "；使用多个", "。 使用多个", "。使用多个", ", use multiple", "; use multiple",
        ". Use multiple", ". use multiple", "，区分事实与推断", "；区分事实与推断", "，生成结构化报告",
        "；生成结构化报告"}) {
    const std::size_t at = t.find(tail);
    if (at != std::string_view::npos && at < cut) cut = at;
  }
  t = trim(t.substr(0, cut));
  // Passes repeat because removing one mark can expose another from earlier in the list. "Heat
  // pumps!!。" loses "。" and one "!" in the first pass and the other "!" in the second; the third
  // finds nothing and stops.
  for (;;) {
    bool cut_one = false;
    for (std::string_view end : {"。", ".", "!", "！", "；", ";", "，", ",", " "}) {
      if (t.ends_with(end)) {
        t.remove_suffix(end.size());
        cut_one = true;
      }
    }
    if (!cut_one) break;
  }
  return std::string(t);
}

Result<ResearchPlan> build_research_plan(const bj::value& brief) {
  NUVRA_TRY_LET(TopicAndMode tm, read_topic_and_mode(brief));
  ResearchPlan plan;
  plan.topic = std::move(tm.topic);
  plan.mode = tm.mode;
  plan.source_preferences = json_first_array_field(brief, {"sourcePreferences", "source_preferences"});
  plan.audience = json_first_string_field(brief, {"audience"});
  const ModeDefaults defaults = mode_defaults(plan.mode);
  const auto budget = json_first_u32_field(brief, "taskBudget", "task_budget");
  // A number from the brief is held to 1..12, so 0 becomes 1 and 40 becomes 12; the default
  // applies only when none could be read.
  plan.task_budget = budget ? std::clamp<std::uint32_t>(*budget, 1, 12) : defaults.budget;
  const std::uint32_t concurrency = std::clamp<std::uint32_t>(
      json_first_u32_field(brief, "concurrencyLimit", "concurrency_limit")
          .value_or(defaults.concurrency),
      1, 4);
  // Concurrency is held to 1..4 and then to the budget, so the budget must be settled first: a
  // deep brief with taskBudget 0 has budget 1, and its default concurrency of 3 drops to 1.
  plan.concurrency_limit = std::min(concurrency, plan.task_budget);
  const auto waves = json_first_u32_field(brief, "maxReplanWaves", "max_replan_waves");
  plan.max_replan_waves = waves ? std::min<std::uint32_t>(*waves, 2) : defaults.replan_waves;
  const bool required =
      json_first_bool_field(brief, "requirePlanApproval", "require_plan_approval").value_or(false);
  const bool approved = json_first_bool_field(brief, "planApproved", "plan_approved").value_or(false);
  if (required && !approved) return fail("research_plan_approval_required");
  plan.review_required = required;
  plan.review_recommended = research_mode_review_recommended(plan.mode);
  // Approval given in the brief wins even when it was not required. review_required is separate
  // and stays true after approval.
  plan.review_status = approved                    ? "accepted"
                       : plan.review_recommended ? "recommended"
                                                 : "automatic";

  std::vector<std::string> questions = json_first_array_field(brief, {"researchQuestions", "questions"});
  std::vector<std::optional<std::string>> queries;
  if (!questions.empty()) {
    // Search queries are read only along with the brief's own questions; template questions get
    // none.
    queries = search_queries(brief);
  } else {
    const bool chinese = contains_cjk(plan.topic);
    for (const Question& q : template_questions(plan.mode)) {
      std::string text(chinese ? q.chinese : q.english);
      replace_all(text, "{topic}", plan.topic);
      questions.push_back(std::move(text));
    }
  }
  plan.plan_id = "research_plan:" + std::string(research_mode_wire_name(plan.mode)) + ":" +
                 research_slug(plan.topic);
  const std::uint32_t evidence = plan.mode == ResearchMode::kQuick ? 2 : 3;
  // The shorter of question list and budget sets the task count: taskBudget 12 with four templates
  // gives four tasks. queries may be shorter than questions, hence the bound check on it below.
  for (std::size_t i = 0; i < questions.size() && i < plan.task_budget; ++i) {
    plan.tasks.push_back(build_research_task(plan.plan_id, i, 0, questions[i],
                                             i < queries.size() ? queries[i] : std::nullopt,
                                             plan.source_preferences, evidence));
  }
  return plan;
}

std::vector<ResearchTask> build_replan_tasks(const ResearchPlan& plan,
                                             const std::vector<ResearchTaskOutcome>& previous,
                                             std::uint32_t wave) {
  // Waves 1 to max_replan_waves are served. Zero is tested first, so that the unsigned wave - 1
  // does not wrap around.
  if (wave == 0 || wave - 1 >= plan.max_replan_waves) return {};
  const bool chinese = contains_cjk(plan.topic);
  std::vector<std::string> questions;
  const bool conflicts = std::any_of(previous.begin(), previous.end(),
                                     [](const ResearchTaskOutcome& o) { return o.conflict_count > 0; });
  // One question covers all conflicts, including those reported by completed outcomes. It goes
  // first so that the two-task limit below drops evidence gaps before it.
  if (conflicts) {
    questions.push_back(chinese ? "使用独立的一手或权威证据解决" + plan.topic + "的实质来源冲突"
                                : "Resolve the material source conflicts for " + plan.topic +
                                      " using independent primary or authoritative evidence");
  }
  for (const ResearchTaskOutcome& o : previous) {
    // Any status but completed counts as a gap, even a blocked outcome that is_usable_outcome
    // would accept.
    if (o.status == ResearchTaskStatus::kCompleted) continue;
    questions.push_back(chinese ? "补齐以下研究问题的证据缺口：" + o.question
                                : "Fill the evidence gap for this research question: " + o.question);
  }
  std::vector<ResearchTask> tasks;
  for (std::size_t k = 0; k < questions.size() && k < 2; ++k) {
    // Numbering goes on after the plan's own tasks: with four of them, k = 0 gives "task-5". Each
    // wave starts from that same number, and the wave part of the id keeps them apart.
    tasks.push_back(build_research_task(plan.plan_id, plan.tasks.size() + k, wave, questions[k],
                                        std::nullopt, plan.source_preferences, 3));
  }
  return tasks;
}

Result<bj::value> build_research_search_request(const bj::value& brief) {
  NUVRA_TRY_LET(TopicAndMode tm, read_topic_and_mode(brief));
  const bool quick = tm.mode == ResearchMode::kQuick;
  const std::vector<std::string> preferences =
      json_first_array_field(brief, {"sourcePreferences", "source_preferences"});
  bj::array domains;
  for (const std::string& p : preferences) {
    bool space = false;
    // The loop header has no increment because next_utf8_scalar moves i past each character.
    for (std::size_t i = 0; i < p.size() && !space;) space = is_unicode_white_space(next_utf8_scalar(p, i));
    // A preference counts as a domain when it has a dot and no white space: "docs.example.org"
    // does, "arxiv" and "official docs" do not. The full list still goes out as sourcePreferences.
    if (p.find('.') != std::string::npos && !space) domains.emplace_back(p);
  }
  std::vector<std::string> required =
      json_first_array_field(brief, {"requiredSourceTypes", "required_source_types"});
  // An explicit empty list is treated like a missing one and takes the mode's default; modes not
  // named here send an empty list.
  if (required.empty()) {
    if (tm.mode == ResearchMode::kFactCheck) required = {"official"};
    if (tm.mode == ResearchMode::kTechnical) required = {"docs"};
    if (tm.mode == ResearchMode::kMarketCompetitive) required = {"official", "media"};
  }
  const auto audience = json_first_string_field(brief, {"audience"});
  const auto locale = json_first_string_field(brief, {"locale", "language"});
  // "mode" narrows the brief to two values, while "researchMode" keeps the exact one. A missing
  // audience or locale is written as null, so the set of members stays the same for each brief.
  return bj::value(bj::object{
      {"query", tm.topic},
      {"mode", quick ? "quick" : "deep_research"},
      {"researchMode", research_mode_wire_name(tm.mode)},
      {"researchDepth", json_first_string_field(brief, {"depth", "researchDepth"})
                            .value_or(quick ? "standard" : "deep")},
      {"maxRounds", quick ? 1 : 3},
      {"maxReadResults", quick ? 6 : 10},
      {"audience", audience ? bj::value(*audience) : bj::value(nullptr)},
      {"includeDomains", std::move(domains)},
      {"sourcePreferences", text_array(preferences)},
      {"requiredSourceTypes", text_array(required)},
      {"locale", locale ? bj::value(*locale) : bj::value(nullptr)},
  });
}

}  // namespace nuvra::domain::knowledge::research
