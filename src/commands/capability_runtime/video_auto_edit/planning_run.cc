/*
 * Runs one planning request: it checks the request, loads the configured model routes, builds a
 * single prompt and tries the routes in order until an answer compiles into a plan. Between answer
 * and compilation, a second call on the same route asks which clauses end a thought, and its
 * result may replace the request used for compiling. Failure of that second call only adds a note,
 * while a failed or unusable planner answer is recorded and the next route is tried. Cancellation
 * or program stop ends the loop early.
 */
#include "commands/capability_runtime/video_auto_edit/planning_run.h"

#include <algorithm>
#include <functional>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "commands/capability_runtime/media_provider/text_model_candidates.h"
#include "commands/capability_runtime/media_provider/text_model_client.h"
#include "commands/capability_runtime/video_auto_edit/hook_evidence.h"
#include "commands/capability_runtime/video_auto_edit/plan_repair.h"
#include "commands/capability_runtime/video_auto_edit/planner_request.h"
#include "commands/capability_runtime/video_auto_edit/sentence_ends_pass.h"
#include "commands/config/app_config.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;
namespace mp = media_provider;

namespace {

constexpr std::size_t kTranscriptCandidateCap = 60;

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

// A config that fails to load returns its own error, and an empty route list returns the caller's
// message. On success there is therefore at least one route.
PlanText<std::vector<mp::MediaPolishCandidate>> configured_text_model_routes(
    std::string_view none_message) {
  Result<bj::value> config = config::load_app_config(true);
  if (!config) return std::unexpected(std::string(config.error().text()));
  std::vector<mp::MediaPolishCandidate> routes = mp::collect_media_polish_model_candidates(*config);
  if (routes.empty()) return std::unexpected(std::string(none_message));
  return routes;
}

std::uint32_t planner_output_token_limit(std::string_view prompt) {
  const std::optional<std::uint32_t> count = requested_output_count(prompt);
  if (!count) return 4096;
  // Allows 2,048 tokens for each clip plus 2,048 on top: 3 clips give 8,192, and from 7 clips on
  // the cap of 16,384 applies. One clip gives 4,096, the same as a prompt without a count.
  return std::clamp<std::uint32_t>(2048 * *count + 2048, 4096, 16384);
}

// Has three outcomes: empty when there is nothing to ask about, a note alone when the call or its
// answer fails, and a changed request with a note on success. The caller can go on to compile
// after each of them.
SentenceEndOutcome run_sentence_end_pass(const mp::MediaPolishCandidate& route,
                                         std::string_view planner_answer, const bj::value& request,
                                         std::function<bool()> cancelled) {
  auto parsed = json::parse(json_object_text_of(trim(planner_answer)));
  if (!parsed || !parsed->is_object()) return {};
  const bj::object& root = parsed->get_object();
  // Accepts shorts inside transcriptPlan or directly at the root. Other answer shapes the
  // instructions permit, such as a full plan, have no shorts here and skip the pass without a
  // note.
  const bj::value& holder = root.contains("transcriptPlan") ? root.at("transcriptPlan") : *parsed;
  const bj::value* shorts = holder.is_object() ? holder.get_object().if_contains("shorts") : nullptr;
  if (!shorts || !shorts->is_array()) return {};
  // Repaired here only to find the clauses; the compiler repairs again and keeps its notes.
  auto repaired = repair_transcript_plan_shorts(
      std::vector<bj::value>(shorts->get_array().begin(), shorts->get_array().end()), request);
  if (!repaired) return {};
  const std::vector<SentenceEndExcerpt> excerpts =
      collect_sentence_end_excerpts(repaired->shorts, request);
  const std::size_t clauses = sentence_end_clause_count(excerpts);
  // Returns before the prompt is built, so no model call is spent when there are no clauses to
  // judge.
  if (clauses == 0) return {};
  const std::string prompt =
      build_sentence_end_prompt(excerpts, auto_edit_min_duration_ms(request) / 1000,
                                auto_edit_max_duration_ms(request) / 1000);
  mp::PolishAnswer answer =
      mp::call_media_polish_model(route, prompt, kSentenceEndTokenLimit, std::move(cancelled));
  if (!answer) {
    return {std::nullopt, "Sentence-end pass skipped: " + truncate_chars(answer.error(), 160)};
  }
  auto applied = apply_sentence_end_answer(request, excerpts, *answer);
  if (!applied) {
    return {std::nullopt,
            "Sentence-end pass skipped: the answer was not a list of clause numbers."};
  }
  // Must come before the return, which moves the changed request out of applied; the labels are
  // read from that request.
  const std::vector<std::string> labels = topic_start_labels(applied->first);
  std::string at = labels.empty() ? "" : " (at " + join(labels, ", ") + ")";
  std::string note = fmt::format(
      "Sentence-end pass marked {} of {} clause ends as finished thoughts and {} topic starts{}.",
      applied->second, clauses, labels.size(), at);
  return {std::move(applied->first), std::move(note)};
}

PlanText<VideoAutoEditModelPlanResult> run_auto_edit_plan(const bj::value& request,
                                                          std::function<bool()> cancelled) {
  // Given up on by the caller or cut off by the program's stop.
  auto cut_off = [&] {
    // The callback may be empty, and calling an empty std::function throws, so it is tested first.
    return runtime::Runtime::shared().stopping() || (cancelled && cancelled());
  };
  // The order of the checks decides which message the user sees: a request with neither a
  // configured model nor assets reports the missing model.
  if (auto refused = validate_auto_edit_plan_request(request)) return std::unexpected(*refused);
  const std::optional<std::string> prompt = json_object_trimmed_string(request, "prompt");
  if (!prompt) return std::unexpected("AI 自动剪辑提示词不能为空");
  auto found = configured_text_model_routes(
      "尚未配置可用于 AI 自动剪辑的文本模型；请先在 Provider 页面配置可用的 LLM。");
  if (!found) return std::unexpected(found.error());
  const std::vector<mp::MediaPolishCandidate>& routes = *found;
  // Relies on the prompt having been found above, which means the request is an object.
  const bj::value* assets = request.get_object().if_contains("assets");
  if (!assets || !assets->is_array() || assets->get_array().empty()) {
    return std::unexpected("AI 自动剪辑需要至少一个视频或图片素材");
  }
  const std::size_t asset_count = assets->get_array().size();
  // Built once and shared, so each route gets the same instructions and token limit.
  const std::string planner_prompt = build_auto_edit_planner_prompt(request, *prompt);
  const std::uint32_t limit = planner_output_token_limit(*prompt);
  std::vector<std::string> errors;
  for (const mp::MediaPolishCandidate& route : routes) {
    const std::string who = route.provider_id + "/" + route.model_id;
    // The callback is copied, not moved, because the pass below, cut_off and later routes still
    // need it.
    mp::PolishAnswer answer = mp::call_media_polish_model(route, planner_prompt, limit, cancelled);
    if (!answer) {
      errors.push_back(who + ": " + answer.error());
      // A cancelled call also arrives as an error. Without this check the loop would go on to call
      // the next route after the caller had given up.
      if (cut_off()) break;
      continue;
    }
    SentenceEndOutcome pass = run_sentence_end_pass(route, *answer, request, cancelled);
    // A pass that was cut off is no skipped pass: the plan it would refine is not finished.
    if (cut_off()) {
      errors.push_back(who + ": sentence-end pass interrupted");
      break;
    }
    // Refers into pass when the request was changed, so pass has to stay alive until compilation
    // is done. The compiler still gets the planner's raw answer, not the shorts repaired inside
    // the pass.
    const bj::value& compile_with = pass.request ? *pass.request : request;
    auto output = compile_auto_edit_model_output(*answer, &compile_with);
    if (!output) {
      errors.push_back(who + " 响应不是可用的剪辑方案: " + output.error());
      continue;
    }
    VideoAutoEditModelPlanResult result;
    result.provider_id = route.provider_id;
    result.model = route.model_id;
    result.plan = std::move(output->plan);
    result.plans = std::move(output->plans);
    result.deliverables = std::move(output->deliverables);
    result.diagnostics.push_back(fmt::format("Remote model planner produced a valid {} plan.",
                                             kAutoEditPlanCapabilityId));
    result.diagnostics.push_back(fmt::format(
        "Model request summarized {} asset(s); per-asset transcript cap is {} candidates.",
        asset_count, kTranscriptCandidateCap));
    // Added only once a plan has compiled. If compilation fails, the note is dropped with the rest
    // of this route's work.
    if (pass.note) result.diagnostics.push_back(std::move(*pass.note));
    for (std::string& d : output->diagnostics) result.diagnostics.push_back(std::move(d));
    return result;
  }
  std::string message = "AI 自动剪辑远端模型 planner 失败";
  // Each route that was tried without success left one entry, so the message lists the failures in
  // route order.
  if (!errors.empty()) message += "：" + join(errors, "；");
  return std::unexpected(std::move(message));
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
