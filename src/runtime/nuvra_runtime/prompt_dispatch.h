// What one prompt thread does: derive the run's inputs, install the run context, pass the
// cloud model step admission and hand the prompt to exactly one backend.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "runtime/nuvra_runtime/model_env.h"
#include "runtime/nuvra_runtime/output_lines.h"
#include "runtime/nuvra_runtime/run_cancellation.h"
#include "runtime/nuvra_runtime/run_envelope.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

enum class ServeMode { kEcho, kFixture, kModel };

// The fixture scenarios `--fixture` accepts, in their order. This build runs none of them.
inline constexpr std::array<std::string_view, 24> kRuntimeFixtureScenarios = {
    "text",
    "permission",
    "artifact",
    "usage",
    "malformed",
    "crash",
    "timeout",
    "cancel",
    "agent-loop",
    "context-search",
    "web-search-results",
    "presentation-native-pptx",
    "computer-chess",
    "computer-cleanup-plan",
    "computer-command-environment-diagnostics",
    "computer-finder-inspect",
    "computer-gui-observe",
    "computer-gui-harness",
    "browser-public-search-readonly",
    "browser-form-fill-isolated",
    "browser-click-counter",
    "browser-scroll-screenshot",
    "controlled-artifact",
    "end-to-end-artifact"};

inline constexpr std::string_view kDefaultSessionKey = "nuvra-native-session";
inline constexpr std::string_view kEchoReplyPrefix =
    "Nuvra Runtime v0.1 received this run through the first-party ACP/CLI backend: ";
inline constexpr std::string_view kRouteUnavailable =
    "Nuvra Runtime model admission could not be loaded. errorKinds=route_unavailable";

// The first present of `sessionId` and `session_id` when it is a string (untrimmed), else
// the default key.
std::string prompt_session_key(const boost::json::value& params);
// The `text` of the first element of `prompt`, else empty.
std::string prompt_text(const boost::json::value& params);

// One prompt as a backend sees it; every backend answers the request itself through `out`.
struct PromptRun {
  RpcOutput& out;
  const std::optional<boost::json::value>& request_id;
  std::string session_key;
  std::string prompt_text;
  boost::json::value envelope;
  const boost::json::value& params;
  RunCancellation cancellation;
};

// The model-mode backends, in the order they are chosen, and initialize's prewarm
// (`text_model_backends` builds the program's own).
class ModelBackends {
 public:
  virtual ~ModelBackends() = default;
  // Opens the model HTTP client ahead of the first prompt; its outcome is discarded.
  virtual void prewarm(const TextModelConfig& config) = 0;
  virtual bool is_artifact_run(const boost::json::value& envelope) = 0;
  virtual Status stream_passthrough(PromptRun& run, const boost::json::object& request) = 0;
  virtual Status run_artifact(PromptRun& run) = 0;
  virtual Status run_text_model_turn(PromptRun& run, std::optional<ToolProjection> tools,
                                     std::optional<std::uint64_t> output_limit,
                                     bool closed_structured) = 0;
};

struct PromptInputs {
  RpcOutput& out;
  std::optional<boost::json::value> request_id;
  boost::json::value params;
  ServeMode mode = ServeMode::kEcho;
  std::string fixture;
  RunCancellation cancellation;
};

// The body of a prompt thread; the error is the failure to write a line.
Status run_prompt(PromptInputs& inputs, ModelBackends& backends);

// The echo answer: one agent_message_chunk, then the result with character counts.
Status write_echo_turn_result(RpcOutput& out, const std::optional<boost::json::value>& request_id,
                              std::string_view session_key, std::string_view prompt_text);

}  // namespace nuvra::runtime::nuvra_runtime
