// The desktop program's doctor: a fixed sequence of system checks (OpenClaw, the tool chains,
// the configuration and env files, the video runtime, the runtime payload, the on-device
// capabilities and OpenClaw's own doctor), one passed-or-failed check each.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/diagnostics/diagnostics.h"
#include "domain/video_runtime/runtime_health.h"
#include "runtime_payload/records.h"
#include "tool_launch/task_scheduler_daemon.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::diagnostics {

struct DoctorCheck {
  std::string name;
  std::string message;
  std::optional<std::string> suggestion;
  bool passed = false;
  friend bool operator==(const DoctorCheck&, const DoctorCheck&) = default;
};
NUVRA_RECORD(DoctorCheck, "DoctorCheck", field("name", &T::name), field("passed", &T::passed),
             field("message", &T::message), field("suggestion", &T::suggestion))

// 8 to 10 checks in their fixed order: the payload check only with a status, OpenClaw's own
// doctor only when OpenClaw was found. Blocking; never fails.
std::vector<DoctorCheck> run_doctor_inner(
    const std::optional<runtime_payload::RuntimePayloadStatus>& payload);
// The payload status as it is now (an error counts as none), then the checks.
Result<std::vector<DoctorCheck>> run_doctor();

// The checks that read a report, on their own for their rules.
DoctorCheck video_runtime_check(const video_runtime::VideoEditorRuntimeStatus& health);
DoctorCheck runtime_payload_check(const runtime_payload::RuntimePayloadStatus& status);
DoctorCheck on_device_check(const OnDeviceCapabilitiesReport& report);
// OpenClaw's doctor output (or its error text) judged, with the gateway daemon's report.
DoctorCheck openclaw_doctor_check(const Result<std::string>& output,
                                  const tool_launch::DaemonReport& daemon);

}  // namespace nuvra::domain::diagnostics
