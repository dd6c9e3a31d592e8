// Media prompt polish instruction, and the polish through the media text-model client.
#include "commands/capability_runtime/media_polish.h"

#include <vector>

#include <atomic>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_provider/text_model_candidates.h"
#include "commands/capability_runtime/media_provider/text_model_client.h"
#include "commands/capability_runtime/media_runtime_helpers.h"
#include "commands/config/app_config.h"
#include "commands/config/media_requests.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime {

namespace {

// Limits only the node context, counted in characters and not bytes; the other parameters are
// passed on at full length.
constexpr std::size_t kNodeContextChars = 2000;

// Builds the single parameters line of the instruction. Parameters appear in a fixed order, and
// absent or blank ones leave no trace, so aspect ratio "16:9" with a duration of 5 gives "画幅/比例:
// 16:9；时长: 5秒".
std::string structured_parameters(const PolishMediaPromptInput& input) {
  std::vector<std::string> lines;
  const auto add = [&](std::string_view label, const std::optional<std::string>& value,
                       std::size_t max_chars = std::string::npos) {
    if (!value || is_blank(*value)) return;
    // Trimming comes before the cut, so surrounding blanks don't use up the character allowance.
    lines.push_back(std::string(label) + std::string(truncate_chars(trim(*value), max_chars)));
  };
  add("画幅/比例: ", input.aspect_ratio);
  add("尺寸/分辨率: ", input.size);
  // Tests presence, not value: a duration of 0 is still written, as "时长: 0秒".
  if (input.duration_seconds) {
    lines.push_back("时长: " + std::to_string(*input.duration_seconds) + "秒");
  }
  add("生成模式: ", input.mode);
  add("Design Board 节点上下文: ", input.node_context, kNodeContextChars);
  // A fixed phrase stands in for an empty list, so the parameters label in the instruction is
  // never left without a value.
  if (lines.empty()) return "无额外结构化参数";
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += "；";
    joined += line;
  }
  return joined;
}

}  // namespace

std::string media_polish_instruction(bool is_video, const PolishMediaPromptInput& input,
                                     std::string_view prompt,
                                     const std::optional<std::string>& negative_prompt) {
  const std::string_view label = is_video ? "视频生成" : "图片生成";
  const std::string_view guidance =
      is_video ? "面向视频生成，补强镜头运动、时间连续性、主体动作、场景节奏、参考素材使用和画幅要求。"
               : "面向图片生成，补强主体、构图、镜头、光线、材质、风格一致性和画幅要求。";
  std::string out;
  // Joins up to three pieces and ends the line. The pieces are views, but they are copied into
  // `out` during the call, so temporaries such as the result of `structured_parameters` or
  // `value_or` live long enough.
  const auto line = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out.append(a).append(b).append(c).push_back('\n');
  };
  line("你是 Nuvra 的媒体提示词编辑器。请把用户的创意提示词润色成更适合 AI ", label, " 的提示词。");
  line("");
  line("要求：");
  line("- 只润色，不改变用户原始意图，不新增无关主体。");
  line("- 保留原语言和用户明确的风格、比例、时长、素材引用。");
  line("- 如果提示词包含 @Image、@Video、@Audio、@图片、@影片、@音频 之类素材占位符，必须原样保留。");
  // One of two lines that depend on the media kind; the other is the opening line, which carries
  // the label.
  line("- ", guidance);
  line("- 如果结构化参数包含 Design Board 节点上下文，优先利用其中的节点类型、角色、产品、品牌、参考素材用途、导演台预演信息来补强提示词质量。");
  line("- 节点上下文是摘要，不是用户新增创意；不要因为上下文而发明不存在的角色、产品、镜头或素材。");
  line("- Negative Prompt 只在用户已有或明显必要时返回；不需要时返回空字符串。");
  line("- 只输出严格 JSON，不要解释，不要 Markdown。");
  line("");
  line("输出格式：");
  // The two member names shown here are the ones `parse_media_polish_answer` looks for first, so a
  // rename has to be made in both places.
  line(R"({"prompt":"润色后的提示词","negativePrompt":"润色后的 Negative Prompt 或空字符串"})");
  line("");
  line("结构化参数：", structured_parameters(input));
  line("原始提示词：", prompt);
  line("原始 Negative Prompt：", negative_prompt.value_or(""));
  return out;
}

namespace {

// Holds a borrowed pointer, with null meaning that the built-in client is used. The atomic makes
// swapping the pointer free of data races but does nothing for the lifetime of the object behind
// it.
std::atomic<const MediaPolishModels*>& installed_polish_models() {
  static std::atomic<const MediaPolishModels*> slot{nullptr};
  return slot;
}

// Key order is priority order. A member that is missing, not a string or blank is passed over, so
// with "prompt" empty and "positivePrompt" set to "p" the result is "p". The returned string is a
// trimmed copy and doesn't depend on the parsed object.
std::optional<std::string> first_text_member(const boost::json::object& object,
                                             std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const boost::json::value* v = object.if_contains(key);
    if (v && v->is_string() && !is_blank(v->get_string())) {
      return std::string(trim(std::string_view(v->get_string())));
    }
  }
  return std::nullopt;
}

}  // namespace

// The media text-model client's candidates; the route keeps what the call needs of each.
std::vector<MediaPolishModel> MediaPolishModels::candidates(const boost::json::value& config) const {
  std::vector<MediaPolishModel> models;
  for (const media_provider::MediaPolishCandidate& c :
       media_provider::collect_media_polish_model_candidates(config)) {
    boost::json::object route{{"baseUrl", c.base_url}, {"protocol", c.protocol}};
    // The optional members are written only when set, so `call` reads an absent key back as an
    // empty optional instead of an empty string.
    if (c.api_key) route["apiKey"] = *c.api_key;
    if (c.account_id) route["accountId"] = *c.account_id;
    models.push_back({c.provider_id, c.model_id, std::move(route)});
  }
  return models;
}
// Reverses `candidates`: the ids come from the model and the other fields are read back from its
// route. The key names must match those written there, since a mismatch would only show up as a
// missing value.
Result<std::string> MediaPolishModels::call(const MediaPolishModel& model,
                                            const std::string& request,
                                            std::uint32_t max_output_tokens) const {
  media_provider::MediaPolishCandidate candidate{model.provider_id, model.model_id, "", "", {}, {}};
  // A route that isn't an object leaves the base URL and protocol empty and the key and account
  // unset; the call is made all the same.
  if (const boost::json::object* route = model.route.if_object()) {
    auto text = [&](std::string_view key) -> std::optional<std::string> {
      const boost::json::value* v = route->if_contains(key);
      return v && v->is_string() ? std::optional<std::string>(std::string(v->get_string()))
                                 : std::nullopt;
    };
    candidate.base_url = text("baseUrl").value_or("");
    candidate.protocol = text("protocol").value_or("");
    candidate.api_key = text("apiKey");
    candidate.account_id = text("accountId");
  }
  media_provider::PolishAnswer answer =
      media_provider::call_media_polish_model(candidate, request, max_output_tokens);
  if (!answer) return fail(answer.error());
  return std::move(*answer);
}
// Looks at the slot on each call, so a replacement takes effect at the next call. A reference
// obtained earlier keeps pointing to the object that was current then.
const MediaPolishModels& media_polish_models() {
  static const MediaPolishModels kClient;
  const MediaPolishModels* installed = installed_polish_models().load();
  return installed ? *installed : kClient;
}
void install_media_polish_models(const MediaPolishModels* models) {
  installed_polish_models().store(models);
}

// Accepts an object surrounded by prose or a code fence. Only the prompt is required; a missing or
// blank negative prompt comes back as an empty optional, which lets the caller fall back to the
// user's own.
std::expected<PolishAnswerParts, std::string> parse_media_polish_answer(std::string_view answer) {
  const std::string_view trimmed = trim(answer);
  // When no object is found the whole trimmed text goes to the parser, so plain prose is reported
  // as invalid JSON with the parser's message.
  const std::string_view body = media_provider::extract_json_object_text(trimmed).value_or(trimmed);
  auto parsed = json::parse(body);
  // The message carries the whole trimmed answer, not just the extracted part, so the failure
  // shows what the model really said.
  if (!parsed) {
    return std::unexpected("响应不是有效 JSON: " + parsed.error().text() + " | body=" +
                           std::string(trimmed));
  }
  const boost::json::object* object = parsed->if_object();
  std::optional<std::string> prompt;
  // For valid JSON that isn't an object, such as [1], `prompt` stays empty and the missing-field
  // error below covers it. Past that check `object` can't be null, which the dereference in the
  // return relies on.
  if (object) prompt = first_text_member(*object, {"prompt", "enhancedPrompt", "positivePrompt"});
  if (!prompt) return std::unexpected(std::string("响应缺少 prompt 字段"));
  return PolishAnswerParts{std::move(*prompt),
                           first_text_member(*object, {"negativePrompt", "negative_prompt"})};
}

Result<PolishedMediaPrompt> polish_media_prompt(const PolishMediaPromptInput& input,
                                                const MediaPolishModels& models) {
  // An unsupported capability is refused first, ahead of an empty prompt and before the
  // configuration is loaded.
  NUVRA_TRY_LET(config::MediaCapabilityKind kind,
                config::parse_media_capability_kind(input.capability_id));
  const bool is_video = kind == config::MediaCapabilityKind::kVideo;
  const std::string prompt(trim(input.prompt));
  if (prompt.empty()) return fail("提示词不能为空");
  // A blank negative prompt is treated as absent, so it ends up as null in the result and not as
  // an empty string.
  std::optional<std::string> negative;
  if (input.negative_prompt && !is_blank(*input.negative_prompt)) {
    negative = std::string(trim(*input.negative_prompt));
  }
  NUVRA_TRY_LET(boost::json::value config, config::load_app_config(true));
  const std::vector<MediaPolishModel> listed = models.candidates(config);
  if (listed.empty()) {
    return fail("尚未配置可用于 AI 润色的文本模型；请先在 Provider 页面配置可用的 LLM。");
  }
  const std::string request = media_polish_instruction(is_video, input, prompt, negative);
  std::string failures;
  const auto failed = [&](std::string line) {
    failures += (failures.empty() ? "" : "；") + line;
  };
  for (const MediaPolishModel& model : listed) {
    Result<std::string> answer = models.call(model, request, kMediaPolishOutputTokens);
    // A failed call and an unusable answer are handled alike: the reason is noted under
    // provider/model and the next model gets its turn. The notes surface only if no model
    // succeeds.
    if (!answer) {
      failed(model.provider_id + "/" + model.model_id + ": " + answer.error().text());
      continue;
    }
    auto parts = parse_media_polish_answer(*answer);
    if (!parts) {
      failed(model.provider_id + "/" + model.model_id + " 响应不可用: " + parts.error());
      continue;
    }
    // A negative prompt from the model wins; otherwise the user's trimmed one is kept. The
    // original fields also hold the trimmed texts, so "  waves  " is returned as "waves".
    return PolishedMediaPrompt{.prompt = std::move(parts->prompt),
                               .negative_prompt = parts->negative_prompt ? parts->negative_prompt
                                                                         : negative,
                               .provider_id = model.provider_id,
                               .model = model.model_id,
                               .original_prompt = prompt,
                               .original_negative_prompt = negative};
  }
  return fail("AI 润色失败：{}", failures);
}

}  // namespace nuvra::commands::capability_runtime
