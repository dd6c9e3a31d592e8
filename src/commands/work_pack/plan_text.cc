/*
 * Registers an async command that sends one prompt to the text model and answers with the text,
 * provider and model. The prompt is read and checked first, and a failure there rejects the call
 * before the model is involved. A prompt that passes moves into a blocking job, and the job's
 * result, answer or prefixed error, reaches the caller through the resolver.
 */
#include "commands/work_pack/plan_text.h"

#include <memory>

#include "commands/chat/runtime_text_prompt.h"
#include "invoke/handler_frame.h"
#include "utils/blocking.h"
#include "utils/text.h"

namespace nuvra::commands::work_pack {

namespace {
constexpr std::uint64_t kPlanMinTimeoutMs = 120'000;
}  // namespace

// Trimming comes before counting, so outer whitespace never uses up the limit. A prompt of exactly
// 200'000 characters passes and one more is refused. The result is an owned copy because the
// trimmed view still points into the caller's text.
Result<std::string> validate_work_pack_plan_prompt(std::string_view prompt) {
  const std::string_view trimmed = trim(prompt);
  if (trimmed.empty()) return fail("[work_pack_plan_prompt_missing] The plan request is empty.");
  if (char_count(trimmed) > kWorkPackPlanPromptMaxChars) {
    return fail("[work_pack_plan_prompt_too_large] The plan request is too long.");
  }
  return std::string(trimmed);
}

// The choice rests on the words "not configured" appearing in the model error, matched with case.
// An error worded otherwise gets the general failure prefix, and the original text is kept after
// either prefix.
std::string work_pack_plan_model_error(std::string_view error) {
  if (error.find("not configured") != std::string_view::npos) {
    return "[work_pack_plan_model_not_configured] " + std::string(error);
  }
  return "[work_pack_plan_model_failed] " + std::string(error);
}

Status register_work_pack_plan_text_command(invoke::CommandTable& table) {
  // The prompt is checked on the handler's own task; only the model call goes to the pool.
  return table.add("work_pack_builder_plan_text", invoke::CommandMode::kAsync,
                   [](invoke::Invocation&& invocation) {
                     auto prompt = invoke::arg<std::string>(invocation, "prompt");
                     if (!prompt) {
                       invocation.resolver.reject(prompt.error().text());
                       return;
                     }
                     auto checked = validate_work_pack_plan_prompt(*prompt);
                     if (!checked) {
                       invocation.resolver.reject(checked.error().text());
                       return;
                     }
                     // The job owns its text and the resolver moves into the completion callback,
                     // since both may run after this handler has returned. The invocation's
                     // resolver must not be used past this point.
                     run_blocking(
                         "work_pack_builder_plan_text",
                         [text = std::move(*checked)]() -> Result<WorkPackPlanText> {
                           auto answer = chat::run_structured_text_model_request(
                               text, std::nullopt, true, kPlanMinTimeoutMs);
                           if (!answer) {
                             return fail(work_pack_plan_model_error(answer.error().text()));
                           }
                           return WorkPackPlanText{.text = std::move(answer->text),
                                                   .provider_id = std::move(answer->provider_id),
                                                   .model = std::move(answer->route_model)};
                         },
                         [resolver = std::move(invocation.resolver)](auto result) mutable {
                           invoke::answer(resolver, std::move(result));
                         });
                   });
}

}  // namespace nuvra::commands::work_pack
