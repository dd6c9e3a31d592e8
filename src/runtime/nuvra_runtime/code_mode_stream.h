// The streamed model turn of code mode: the failover over streaming attempts, each read on a
// worker thread and handed over a channel to the calling thread, which forwards text chunks to
// the interface as "code-mode://nuvra-model-turn-stream". Blank or fence-only starts are held
// until real text arrives; once output was shown no other route is tried.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/nuvra_runtime/text_model.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

inline constexpr std::string_view kCodeModeStreamEvent = "code-mode://nuvra-model-turn-stream";

struct CodeModeStreamSink {
  std::string session_id;
  std::string project_id;
  // Sends an event with its JSON payload to the interface.
  std::function<Status(std::string_view event, std::string_view payload)> emit;
};

struct CodeModeTurn {
  std::string text;
  std::string provider_key;
  std::string model;
};

// Every character Unicode white space or one of # * + - > _ ` ~.
bool is_blank_or_markdown_only(std::string_view text);
// Emits a text delta {"chunk","projectId","sessionId"}; other events are dropped. A failed
// emit: "Emit Code Mode Nuvra model stream event failed: {error}".
Status emit_code_mode_stream_event(const CodeModeStreamSink& sink,
                                   const TextModelStreamEvent& event);

// The turn over already resolved routes (streaming on for each).
Result<CodeModeTurn> stream_routes_with_failover(const std::vector<TextModelRoute>& routes,
                                                 std::string_view prompt,
                                                 const std::optional<ModelToolRequest>& tools,
                                                 const CodeModeStreamSink& sink);

// Resolves the routes (an error is returned), turns streaming on, and streams the turn with no
// tools; "Nuvra Runtime text model is not configured" when there is no route.
Result<CodeModeTurn> stream_code_mode_model_turn(const Result<std::vector<TextModelRoute>>& routes,
                                                 std::string_view prompt,
                                                 const CodeModeStreamSink& sink);

}  // namespace nuvra::runtime::nuvra_runtime
