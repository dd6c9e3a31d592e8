// The outcome of one plan stage, whichever executor ran it, and the small helpers the
// executors share for reading a step and the run envelope and for safe, short texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::runtime_layer {

inline constexpr std::string_view kStageExecuted = "executed";
inline constexpr std::string_view kStageFailed = "failed";
inline constexpr std::string_view kStageSkipped = "skipped";
inline constexpr std::string_view kStageBlocked = "blocked_pending_approval";

struct RuntimeLayerStageResult {
  std::string step_id;
  std::string executor_contract;
  std::string status;
  std::string message;
  // Null when the stage produced nothing; written in the order each stage builds it.
  OrderedJson output_json;
};
NUVRA_RECORD(RuntimeLayerStageResult, "RuntimeLayerStageResult", field("stepId", &T::step_id),
             field("executorContract", &T::executor_contract), field("status", &T::status),
             field("message", &T::message), field("outputJson", &T::output_json))

RuntimeLayerStageResult stage_result(std::string_view step_id, std::string_view executor_contract,
                                     std::string_view status, std::string_view message,
                                     boost::json::value output_json = nullptr);

// The MCP server id of a step's target: the first present of "serverId", "id", "name"; a
// present but unusable key ends the search.
std::optional<std::string> stage_target_server_id(const boost::json::value& step);

// The run envelope's "binding"."<key>" when a non-blank text, trimmed.
std::optional<std::string> envelope_binding_text(const boost::json::value& run_envelope,
                                                 std::string_view key);

using nuvra::escape_html;

// The first n Unicode scalar values, with "..." appended when the text was longer.
std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t n);

// ASCII letters, digits and "_" kept, everything else "-", outer "-" removed, at most 80.
std::string runtime_layer_slug(std::string_view text);

// `value`."<key>" when `value` is an object holding a text there.
std::optional<std::string_view> text_at(const boost::json::value& value, std::string_view key);

}  // namespace nuvra::domain::runtime_layer
