// The chat's view of the local Android emulator: what of the SDK is present, which virtual
// devices the emulator lists, and an approved start of one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/record.h"

namespace nuvra::commands::process {

struct AndroidEmulatorAvd {
  std::string name;
  bool available = false;
  bool missing_system_image = false;
};
NUVRA_RECORD(AndroidEmulatorAvd, "AndroidEmulatorAvd", field("name", &T::name),
             field("available", &T::available),
             field("missingSystemImage", &T::missing_system_image))

struct AndroidEmulatorReport {
  std::uint32_t schema_version = 1;
  std::string status;
  std::optional<std::string> sdk_root;
  std::optional<std::string> android_home;
  std::optional<std::string> android_sdk_root;
  std::optional<std::string> emulator_path;
  std::vector<AndroidEmulatorAvd> avds;
  std::optional<std::string> selected_avd;
  std::optional<std::uint32_t> pid;
  std::vector<std::string> missing;
  std::string message;
};
NUVRA_RECORD(AndroidEmulatorReport, "AndroidEmulatorReport",
             field("schemaVersion", &T::schema_version), field("status", &T::status),
             field("sdkRoot", &T::sdk_root), field("androidHome", &T::android_home),
             field("androidSdkRoot", &T::android_sdk_root),
             field("emulatorPath", &T::emulator_path), field("avds", &T::avds),
             field("selectedAvd", &T::selected_avd), field("pid", &T::pid),
             field("missing", &T::missing), field("message", &T::message))

struct ChatV2AndroidEmulatorStartInput {
  std::optional<std::string> avd_name;
  std::optional<bool> approved;
};
NUVRA_RECORD(ChatV2AndroidEmulatorStartInput, "ChatV2AndroidEmulatorStartInput",
             field("avdName", &T::avd_name), field("approved", &T::approved))

// Never fails: every state of the tool chain is a status of the report.
AndroidEmulatorReport inspect_android_emulator(const std::optional<std::string>& requested_avd);
// Starts only a ready emulator the user approved; the process is not waited for.
AndroidEmulatorReport start_android_emulator(const ChatV2AndroidEmulatorStartInput& input);

}  // namespace nuvra::commands::process
