// What the interface shows of the local runtime and hands the user for support: the text-model
// environment without its key, the live model path's readiness stages, the data folder, and
// the chat doctor bundle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "invoke/command_table.h"
#include "runtime/nuvra_runtime/model_route_health.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::commands::diagnostics {

// The nine shown variables of the worker's text model: the process environment's complete set
// wins, else the configured first route; none when neither names a model. Never the key.
Result<std::optional<std::map<std::string, std::string>>> runtime_model_env_for_display();

struct LiveModelReadinessStage {
  std::string id;
  std::string status;
  std::optional<std::string> reason_code;
  std::string detail;
};
NUVRA_RECORD(LiveModelReadinessStage, "LiveModelReadinessStage", field("id", &T::id),
             field("status", &T::status), field("reasonCode", &T::reason_code),
             field("detail", &T::detail))

struct LiveModelReadinessReport {
  std::uint8_t schema_version = 1;
  std::string platform = "windows";
  std::string architecture = "x86_64";
  std::string status = "blocked";
  std::vector<LiveModelReadinessStage> stages;
};
NUVRA_RECORD(LiveModelReadinessReport, "LiveModelReadinessReport",
             field("schemaVersion", &T::schema_version), field("platform", &T::platform),
             field("architecture", &T::architecture), field("status", &T::status),
             field("stages", &T::stages))

// The "provider_auth" stage: whether DeepSeek Official is connected with a managed API key,
// then the health of its model route (none reads as ready).
LiveModelReadinessStage deepseek_provider_auth_item(
    bool connected, const runtime::nuvra_runtime::RouteHealthRecord* health);

// Seven fixed stages; only "provider_auth" follows the DeepSeek connection and its route.
Result<LiveModelReadinessReport> build_live_model_readiness();

// Creates the data directory when missing, shows it in the file manager, answers its path.
Result<std::string> reveal_local_system_dir();

// The answer of a written chat doctor bundle.
struct ChatDoctorBundleSummary {
  bool chat_doctor_bundle = true;
  std::string path;
  std::vector<std::string> files;
  std::string generated_at;
  std::uint8_t schema_version = 1;
};
NUVRA_RECORD(ChatDoctorBundleSummary, "ChatDoctorBundleSummary",
             field("chatDoctorBundle", &T::chat_doctor_bundle), field("path", &T::path),
             field("files", &T::files), field("generatedAt", &T::generated_at),
             field("schemaVersion", &T::schema_version))

// Writes the two-entry zip (manifest, then the payload) to `output` or to
// support/nuvra-chat-doctor-<UTC stamp>.zip; built under a temporary name and renamed when
// whole, so an interrupted write never leaves a cut archive under the final name.
Result<ChatDoctorBundleSummary> write_chat_doctor_bundle(const boost::json::value& payload,
                                                         const std::optional<std::string>& output,
                                                         Timestamp at);

Status register_runtime_status_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::diagnostics
