// The runtime text model's routes and a one-prompt completion over them.
#include "commands/chat/runtime_text_prompt.h"

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "commands/config/runtime_model_env.h"
#include "runtime/nuvra_runtime/text_model.h"

namespace nuvra::commands::chat {

namespace rt = runtime::nuvra_runtime;

namespace {

Result<std::vector<rt::TextModelRoute>> runtime_text_model_routes() {
  NUVRA_TRY_LET(auto environments, config::worker_model_environments());
  std::vector<rt::TextModelRoute> routes;
  for (const std::map<std::string, std::string>& env : environments) {
    rt::TextModelRoute route =
        rt::text_model_route_from_lookup([&](std::string_view name) -> std::optional<std::string> {
          auto it = env.find(std::string(name));
          if (it == env.end()) return std::nullopt;
          return it->second;
        });
    if (route.unusable) continue;
    route.route_order = routes.size();
    routes.push_back(std::move(route));
  }
  return routes;
}

}  // namespace

Result<std::string> complete_runtime_text_prompt(std::string_view prompt) {
  NUVRA_TRY_LET(auto routes, runtime_text_model_routes());
  if (routes.empty()) return fail("Nuvra Runtime text model is not configured");
  NUVRA_TRY_LET(rt::TextModelResponse response,
                rt::call_text_model_with_failover(routes, prompt, std::nullopt));
  return std::move(response.reply.text);
}

std::expected<StructuredPromptAnswer, StructuredPromptFailure> run_structured_runtime_prompt(
    std::string_view prompt, std::uint64_t timeout_ms, std::uint64_t max_tokens) {
  auto routes = runtime_text_model_routes();
  if (!routes || routes->empty()) return std::unexpected(StructuredPromptFailure::kUnavailable);
  // A fresh handle that nothing signals: the deadline alone bounds the request.
  const rt::CancellationHandle cancellation = std::make_shared<std::atomic<bool>>(false);
  auto answer =
      rt::run_structured_text_model(*routes, prompt, timeout_ms, max_tokens, cancellation, true);
  if (!answer) {
    switch (answer.error()) {
      case rt::StructuredCallFailure::kTimedOut:
        return std::unexpected(StructuredPromptFailure::kTimedOut);
      case rt::StructuredCallFailure::kOutputTruncated:
        return std::unexpected(StructuredPromptFailure::kOutputTruncated);
      case rt::StructuredCallFailure::kUnavailable:
        break;
    }
    return std::unexpected(StructuredPromptFailure::kUnavailable);
  }
  return StructuredPromptAnswer{std::move(answer->text), answer->input_tokens,
                                answer->output_tokens};
}

}  // namespace nuvra::commands::chat
