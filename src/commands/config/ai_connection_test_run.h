// The AI connection check of the model settings: one agent turn through the OpenClaw command
// line, its output judged for errors, the primary model named in the report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/record.h"

namespace nuvra::commands::config {

struct AiConnectionTestReport {
  bool success = false;
  std::string provider;
  std::string model;
  std::optional<std::string> response;
  std::optional<std::string> error;
  std::optional<std::uint64_t> latency_ms;
};
NUVRA_RECORD(AiConnectionTestReport, "AiConnectionTestReport", field("success", &T::success),
             field("provider", &T::provider), field("model", &T::model),
             field("response", &T::response), field("error", &T::error),
             field("latency_ms", &T::latency_ms))

// Never fails: a program that cannot run, a missing primary model or an error answer are all
// in the report.
AiConnectionTestReport run_ai_connection_test();

}  // namespace nuvra::commands::config
