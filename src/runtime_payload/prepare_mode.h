// The installer's "--prepare-runtime-payload" mode: hydrate without forcing, then answer with
// an exit code and, with "--json", one pretty JSON document on standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime_payload/records.h"
#include "utils/error.h"

namespace nuvra::runtime_payload {

inline constexpr int kExitPayloadResource = 10;
inline constexpr int kExitPayloadExtract = 11;
inline constexpr int kExitPayloadVerify = 12;
inline constexpr int kExitPayloadPermission = 13;
inline constexpr int kExitPayloadOther = 20;

// Members in this order; absent ones are left out.
struct RuntimePayloadPrepareOutput {
  std::uint32_t schema_version = 1;
  bool ok = false;
  std::optional<bool> ready;
  std::optional<bool> needs_hydration;
  std::optional<std::string> target;
  std::optional<std::string> payload_version;
  std::optional<std::string> node_version;
  std::optional<std::string> openclaw_version;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> manager_dir;
  std::optional<std::string> error;
};

NUVRA_RECORD(RuntimePayloadPrepareOutput, "RuntimePayloadPrepareOutput",
             field("schemaVersion", &T::schema_version), field("ok", &T::ok),
             field("ready", &T::ready).omit_if_none(),
             field("needsHydration", &T::needs_hydration).omit_if_none(),
             field("target", &T::target).omit_if_none(),
             field("payloadVersion", &T::payload_version).omit_if_none(),
             field("nodeVersion", &T::node_version).omit_if_none(),
             field("openclawVersion", &T::openclaw_version).omit_if_none(),
             field("elapsedMs", &T::elapsed_ms),
             field("managerDir", &T::manager_dir).omit_if_none(),
             field("error", &T::error).omit_if_none())

// The exit code a failure message maps to (10 to 13, else 20).
int describe_runtime_payload_failure(std::string_view message);

// "--source=<v>" or "--source <v>", the first met; "installer" without one.
std::string prepare_source_label(std::span<const std::string> args);

struct PrepareOutcome {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// The mode's answer for a hydrate result; `elapsed_ms` counts from the mode's start.
PrepareOutcome prepare_outcome(const Result<RuntimePayloadStatus>& hydrated, bool json_output,
                               std::uint64_t elapsed_ms);

// The whole mode: logs its entry line, hydrates and answers.
PrepareOutcome run_runtime_payload_prepare_mode(std::span<const std::string> args);

}  // namespace nuvra::runtime_payload
