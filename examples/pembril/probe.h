// The durable execution probe: "prepare" starts a run and waits to be killed, "recover"
// reclaims it in a new process, delivers its file and reports what the ledger holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::pembril {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitMissingRunId = 2;

// The trimmed value of a set variable, else "<name> is required".
Result<std::string> required_env(std::string_view name);

// Runs the mode named by `mode` (absent counts as empty) and gives the exit code; the report
// goes to standard output and failures to standard error.
int probe_main(std::optional<std::string_view> mode);

}  // namespace nuvra::pembril
