// The agent runtime worker: `serve_runtime` and its session loop, which reads JSON-RPC
// requests one a line, answers initialize and the session methods, runs each prompt on a
// thread of its own (at most 32, one per session key) and cancels and joins at the end.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/nuvra_runtime/output_lines.h"
#include "runtime/nuvra_runtime/prompt_dispatch.h"
#include "utils/product_version.h"

namespace nuvra::runtime::nuvra_runtime {

inline constexpr std::size_t kMaxActivePrompts = 32;
inline constexpr std::string_view kRuntimeVersion = kProductVersion;

struct ServeOptions {
  ServeMode mode = ServeMode::kEcho;
  std::string fixture = "text";
  int input_fd = 0;
  LineSink* output = nullptr;
  ModelBackends* backends = nullptr;
  // Diagnostic text for standard error, written as given.
  std::function<void(std::string_view)> diagnostics;
};

// Runs the worker until its input ends; returns the exit code (0 clean, 1 on failure).
int serve_runtime(const ServeOptions& options);

}  // namespace nuvra::runtime::nuvra_runtime
