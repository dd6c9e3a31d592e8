/*
 * Asks the configured text models for a production plan and returns the first answer that survives
 * a strict check. The input is validated first, then one prompt is sent to the routes in turn, and
 * each failed call or refused answer is noted before the next route is tried. Parsing works on a
 * copy of the answer: it rebuilds product_ad content plans from checked fields, downgrades claims
 * whose evidence the input does not contain, and stamps digests computed here. The prompt's
 * summary and the input digest share the same normalizers and limits, so changing those affects
 * both. Only constant tables outlive a call.
 */
#include "commands/capability_runtime/video_auto_edit/production_plan.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "commands/capability_runtime/media_provider/text_model_candidates.h"
#include "commands/capability_runtime/media_provider/text_model_client.h"
#include "domain/connection_actions/motion_direction.h"
#include "commands/capability_runtime/video_auto_edit/planning_run.h"
#include "commands/capability_runtime/video_auto_edit/production_fragments.h"
#include "commands/capability_runtime/video_auto_edit/transcript_timing.h"
#include "utils/hash.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;
namespace mp = media_provider;

namespace {

// These limits shape the prompt's summary and the input digest alike, so changing one also changes
// the digest of any input long enough to be cut.
constexpr std::size_t kFactLimit = 20;
constexpr std::size_t kSourceLimit = 20;
constexpr std::size_t kAssetLimit = 12;
constexpr std::string_view kModes[] = {"short_video", "reference_remix", "product_ad",
                                       "documentary_montage", "course_explainer"};

// Gives the next function something to refer to when a list is unset; it has to outlive each call,
// hence its place at namespace scope.
const std::vector<bj::value> kNone;

// The result refers into the argument, so it must not be used after the input is gone.
const std::vector<bj::value>& list_or_empty(const std::optional<std::vector<bj::value>>& list) {
  return list ? *list : kNone;
}

std::vector<bj::value> head(const std::vector<bj::value>& list, std::size_t n) {
  return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(n, list.size()))};
}

bj::array normalized_facts(const std::vector<bj::value>& facts) {
  bj::array out;
  // The cut comes before the check, so an invalid entry uses up a place. Of 25 facts with one
  // among the first 20 lacking an id, 19 remain, not 20.
  for (const bj::value& f : head(facts, kFactLimit)) {
    if (auto n = normalize_fact_ref(f)) out.push_back(std::move(*n));
  }
  return out;
}

bj::array normalized_sources(const std::vector<bj::value>& sources) {
  bj::array out;
  for (const bj::value& s : head(sources, kSourceLimit)) {
    if (auto n = normalize_evidence_ref(s)) out.push_back(std::move(*n));
  }
  return out;
}

std::string trimmed_mode(const VideoProductionModelPlanInput& in) { return std::string(trim(in.mode)); }

std::string trimmed_or_empty(const std::optional<std::string>& text) {
  return text ? std::string(trim(*text)) : std::string();
}

// Modes missing from this table, short_video and reference_remix, do not take a scenario strategy
// at all, and the validator relies on that. The views point at string literals, so they stay valid
// for the life of the program.
const std::map<std::string_view, std::vector<std::string_view>>& beat_roles() {
  static const std::map<std::string_view, std::vector<std::string_view>> kRoles = {
      {"documentary_montage", {"theme_tension", "context", "character_evidence", "turn", "resolution"}},
      {"course_explainer", {"learning_goal", "knowledge_point", "example", "recap"}},
      {"product_ad", {"claim", "product_demo", "proof", "cta"}}};
  return kRoles;
}

// Accepts a null pointer so that the result of a key lookup can be passed straight in. An empty
// array counts as a text array.
bool is_text_array(const bj::value* v) {
  if (!v || !v->is_array()) return false;
  return std::all_of(v->get_array().begin(), v->get_array().end(),
                     [](const bj::value& e) { return e.is_string(); });
}

// A blank value is reported as missing. The context names the enclosing object, so the message
// says which part of the answer to look at.
PlanText<std::string> required_plan_string(const bj::value& object, std::string_view key,
                                           std::string_view context) {
  if (auto text = json_object_trimmed_string(object, key)) return *text;
  return std::unexpected(std::string(context) + " 缺少 " + std::string(key));
}

PlanText<bj::array> required_plan_string_array(const bj::value& object, std::string_view key,
                                               std::string_view context) {
  const bj::value* v = object.is_object() ? object.get_object().if_contains(key) : nullptr;
  if (!is_text_array(v)) {
    return std::unexpected(std::string(context) + "." + std::string(key) + " 必须是字符串数组");
  }
  bj::array out;
  // Elements are trimmed but not dropped when blank, so the list keeps its length.
  for (const bj::value& e : v->get_array()) out.emplace_back(std::string(trim(e.get_string())));
  return out;
}

// Whole numbers as integers so 45.0 and 45 read alike; not finite as null.
bj::value seconds_value(double s) {
  if (!std::isfinite(s)) return nullptr;
  // The bound lies just under 2^53, about 9.007e15, below which a double holds each whole number
  // exactly, so the conversion loses nothing.
  if (s == std::trunc(s) && std::abs(s) < 9.0e15) return static_cast<std::int64_t>(s);
  return s;
}

}  // namespace

// Returns the message for the first rule that is broken, or nothing when the input may be sent. It
// runs before routes are loaded, so a bad request gets its own message even when no model is
// configured.
std::optional<std::string> validate_video_production_input(const VideoProductionModelPlanInput& in) {
  const std::string mode = trimmed_mode(in);
  if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) {
    // The comparison uses the trimmed mode, but the message shows the text as it was given.
    return "未知 Video Production mode: " + in.mode;
  }
  if (in.strategy_context) {
    const bj::value& c = *in.strategy_context;
    if (!c.is_object()) return "Video Scenario strategyContext 必须是对象。";
    // A missing strategyId compares unequal to the mode, so absence and mismatch share this
    // refusal.
    if (json_object_trimmed_string(c, "strategyId") != mode) {
      return "strategyContext.strategyId 必须是 " + mode;
    }
    const bj::value* roles = c.get_object().if_contains("requiredBeatRoles");
    if (!roles || !roles->is_array()) return "strategyContext 缺少 requiredBeatRoles。";
    const std::size_t n = roles->get_array().size();
    // One to 16 roles are allowed: none or 17 is refused, and so is a list with one element that
    // is not a string.
    if (n < 1 || n > 16 || !is_text_array(roles)) {
      return "strategyContext.requiredBeatRoles 必须是 1 到 16 个字符串。";
    }
  }
  if (in.regenerate_target) {
    const bj::value& t = *in.regenerate_target;
    if (!t.is_object() || !json_object_trimmed_str(t, "conceptId") ||
        !json_object_trimmed_str(t, "beatRole")) {
      return "Video Scenario regenerateTarget 需要 conceptId 和 beatRole。";
    }
    // The extra instructions are optional. Length is counted in characters, not bytes, so 2,000
    // Chinese characters still pass and 2,001 do not.
    if (auto extra = json_object_trimmed_str(t, "supplementalInstructions");
        extra && char_count(*extra) > 2000) {
      return "Video Scenario 补充要求不能超过 2000 字符。";
    }
  }
  // Any one of brief, source or asset is enough. Facts alone are not, and a brief of blanks counts
  // as none.
  if (trimmed_or_empty(in.brief).empty() && list_or_empty(in.source_refs).empty() &&
      list_or_empty(in.asset_refs).empty()) {
    return "Video Production AI planner 需要 brief、source ref 或素材引用。";
  }
  return std::nullopt;
}

// Rebuilds the reference from its known keys, so other members do not reach the prompt or the
// digests. The label is optional and does not take part in matching.
std::optional<bj::value> normalize_evidence_ref(const bj::value& value) {
  auto kind = json_object_trimmed_string(value, "kind");
  auto ref = json_object_trimmed_string(value, "ref");
  if (!kind || !ref) return std::nullopt;
  bj::object out{{"kind", *kind}, {"ref", *ref}};
  if (auto label = json_object_trimmed_string(value, "label")) out["label"] = *label;
  return out;
}

std::optional<bj::value> normalize_fact_ref(const bj::value& value) {
  auto id = json_object_trimmed_string(value, "id");
  auto statement = json_object_trimmed_string(value, "statement");
  if (!id || !statement) return std::nullopt;
  // Taking the object directly is sound at this point, since an id could only have been read from
  // an object.
  const bj::value* refs = value.get_object().if_contains("evidenceRefs");
  // A fact with broken or missing evidence is kept with whatever references are usable, possibly
  // none.
  return bj::object{{"id", *id},
                    {"statement", *statement},
                    {"evidenceRefs", refs && refs->is_array() ? collect_evidence_refs(refs->get_array())
                                                              : bj::array()}};
}

// The strict reading, used for the model's answer: one bad reference refuses the whole list.
Result<bj::array> read_evidence_refs(const bj::array& values) {
  bj::array out;
  for (const bj::value& v : values) {
    auto n = normalize_evidence_ref(v);
    if (!n) return fail("evidenceRefs 必须包含非空 kind 和 ref");
    out.push_back(std::move(*n));
  }
  return out;
}

// The lenient counterpart, used for the caller's facts: bad references are dropped and the rest
// are kept.
bj::array collect_evidence_refs(const bj::array& values) {
  bj::array out;
  for (const bj::value& v : values) {
    if (auto n = normalize_evidence_ref(v)) out.push_back(std::move(*n));
  }
  return out;
}

// This key is how evidence in an answer is matched to the input: kind asset with ref a1 gives
// asset:a1, the same form the parser registers for an asset whose id is a1. The pieces are
// trimmed, but case matters.
std::string evidence_ref_key(const bj::value& reference) {
  return json_object_trimmed_string(reference, "kind").value_or("") + ":" +
         json_object_trimmed_string(reference, "ref").value_or("");
}

bj::object production_input_summary(const VideoProductionModelPlanInput& in) {
  const auto& facts = list_or_empty(in.fact_refs);
  const auto& sources = list_or_empty(in.source_refs);
  const auto& assets = list_or_empty(in.asset_refs);
  // The comparison comes first because the sizes are unsigned and a plain subtraction would wrap
  // round. Fourteen assets against twelve give 2, and five give 0.
  auto omitted = [](std::size_t n, std::size_t limit) {
    return static_cast<std::uint64_t>(n > limit ? n - limit : 0);
  };
  // The omitted counts tell the model that it sees only part of the input. They come from the raw
  // list sizes, so entries dropped as invalid within the limit are not included in them.
  return bj::object{
      {"assetRefs", production_asset_fingerprint_refs(assets, kAssetLimit)},
      {"brief", trimmed_or_empty(in.brief)},
      {"factRefs", normalized_facts(facts)},
      {"mode", trimmed_mode(in)},
      {"omittedAssetCount", omitted(assets.size(), kAssetLimit)},
      {"omittedFactCount", omitted(facts.size(), kFactLimit)},
      {"omittedSourceRefCount", omitted(sources.size(), kSourceLimit)},
      {"regenerateTarget", in.regenerate_target.value_or(nullptr)},
      {"selectedConceptId", trimmed_or_empty(in.selected_concept_id)},
      {"sourceRefs", normalized_sources(sources)},
      {"strategyContext", in.strategy_context.value_or(nullptr)}};
}

std::string build_video_production_prompt(const VideoProductionModelPlanInput& in) {
  const std::string mode = trimmed_mode(in);
  const std::string v(kProductionPlanSchemaVersion);
  // The summary carries the selected concept and the regenerate target, which the input digest
  // leaves out, so those two change the prompt without changing the digest.
  const std::string summary = json::write(production_input_summary(in), json::Style::kPretty);
  // The example shows a plan's members in the order the model is asked to answer them, so it
  // is written field by field rather than as a free value (whose keys would come out sorted).
  std::string example;
  {
    json::Writer w(example, json::Style::kPretty);
    auto text = [&](std::string_view key, std::string_view value) {
      w.key(key);
      w.string(value);
    };
    auto texts = [&](std::string_view key, std::string_view only) {
      w.key(key);
      w.begin_array();
      w.string(only);
      w.end_array();
    };
    w.begin_object();
    text("schemaVersion", v);
    // The sample uses the requested mode and the real schema version, since the parser compares
    // both with the answer and a model tends to copy its example.
    text("mode", mode);
    text("selectedConceptId", "concept-1");
    w.key("concepts");
    w.begin_array();
    w.begin_object();
    text("id", "concept-1");
    text("title", "方案标题");
    text("hook", "开场钩子和执行方向");
    texts("keepsFromReference", "需要保留的约束或素材事实");
    texts("changesFromReference", "需要改写或生成的部分");
    text("targetPlatform", "short_video");
    w.key("targetDurationSeconds");
    w.int64(45);
    w.key("estimatedCost");
    w.begin_object();
    text("currency", "NUVRA_CREDITS");
    w.key("amount");
    w.int64(0);
    text("notes", "User assets first; missing media becomes placeholders until approved.");
    w.end_object();
    texts("risks", "需要用户审查的风险");
    w.end_object();
    w.end_array();
    text("capabilityMenuRef", "nuvra:video-production:" + mode + ":model");
    text("decisionLogRef", "video-production:" + mode + ":model");
    w.end_object();
  }
  std::string p;
  p += "你是 Nuvra 的 video.production.run 远端模型 planner。请根据输入生成一个 VideoProductionPlanV1，"
       "只输出严格 JSON 对象，不要 Markdown，不要解释。\n\n";
  p += "硬性要求：\n";
  // Many of these rules mirror checks made when the answer is parsed, such as the schema version,
  // the mode, the proof mapping and the matching durations. When one of those checks changes, its
  // rule here has to change with it, or sound-looking answers will be refused.
  const std::string rules[] = {
      "schemaVersion 必须等于\"" + v + "\"。",
      "mode 必须等于\"" + mode + "\"。",
      "concepts 必须是 2 到 4 个候选方案。",
      "每个 concept 必须包含 id、title、hook、keepsFromReference 和 changesFromReference。",
      "keepsFromReference 和 changesFromReference 必须是字符串数组；没有参考视频时，keepsFromReference "
      "写应保留的业务约束、素材事实或用户意图。",
      "selectedConceptId 必须引用 concepts 中的一个 id；如果用户给了 selectedConceptId 且可用，应优先保留。",
      "可以补充 targetPlatform、targetDurationSeconds、estimatedCost 和 risks，但不得输出第二套时间线、"
      "项目或交付 schema。",
      "输入含 strategyContext 时，每个 concept 都必须输出 scenarioStrategy，保留 strategyId、"
      "requiredBeatRoles 和输出意图；每个 beat 都要给出 id、role、purpose、targetDurationSeconds、"
      "assetRequirements、assetIds、narration、caption 和 evidenceRefs。",
      "scenarioStrategy.reviewRequirements 与 outputIntent 来自 strategyContext；不得另建 planner "
      "或时间线契约。",
      "输入含 regenerateTarget 时，只重写目标 concept 的目标 beat；其他 beat 和 concept 必须原样保留。"
      "补充要求只作用于目标 beat。",
      "product_ad 的每个 concept 都必须有 contentPlan：audience、singleTakeaway、promise、1 到 5 个 "
      "proofPoints、与 scenarioStrategy.beats 一一对应的 beats、一个 cta、constraints 和 openQuestions。",
      "product_ad 遵守 Product Launch Director 约束：中文文字、真实 UI、品牌 logo、事实性 claim 和关键排版"
      "都用确定性的 RVML/SVG/HTML 动效制作；视频模型只提供背景、空间运动和难以编程的镜头，"
      "不得生成可读的产品文字、logo 或伪造 UI。",
      "能力可用性、价格和降级决策由 Nuvra 主机注入；模型不得猜测 provider、model、余额、费用或 route，"
      "也不得静默选择替代模型。",
      "proofPoints 只能引用输入 factRefs、sourceRefs 或 assetRefs 中真实存在的引用；无法证实的 claim "
      "标为 needs_review，不得虚构 grounded evidence。",
      "contentPlan.beats 的 beatId 和 targetDurationSeconds 必须与同一 concept 的 scenarioStrategy "
      "beats 逐项一致；总时长等于 outputIntent.durationSeconds。",
      "contentPlan.digest 与 planningInputDigest 由 Nuvra 主机计算，模型不得输出或猜测。",
      "不得输出 RVML；不得输出 timeline command；本调用只做内容与生产规划。",
      "不得输出素材字节、token、provider payload 或完整的本地日志。",
      "保持 JSON 简洁：每个字符串最多 80 个字符，字符串数组最多 4 项，不复述输入，不添加未要求的字段。",
      "contentPlan 必须严格使用以下形状（不得改名或把 audience 写成字符串）："
      R"({"audience":{"primary":"","viewingContext":"","desiredResponse":""},"singleTakeaway":"","promise":"",)"
      R"("proofPoints":[{"id":"proof-1","claim":"","evidenceRefs":[{"kind":"","ref":"","label":""}],)"
      R"("status":"grounded|needs_review"}],"beats":[{"beatId":"","purpose":"","narrationIntent":"",)"
      R"("visualIntent":"","proofPointIds":["proof-1"],"targetDurationSeconds":0}],"cta":"",)"
      R"("constraints":[""],"openQuestions":[""]})",
  };
  for (const std::string& rule : rules) p += "- " + rule + "\n";
  p += "\n五种 mode 的语义：\n";
  p += "- short_video：短视频，需求 -> 脚本 -> 组装。\n";
  p += "- reference_remix：参考复刻，参考 -> 分析 -> 方案。\n";
  p += "- product_ad：产品广告，卖点 -> 场景 -> 交付。\n";
  p += "- documentary_montage：纪录片蒙太奇，素材 -> 节拍 -> 蒙太奇。\n";
  p += "- course_explainer：课程讲解，课程 -> 画面 -> 字幕。\n\n";
  // Lifts the 80-character rule given above for one field of one mode, so it has to name that
  // field and leave the other limits standing.
  p += "创作指导（仍使用上述 JSON 形状；product_ad 的 visualIntent 最多 400 字符，用于具体构图、动作、"
       "镜头衔接和声音设计；其他字符串限制不变）：\n";
  p += domain::connection_actions::kMotionDirectionGuide;
  p += "\n\n输出示例：\n";
  p += example;
  p += "\n\n输入摘要：\n";
  p += summary;
  p += "\n";
  return p;
}

// Identifies the planning input, so that a plan can be tied to what it was made from. The hash is
// taken over canonical text, so key order and blanks around strings do not matter.
PlanText<std::string> planning_input_digest(const VideoProductionModelPlanInput& in) {
  bj::value output_intent = nullptr;
  if (in.strategy_context && in.strategy_context->is_object()) {
    const bj::object& c = in.strategy_context->get_object();
    // The default intent wins when both keys are present, even if its value is null, because only
    // presence is tested. With neither key, null is hashed.
    if (c.contains("defaultOutputIntent")) {
      output_intent = c.at("defaultOutputIntent");
    } else if (c.contains("outputIntent")) {
      output_intent = c.at("outputIntent");
    }
  }
  // The selected concept and the regenerate target are absent, so rewriting one beat of a plan
  // keeps the digest. Assets, facts and sources past their limits do not influence it either.
  const bj::value input = bj::object{
      {"mode", trimmed_mode(in)},
      {"brief", trimmed_or_empty(in.brief)},
      {"factRefs", normalized_facts(list_or_empty(in.fact_refs))},
      {"sourceRefs", normalized_sources(list_or_empty(in.source_refs))},
      {"assetRefs", production_asset_fingerprint_refs(list_or_empty(in.asset_refs), kAssetLimit)},
      {"strategyContext", in.strategy_context.value_or(nullptr)},
      {"outputIntent", output_intent}};
  auto text = canonical_json_text(input);
  if (!text) return std::unexpected(std::string(text.error().text()));
  return "sha256:" + sha256_hex_bytes(*text);
}

PlanText<std::string> content_plan_digest(const bj::value& content_plan) {
  if (!content_plan.is_object()) return std::unexpected("contentPlan 必须是对象");
  bj::object copy = content_plan.get_object();
  // The plan's own digest must not be part of what is hashed. Removing it from a copy means that a
  // plan already stamped yields the same value when it is computed again.
  copy.erase("digest");
  auto text = canonical_json_text(copy);
  if (!text) return std::unexpected(std::string(text.error().text()));
  return "sha256:" + sha256_hex_bytes(*text);
}

// Checks the shape common to the scenario modes and returns the first refusal. It does not compare
// durations with each other; that happens only for product_ad, in the content plan step.
std::optional<std::string> validate_scenario_strategy(const bj::value& strategy,
                                                      std::string_view mode) {
  if (!strategy.is_object() || json_object_trimmed_str(strategy, "strategyId") != mode) {
    return "concept.scenarioStrategy 的 strategyId 与 mode 不一致。";
  }
  auto roles = beat_roles().find(mode);
  // A short_video or reference_remix answer that carries a strategy ends here even if its
  // strategyId matches the mode.
  if (roles == beat_roles().end()) return "concept.scenarioStrategy 仅适用于场景生产 mode。";
  const bj::object& s = strategy.get_object();
  const bj::value* beats = s.if_contains("beats");
  if (!beats || !beats->is_array()) return "concept.scenarioStrategy 缺少 beats。";
  if (beats->get_array().empty()) return "concept.scenarioStrategy.beats 不能为空。";
  for (const bj::value& beat : beats->get_array()) {
    auto role = json_object_trimmed_str(beat, "role");
    if (!role) return "concept.scenarioStrategy beat 缺少 role。";
    // The role was read successfully just before, so the beat is known to be an object.
    const bj::value* requirements = beat.get_object().if_contains("assetRequirements");
    // Each role must belong to the mode's list, but roles may repeat, come in any order or be left
    // out. A recap beat, for instance, is refused in product_ad.
    if (std::find(roles->second.begin(), roles->second.end(), *role) == roles->second.end() ||
        !json_object_trimmed_str(beat, "id") || !json_object_trimmed_str(beat, "purpose") ||
        !json_object_number(beat, "targetDurationSeconds") || !requirements ||
        !requirements->is_array()) {
      return "concept.scenarioStrategy beat 结构无效。";
    }
  }
  const bj::value* review = s.if_contains("reviewRequirements");
  if (!review || !review->is_array()) return "concept.scenarioStrategy 缺少 reviewRequirements。";
  const bj::value* intent = s.if_contains("outputIntent");
  if (!intent || !intent->is_object()) return "concept.scenarioStrategy 缺少 outputIntent。";
  if (!json_object_trimmed_str(*intent, "platform") || !json_object_trimmed_str(*intent, "aspectRatio")) {
    return "concept.scenarioStrategy.outputIntent 结构无效。";
  }
  // Only the presence of a number is required for these; zero or a negative value passes this
  // check.
  for (std::string_view key : {"durationSeconds", "width", "height", "fps", "bitrateKbps"}) {
    if (!json_object_number(*intent, key)) return "concept.scenarioStrategy.outputIntent 结构无效。";
  }
  return std::nullopt;
}

// Builds a new content plan from checked fields instead of editing the model's, so unknown members
// and a digest supplied by the model are left behind. Structural mistakes refuse the answer;
// unproven grounding only lowers a claim's status and adds a warning. The allowed set must use the
// keys made by evidence_ref_key.
PlanText<bj::value> normalize_product_ad_content_plan(const bj::value& content_plan,
                                                      const bj::value& strategy,
                                                      const std::set<std::string>& allowed,
                                                      std::string_view concept_id,
                                                      std::vector<std::string>& warnings) {
  const std::string id(concept_id);
  const bj::value* audience =
      content_plan.is_object() ? content_plan.get_object().if_contains("audience") : nullptr;
  if (!audience || !audience->is_object()) {
    return std::unexpected("concept " + id + " contentPlan 缺少 audience");
  }
  bj::object rebuilt_audience;
  for (std::string_view key : {"primary", "viewingContext", "desiredResponse"}) {
    auto text = required_plan_string(*audience, key, "contentPlan.audience");
    if (!text) return std::unexpected(text.error());
    rebuilt_audience[key] = *text;
  }
  bj::object out{{"audience", std::move(rebuilt_audience)}};
  for (std::string_view key : {"singleTakeaway", "promise", "cta"}) {
    auto text = required_plan_string(content_plan, key, "contentPlan");
    if (!text) return std::unexpected(text.error());
    out[key] = *text;
  }
  for (std::string_view key : {"constraints", "openQuestions"}) {
    auto list = required_plan_string_array(content_plan, key, "contentPlan");
    if (!list) return std::unexpected(list.error());
    out[key] = std::move(*list);
  }
  // An audience was found above, so the content plan is certainly an object by now.
  const bj::value* proofs = content_plan.get_object().if_contains("proofPoints");
  if (!proofs || !proofs->is_array()) {
    return std::unexpected("concept " + id + " contentPlan 缺少 proofPoints");
  }
  if (proofs->get_array().empty() || proofs->get_array().size() > 5) {
    return std::unexpected("concept " + id + " contentPlan.proofPoints 必须是 1 到 5 个");
  }
  bj::array rebuilt_proofs;
  std::vector<std::string> proof_ids;
  for (const bj::value& proof : proofs->get_array()) {
    auto pid = required_plan_string(proof, "id", "contentPlan.proofPoint");
    if (!pid) return std::unexpected(pid.error());
    const std::string tag = "concept " + id + " proof " + *pid;
    // Ids are compared after trimming, so "proof-1" and "proof-1 " count as the same. They must be
    // unique because content beats refer to proofs by id alone.
    if (std::find(proof_ids.begin(), proof_ids.end(), *pid) != proof_ids.end()) {
      return std::unexpected(tag + " 重复");
    }
    proof_ids.push_back(*pid);
    auto claim = required_plan_string(proof, "claim", "contentPlan.proofPoint");
    if (!claim) return std::unexpected(claim.error());
    const bj::value* refs = proof.get_object().if_contains("evidenceRefs");
    if (!refs || !refs->is_array()) return std::unexpected(tag + " 缺少 evidenceRefs");
    auto read = read_evidence_refs(refs->get_array());
    if (!read) return std::unexpected(read.error().text());
    bj::array evidence = std::move(*read);
    auto status = json_object_trimmed_string(proof, "status");
    if (!status) return std::unexpected(tag + " 缺少 status");
    if (*status == "grounded") {
      // The check for emptiness is needed because all_of is true for an empty list, which would
      // let a claim with no evidence count as grounded.
      const bool grounded = !evidence.empty() &&
                            std::all_of(evidence.begin(), evidence.end(), [&](const bj::value& e) {
                              return allowed.contains(evidence_ref_key(e));
                            });
      if (!grounded) {
        *status = "needs_review";
        // With asset:a1 in the input, a claim citing both asset:a1 and asset:x9 is downgraded: one
        // unknown reference is enough. The references stay in the plan for whoever reviews the
        // claim.
        warnings.push_back("content_plan_grounding_downgraded concept=" + id + " proof=" + *pid);
      }
    } else if (*status != "needs_review") {
      return std::unexpected(tag + " status 无效");
    }
    rebuilt_proofs.emplace_back(bj::object{{"id", *pid}, {"claim", *claim},
                                           {"evidenceRefs", std::move(evidence)},
                                           {"status", *status}});
  }
  out["proofPoints"] = std::move(rebuilt_proofs);

  auto strategy_beats = require_strategy_beats(strategy);
  if (!strategy_beats) return std::unexpected(strategy_beats.error());
  // A list of pairs keeps the strategy's beat order, which decides the beat named first when one
  // turns out to be missing.
  std::vector<std::pair<std::string, double>> durations;
  double total = 0;
  for (const bj::value& beat : *strategy_beats) {
    auto bid = required_plan_string(beat, "id", "scenarioStrategy.beat");
    if (!bid) return std::unexpected(bid.error());
    auto seconds = json_object_number(beat, "targetDurationSeconds");
    if (!seconds) return std::unexpected("scenarioStrategy beat " + *bid + " 缺少 duration");
    const bool seen = std::any_of(durations.begin(), durations.end(),
                                  [&](const auto& d) { return d.first == *bid; });
    // Written as a negated comparison so that NaN is refused together with zero and negative
    // durations.
    if (!(*seconds > 0) || seen) {
      return std::unexpected("scenarioStrategy beat " + *bid + " 重复或时长无效");
    }
    durations.emplace_back(*bid, *seconds);
    total += *seconds;
  }
  auto output_duration = require_output_duration(strategy);
  if (!output_duration) return std::unexpected(output_duration.error());
  // The tolerance absorbs rounding in the beat lengths: beats adding up to 45.05 fit an output of
  // 45 seconds, and 45.2 do not.
  if (std::abs(total - *output_duration) > 0.1) {
    return std::unexpected("concept " + id + " scenarioStrategy 总时长与 output duration 不一致");
  }
  const bj::value* beats = content_plan.get_object().if_contains("beats");
  if (!beats || !beats->is_array()) return std::unexpected("concept " + id + " contentPlan 缺少 beats");
  bj::array rebuilt_beats;
  std::vector<std::string> named, mapped;
  for (const bj::value& beat : beats->get_array()) {
    auto bid = required_plan_string(beat, "beatId", "contentPlan.beat");
    if (!bid) return std::unexpected(bid.error());
    const std::string tag = "concept " + id + " content beat " + *bid;
    if (std::find(named.begin(), named.end(), *bid) != named.end()) return std::unexpected(tag + " 重复");
    // Content beats may come in another order than the strategy's, since each is looked up by id.
    auto strategy_beat = std::find_if(durations.begin(), durations.end(),
                                      [&](const auto& d) { return d.first == *bid; });
    if (strategy_beat == durations.end()) return std::unexpected(tag + " unknown");
    named.push_back(*bid);
    auto seconds = json_object_number(beat, "targetDurationSeconds");
    if (!seconds) return std::unexpected(tag + " 缺少 duration");
    // The allowance is the machine epsilon of a double, so durations must in effect be equal. 15
    // and 15.0 agree, while 15 and 15.1 do not.
    if (std::abs(*seconds - strategy_beat->second) > 2.220446049250313e-16) {
      return std::unexpected(tag + " duration 不一致");
    }
    auto ids = required_plan_string_array(beat, "proofPointIds", "contentPlan.beat");
    if (!ids) return std::unexpected(ids.error());
    // References are checked against the proofs read above, which is why proofs have to be handled
    // before beats. Each one is also recorded for the coverage check at the end.
    for (const bj::value& pid : *ids) {
      const std::string p(pid.get_string());
      if (std::find(proof_ids.begin(), proof_ids.end(), p) == proof_ids.end()) {
        return std::unexpected(tag + " 引用未知 proof " + p);
      }
      mapped.push_back(p);
    }
    // The id list is moved from here, so it must not be read afterwards.
    bj::object rebuilt{{"beatId", *bid}, {"proofPointIds", std::move(*ids)},
                       {"targetDurationSeconds", seconds_value(*seconds)}};
    for (std::string_view key : {"purpose", "narrationIntent", "visualIntent"}) {
      auto text = required_plan_string(beat, key, "contentPlan.beat");
      if (!text) return std::unexpected(text.error());
      rebuilt[key] = *text;
    }
    rebuilt_beats.emplace_back(std::move(rebuilt));
  }
  // Unknown and repeated beats were refused in the loop, so finding each strategy beat among the
  // named ones makes the two lists match one to one.
  for (const auto& [bid, seconds] : durations) {
    if (std::find(named.begin(), named.end(), bid) == named.end()) {
      return std::unexpected("concept " + id + " contentPlan missing beat " + bid);
    }
  }
  // A proof that no beat uses would be a claim the video never shows, so it refuses the plan. One
  // proof may serve several beats.
  for (const std::string& pid : proof_ids) {
    if (std::find(mapped.begin(), mapped.end(), pid) == mapped.end()) {
      return std::unexpected("concept " + id + " proof " + pid + " is not mapped to a content beat");
    }
  }
  out["beats"] = std::move(rebuilt_beats);
  // Computed last, once each field is in its final form; a later change to the plan would leave
  // the stamp stale.
  auto digest = content_plan_digest(out);
  if (!digest) return std::unexpected(digest.error());
  out["digest"] = *digest;
  return bj::value(std::move(out));
}

// Accepts or refuses one model answer as a whole. The message returned describes the first problem
// found, and the caller adds the route's name to it.
PlanText<ParsedProductionPlan> parse_video_production_plan(std::string_view answer,
                                                           const VideoProductionModelPlanInput& in) {
  const std::string_view trimmed = trim(answer);
  auto parsed = json::parse(json_object_text_of(trimmed));
  if (!parsed) {
    // The trimmed answer is quoted in full, so that the combined error shows what the model said
    // instead of JSON.
    return std::unexpected("响应不是有效 JSON: " + std::string(parsed.error().text()) +
                           " | body=" + std::string(trimmed));
  }
  const bj::value* inner = parsed->is_object() ? parsed->get_object().if_contains("plan") : nullptr;
  // The plan may be wrapped as {"plan":{...}} or stand alone. A "plan" member that is not an
  // object is ignored and the outer value is judged instead.
  const bj::value& plan = inner && inner->is_object() ? *inner : *parsed;
  const std::string mode = trimmed_mode(in);
  // A value that is not an object has no schema version, so this check also guards the direct
  // object access below.
  if (json_object_trimmed_str(plan, "schemaVersion") != kProductionPlanSchemaVersion) {
    return std::unexpected("schemaVersion 必须是 " + std::string(kProductionPlanSchemaVersion));
  }
  if (json_object_trimmed_str(plan, "mode") != mode) return std::unexpected("mode 必须是 " + mode);
  const bj::value* concepts = plan.get_object().if_contains("concepts");
  if (!concepts || !concepts->is_array()) return std::unexpected("缺少 concepts 数组");
  if (concepts->get_array().empty()) return std::unexpected("concepts 不能为空");

  // The plan is copied here, and later edits go to the copy, leaving the parsed answer as it was.
  ParsedProductionPlan out{plan, {}};
  // Collects the references a claim may cite: sources as kind:ref, assets as asset:id, facts as
  // fact:id, and the evidence given with each fact. It is filled from the complete input lists,
  // including entries past the prompt's limits.
  std::set<std::string> allowed;
  for (const bj::value& s : list_or_empty(in.source_refs)) {
    if (auto n = normalize_evidence_ref(s)) allowed.insert(evidence_ref_key(*n));
  }
  for (const bj::value& a : list_or_empty(in.asset_refs)) {
    if (auto aid = json_object_trimmed_string(a, "id")) allowed.insert("asset:" + *aid);
  }
  for (const bj::value& f : list_or_empty(in.fact_refs)) {
    if (auto fid = json_object_trimmed_string(f, "id")) allowed.insert("fact:" + *fid);
    const bj::value* refs = f.is_object() ? f.get_object().if_contains("evidenceRefs") : nullptr;
    if (refs && refs->is_array()) {
      for (const bj::value& r : collect_evidence_refs(refs->get_array())) {
        allowed.insert(evidence_ref_key(r));
      }
    }
  }
  // This reference points into the plan, and adding a member to the plan can move its contents.
  // The new digest member is therefore added only after the last use of it.
  bj::array& copies = out.plan.get_object()["concepts"].as_array();
  std::vector<std::string> ids;
  for (bj::value& concept_value : copies) {
    auto cid = json_object_trimmed_string(concept_value, "id");
    if (!cid) return std::unexpected("concept 缺少 id");
    // Ids must be unique because the selected concept is named by id.
    if (std::find(ids.begin(), ids.end(), *cid) != ids.end()) {
      return std::unexpected("concept id " + *cid + " 重复");
    }
    ids.push_back(*cid);
    for (std::string_view key : {"title", "hook"}) {
      if (!json_object_trimmed_str(concept_value, key)) {
        return std::unexpected("concept 缺少 " + std::string(key));
      }
    }
    bj::object& c = concept_value.get_object();
    for (std::string_view key : {"keepsFromReference", "changesFromReference"}) {
      if (!is_text_array(c.if_contains(key))) {
        return std::unexpected("concept." + std::string(key) + " 必须是字符串数组");
      }
    }
    // Outside product_ad the strategy is optional, but one that is present has to be valid for the
    // mode.
    if (const bj::value* strategy = c.if_contains("scenarioStrategy")) {
      if (auto refused = validate_scenario_strategy(*strategy, mode)) return std::unexpected(*refused);
    }
    if (mode == "product_ad") {
      const bj::value* strategy = c.if_contains("scenarioStrategy");
      if (!strategy) return std::unexpected("concept " + *cid + " 缺少 scenarioStrategy");
      const bj::value* content = c.if_contains("contentPlan");
      if (!content) return std::unexpected("concept " + *cid + " 缺少 contentPlan");
      // Runs after the strategy check, so the strategy's beats are known to have the right shape
      // when they are matched with the content beats. Warnings from all concepts gather in one
      // list.
      auto rebuilt = normalize_product_ad_content_plan(*content, bj::value(*strategy), allowed, *cid,
                                                       out.warnings);
      if (!rebuilt) return std::unexpected(rebuilt.error());
      // The rebuilt version replaces the model's, so readers of the plan see only normalized
      // fields and a digest computed here.
      c["contentPlan"] = std::move(*rebuilt);
    }
  }
  // Only product_ad is held to the count of 2 to 4; in other modes any non-empty list is accepted.
  if (mode == "product_ad" && (copies.size() < 2 || copies.size() > 4)) {
    return std::unexpected("product_ad concepts 必须是 2 到 4 个。");
  }
  // A plan without a selection is accepted. A selection that is given must name one of the
  // concepts.
  if (auto selected = json_object_trimmed_string(out.plan, "selectedConceptId");
      selected && std::find(ids.begin(), ids.end(), *selected) == ids.end()) {
    return std::unexpected("selectedConceptId 必须引用 concepts 中的 id");
  }
  auto digest = planning_input_digest(in);
  if (!digest) return std::unexpected(digest.error());
  // Assigning by key overwrites any digest the model may have written itself.
  out.plan.get_object()["planningInputDigest"] = *digest;
  return out;
}

// Tries the routes in their configured order and stops at the first usable plan. The result names
// the route that produced it.
PlanText<VideoProductionModelPlanResult> plan_video_production(const VideoProductionModelPlanInput& in) {
  if (auto refused = validate_video_production_input(in)) return std::unexpected(*refused);
  auto routes = configured_text_model_routes(
      "尚未配置可用于 Video Production 的文本模型；请先在 Provider 页面配置可用的 LLM。");
  if (!routes) return std::unexpected(routes.error());
  // Built once, since the prompt depends only on the input and is the same for each route.
  const std::string prompt = build_video_production_prompt(in);
  std::vector<std::string> failures;
  for (const mp::MediaPolishCandidate& route : *routes) {
    const std::string who = route.provider_id + "/" + route.model_id;
    mp::PolishAnswer answer = mp::call_media_polish_model(route, prompt, 8192);
    if (!answer) {
      failures.push_back(who + ": " + answer.error());
      continue;
    }
    auto parsed = parse_video_production_plan(*answer, in);
    if (!parsed) {
      failures.push_back(who + " 响应不是可用的 VideoProductionPlanV1: " + parsed.error());
      // An unusable answer is not asked for again on the same route; the next route gets its turn.
      continue;
    }
    VideoProductionModelPlanResult result;
    result.provider_id = route.provider_id;
    result.model = route.model_id;
    result.plan = std::move(parsed->plan);
    result.diagnostics.push_back("Remote model planner produced a valid video_production_plan_v1.");
    // The counts are those of the complete input. With 25 facts this line says 25, though the
    // prompt lists no more than 20.
    result.diagnostics.push_back(fmt::format(
        "Mode {} planned with {} fact ref(s), {} source ref(s), and {} asset ref(s).",
        trimmed_mode(in), list_or_empty(in.fact_refs).size(), list_or_empty(in.source_refs).size(),
        list_or_empty(in.asset_refs).size()));
    // Downgrade warnings follow the two fixed lines. Failures of earlier routes are dropped once a
    // later one succeeds.
    for (std::string& w : parsed->warnings) result.diagnostics.push_back(std::move(w));
    return result;
  }
  std::string message = "Video Production 远端模型 planner 失败";
  // A full-width colon introduces the first failure and full-width semicolons separate the others,
  // so two failures read as "…：a/m1: x；b/m2: y".
  for (std::size_t i = 0; i < failures.size(); ++i) message += (i ? "；" : "：") + failures[i];
  return std::unexpected(std::move(message));
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
