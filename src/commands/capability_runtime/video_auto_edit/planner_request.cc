/*
 * Turns an edit request and the user's prompt into the text sent to the planning model, and reads
 * clip counts and duration limits from the same input. The summary step collects transcript
 * candidates from the primary videos, ranks them and moves distinct topics ahead of repeats before
 * cutting the list. The prompt step prints that summary as JSON after the fixed instructions and
 * repeats its clip count in one of them. No mutable state is kept between calls, and a missing
 * field becomes null or a default.
 */
#include "commands/capability_runtime/video_auto_edit/planner_request.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "commands/capability_runtime/video_auto_edit/asset_digest.h"
#include "commands/capability_runtime/video_auto_edit/asset_roles.h"
#include "commands/capability_runtime/video_auto_edit/candidates.h"
#include "commands/capability_runtime/video_auto_edit/transcript_timing.h"
#include "utils/json_helpers.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;

namespace {

// 十 counts as a digit worth 10, so the compound parser has to test for it by position before it
// multiplies or adds. Characters outside the table, such as 百, give nothing.
std::optional<std::uint32_t> chinese_digit(char32_t c) {
  static constexpr std::pair<char32_t, std::uint32_t> kDigits[] = {
      {U'一', 1}, {U'二', 2}, {U'两', 2}, {U'三', 3}, {U'四', 4}, {U'五', 5},
      {U'六', 6}, {U'七', 7}, {U'八', 8}, {U'九', 9}, {U'十', 10}};
  for (auto [digit, value] : kDigits) {
    if (digit == c) return value;
  }
  return std::nullopt;
}

// A JSON number at the pointer; a numeric string does not count here.
std::optional<double> pointer_number(const bj::value& value, std::string_view pointer) {
  std::error_code ec;
  // With an error_code argument a path that does not resolve comes back as a null pointer instead
  // of an exception, so a request without constraints, or one that is not an object, simply gives
  // nothing.
  const bj::value* found = value.find_pointer(pointer, ec);
  if (!found || !found->is_number()) return std::nullopt;
  return found->to_number<double>();
}

// Counts array positions, not usable videos: an asset skipped for lacking an id or the right role
// still uses up one of the twelve. The digests and the omitted count use the same limit, so they
// must change together.
constexpr std::size_t kScannedAssets = 12;
constexpr std::size_t kKeptCandidates = 80;

// Keeps the key in the summary with an explicit null when the text is absent, so the model sees
// the same set of fields for each request.
bj::value text_or_null(const bj::value& request, std::string_view key) {
  auto text = json_object_trimmed_string(request, key);
  return text ? bj::value(*text) : bj::value(nullptr);
}

bj::value member_or_null(const bj::value& request, std::string_view key) {
  const bj::object* o = request.if_object();
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  return v ? *v : bj::value(nullptr);
}

// The instructions are split into three blocks because lines with run-time values go between them.
// The blocks are appended as they are, not through fmt::format, so their literal braces need no
// doubling.
constexpr std::string_view kInstructionHead[] = {
    "你是 Nuvra 的 video.auto_edit.plan 远端模型 planner。请根据用户意图和素材分析摘要，输出一个可直接落到 Video Assembly Workspace 时间线的剪辑方案。",
    "",
    "硬性要求：",
    "- 只输出严格 JSON 对象，不要 Markdown，不要解释。",
    "- 优先输出 transcript-level planner JSON：{ \"transcriptPlan\": { \"shorts\": [...] } }。Nuvra 会把它编译成 VideoAssemblyPlan，模型不需要直接写复杂时间线。",
    "- 只输出紧凑 JSON；不要输出 Markdown、strategy、analysis、注释或解释文字，避免响应被截断。",
    "- 也兼容 VideoAssemblyPlan 本体、{ \"plan\": VideoAssemblyPlan }，或 { \"plans\": [VideoAssemblyPlan] }；但 transcriptPlan 更推荐。",
};
constexpr std::string_view kInstructionRules[] = {
    "- steps 只能使用这些 type：assemble-rough-cut、insert-asset、append-asset、add-title、add-caption-segments、add-caption-track、add-broll、apply-brand-pack、add-adjustment-layer、set-export-intent。",
    "- 时间线按 30fps 计算；insert-asset 需要 startFrame，可选 sourceInFrame/durationFrames；字幕使用 startMs/endMs。",
    "- 至少包含一个素材装配步骤和一个 set-export-intent；用户要求标题或字幕时必须包含 add-title / add-caption-segments。",
    "- 不要引用不存在的 assetId；所有 assetId 必须来自素材摘要。",
    "- 长视频必须优先从 transcriptCandidates 中挑选片段；transcriptCandidates 只来自 primary_video；优先选择 durationMs 接近 20-45 秒的连续字幕窗口候选，不要只按素材开头顺序选。",
    "- 只允许 primary_video 成为每条 short 的主选段 source。broll_video/image/brand_asset 只能作为辅助画面；audio 只能作为背景音或节奏参考；subtitle 只能作为字幕/转写依据。",
    "- segments 可引用 candidateId；如果不用 candidateId，startMs/endMs 必须落在对应 assetId 的真实素材时间段内。",
    "- 每条 short 必须包含 title、hook、hookEvidence、reason、segments、captionFocus；每条至少选 1 个连续窗口或 3 个以上相邻字幕片段，控制总时长接近 targetDurationSeconds。",
};
// The last entry is the label for the JSON summary, so nothing may be added after it. The sample's
// transcriptPlan.shorts path is also the one the sentence-end pass looks up in the answer.
constexpr std::string_view kInstructionTail[] = {
    "- 多条短视频要主题分散，避免高度重复；宁可少选低质片段，也不要复用同一段。",
    "- hook 只能说所选片段里真的说了的事，不得编造数字、金额、人名、事件或结果；hookEvidence 必须是从所选字幕里逐字摘出的一句原话，用来支撑 hook。Nuvra 会核对，对不上就换成片段原话。",
    "- title、hook、hookEvidence 都用素材原话的语言写（英文素材写英文），除非用户明确要求别的语言。",
    "- 优先选择 visualAnalysis 中有人脸/人物/主讲人 cues 的连续窗口；避免选择 no-face、face-unavailable、long-shot-window、B-roll、slides/screen 等无关非人物场景，除非它们只是 2 秒以内的必要过渡。",
    "- 输出 MP4 交付意图时，intent 至少包含 id、label、container、videoCodec、audioCodec、fps、bitrateKbps、deliveryTarget。",
    "- 竖屏短视频会由 Nuvra 编译 speaker_focus_v1 framing graph；模型只需保证 segments 时间准确，后续 runtime 会根据 visualAnalysis/face cues 做横屏转竖屏重构。",
    "",
    "建议输出结构：",
    "{",
    "  \"transcriptPlan\": {",
    "    \"strategy\": \"先根据字幕判断观点质量、情绪张力、叙事完整性，再拆成可独立成片的短视频。\",",
    "    \"shorts\": [",
    "      {",
    "        \"title\": \"短视频标题\",",
    "        \"hook\": \"开场钩子\",",
    "        \"hookEvidence\": \"所选字幕里支撑钩子的一句原话\",",
    "        \"reason\": \"为什么这一条适合独立成片\",",
    "        \"assetId\": \"必须来自素材摘要的 id\",",
    "        \"segments\": [",
    "          { \"candidateId\": \"asset-id:42\", \"startMs\": 120000, \"endMs\": 132000, \"text\": \"字幕重点\" }",
    "        ],",
    "        \"captionFocus\": [\"字幕要强调的关键词或句子\"]",
    "      }",
    "    ]",
    "  }",
    "}",
    "",
    "素材与意图摘要：",
};

}  // namespace

bj::object auto_edit_request_summary(const bj::value& request, std::string_view prompt) {
  const bj::object* o = request.if_object();
  const bj::value* assets_member = o ? o->if_contains("assets") : nullptr;
  static const bj::array kNone;
  // Both branches are const lvalues, so this binds to the request's own array without copying it.
  // A request that is no object, or whose assets are no array, is treated as having none.
  const bj::array& assets =
      assets_member && assets_member->is_array() ? assets_member->get_array() : kNone;
  const bj::object roles = auto_edit_asset_roles(request);
  std::vector<TranscriptCandidate> candidates;
  std::uint64_t total_segments = 0;
  for (std::size_t i = 0; i < assets.size() && i < kScannedAssets; ++i) {
    const bj::value& asset = assets[i];
    auto id = json_object_trimmed_string(asset, "id");
    if (!id) continue;
    const bj::value* role = roles.if_contains(*id);
    // Only primary videos supply candidates, matching the rule in the instructions that other
    // roles may not be the main source of a short.
    if (!role || *role != "primary_video") continue;
    // Reading the asset as an object without a check relies on the id lookup above having
    // succeeded.
    const bj::value* metadata = asset.get_object().if_contains("metadata");
    if (!metadata || !metadata->is_object()) continue;
    const auto segments = asset_transcript_segments(*metadata);
    total_segments += segments.size();
    auto found = transcript_window_candidates(*id, *metadata, segments, prompt);
    candidates.insert(candidates.end(), std::make_move_iterator(found.begin()),
                      std::make_move_iterator(found.end()));
  }
  // Must run before the split below, which keeps the order it finds: the first candidate seen for
  // a topic is then the best ranked one.
  rank_transcript_candidates(candidates);
  // Every topic of an asset first, its repeats after.
  std::vector<TranscriptCandidate> first, repeats;
  std::unordered_set<std::string> seen;
  for (TranscriptCandidate& c : candidates) {
    // The key includes the asset id, so the same topic in two videos counts as two. Ranked A1, A2,
    // B1 with A1 and A2 sharing a topic becomes A1, B1, A2. The key is built before the candidate
    // is moved from.
    if (seen.insert(c.asset_id + ":" + c.topic_key).second) {
      first.push_back(std::move(c));
    } else {
      repeats.push_back(std::move(c));
    }
  }
  first.insert(first.end(), std::make_move_iterator(repeats.begin()),
               std::make_move_iterator(repeats.end()));
  // Cutting after the reorder drops repeats before distinct topics: with 70 topics among 100
  // candidates, all 70 stay and the 10 best repeats fill the rest.
  if (first.size() > kKeptCandidates) first.resize(kKeptCandidates);
  const std::uint64_t kept = first.size();

  // Here the target wins over the constraint's maximum, the reverse of the order in
  // auto_edit_max_duration_ms.
  std::optional<double> target = json_object_number(request, "targetDurationSeconds");
  if (!target) target = pointer_number(request, "/constraints/maxDurationSeconds");
  const double target_seconds = target.value_or(45);
  const std::uint64_t source_count = assets.size();
  return bj::object{
      {"prompt", prompt},
      {"title", text_or_null(request, "title")},
      {"requestedOutputCount", requested_output_count(prompt).value_or(1)},
      {"targetDurationSeconds",
       std::isfinite(target_seconds) ? bj::value(target_seconds) : bj::value(nullptr)},
      {"targetPlatform", text_or_null(request, "targetPlatform")},
      {"stylePreset", text_or_null(request, "stylePreset")},
      {"audience", text_or_null(request, "audience")},
      {"constraints", member_or_null(request, "constraints")},
      {"brandKit", member_or_null(request, "brandKit")},
      {"sourceNotes", text_or_null(request, "sourceNotes")},
      {"assets", auto_edit_asset_digests(assets, kScannedAssets, roles)},
      {"assetRoles", roles},
      {"transcriptCandidates", candidate_entries(first)},
      {"transcriptCandidateStats",
       bj::object{{"totalTranscriptSegments", total_segments},
                  {"candidateCount", kept},
                  {"omittedCandidateCount", total_segments > kept ? total_segments - kept : 0},
                  {"retrieval", "local-density-context-topic-v1"}}},
      {"sourceAssetCount", source_count},
      {"omittedAssetCount", source_count > kScannedAssets ? source_count - kScannedAssets : 0}};
}

std::string build_auto_edit_planner_prompt(const bj::value& request, std::string_view prompt) {
  const bj::object summary = auto_edit_request_summary(request, prompt);
  std::string text;
  auto line = [&](std::string_view l) {
    text.append(l);
    text.push_back('\n');
  };
  // The order is fixed: head, two formatted rules, the other rules, the count, the tail and then
  // the summary. Each line ends in a newline, including the last.
  for (std::string_view l : kInstructionHead) line(l);
  line(fmt::format("- schemaVersion 必须等于 \"{}\"。", kAssemblyPlanSchemaVersion));
  line(fmt::format("- source.kind 必须是 \"capability\"，source.capabilityId 必须是 \"{}\"。",
                   kAutoEditPlanCapabilityId));
  for (std::string_view l : kInstructionRules) line(l);
  // Taken from the summary rather than parsed again, so the rule and the JSON below it cannot
  // disagree. A prompt without a count shows 1.
  line(fmt::format("- 用户要求多条短视频时，shorts 数组数量必须接近 requestedOutputCount；本次 "
                   "requestedOutputCount={}。",
                   summary.at("requestedOutputCount").to_number<std::uint64_t>()));
  for (std::string_view l : kInstructionTail) line(l);
  // Writing a free value cannot fail here; the summary always has a text.
  line(json::write(summary, json::Style::kPretty));
  return text;
}

std::optional<std::uint32_t> parse_chinese_count(std::string_view text) {
  std::vector<char32_t> chars;
  // The loop has no increment of its own; next_utf8_scalar moves i past each character. Lengths
  // below are therefore in characters, not bytes.
  for (std::size_t i = 0; i < text.size();) chars.push_back(next_utf8_scalar(text, i));
  if (chars.size() == 1) return chinese_digit(chars[0]);
  if (chars.size() == 3 && chars[1] == U'十') {
    // The recursion goes one level deep, on the text before the first 十. For 三十五 that is 三, giving
    // 3 * 10 + 5 = 35. For 十十十 it is empty, which has no value, so the whole count is refused.
    auto tens = parse_chinese_count(text.substr(0, text.find("十")));
    auto ones = chinese_digit(chars[2]);
    if (!tens || !ones) return std::nullopt;
    return *tens * 10 + *ones;
  }
  if (chars.size() == 2) {
    if (chars[0] == U'十') {
      auto ones = chinese_digit(chars[1]);
      return ones ? std::optional<std::uint32_t>(10 + *ones) : std::nullopt;
    }
    if (chars[1] == U'十') {
      auto tens = chinese_digit(chars[0]);
      return tens ? std::optional<std::uint32_t>(*tens * 10) : std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> requested_output_count(std::string_view prompt) {
  // The match is not anchored, so 120条 is read from its last two digits as 20.
  static const RE2 kCounted(
      "([0-9]{1,2}|[一二两三四五六七八九十]{1,3})\\s*(?:条|个|支|段|版|集|本|개)");
  // Up to four words may stand between number and noun. The word boundary stops 100 clips from
  // matching on its last two digits.
  static const RE2 kEnglish(
      "(?i)\\b([0-9]{1,2})\\s+(?:[a-z-]+\\s+){0,4}(?:clips|shorts|videos|cuts|reels)\\b");
  std::string group;
  // The Chinese pattern goes first, so its number wins when a prompt matches both.
  if (!RE2::PartialMatch(prompt, kCounted, &group) &&
      !RE2::PartialMatch(prompt, kEnglish, &group)) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> value = parse_decimal_u32(group);
  if (!value) value = parse_chinese_count(group);
  if (!value) return std::nullopt;
  // Out-of-range counts are pulled in rather than refused: 0 becomes 1 and 35 becomes 20.
  return std::clamp<std::uint32_t>(*value, 1, 20);
}

// The nested constraint must be a real JSON number, while the top-level fields may also be numeric
// strings. The first value found wins and is held to 4 to 240 seconds, so 1000 gives 240,000 ms.
double auto_edit_max_duration_ms(const bj::value& request) {
  std::optional<double> seconds = pointer_number(request, "/constraints/maxDurationSeconds");
  if (!seconds) seconds = json_object_number(request, "maxDurationSeconds");
  if (!seconds) seconds = json_object_number(request, "targetDurationSeconds");
  if (!seconds) return 90000;
  return std::clamp(*seconds, 4.0, 240.0) * 1000;
}

double auto_edit_min_duration_ms(const bj::value& request) {
  std::optional<double> seconds = pointer_number(request, "/constraints/minDurationSeconds");
  if (!seconds) seconds = json_object_number(request, "minDurationSeconds");
  if (seconds) return std::clamp(*seconds, 4.0, 180.0) * 1000;
  // Without an explicit minimum, 65% of the target is used. A target of 45 gives 29,250 ms; 10
  // gives 6,500, raised to 8,000; 200 is first cut to 90 and gives 58,500.
  const double target = json_object_number(request, "targetDurationSeconds").value_or(45);
  return std::clamp(std::clamp(target, 8.0, 90.0) * 1000 * 0.65, 8000.0, 60000.0);
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
