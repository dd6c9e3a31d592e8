// Operations audit events and their JSON Lines log under the observability folder, appended
// by every program of the system and read back whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::operations {

enum class OperationsAuditSource {
  kWorkflow,
  kBackup,
  kTemplate,
  kSkill,
  kConfig,
  kSystem,
  kOperations
};
NUVRA_STRING_ENUM(OperationsAuditSource, "OperationsAuditSource",
                  value(OperationsAuditSource::kWorkflow, "workflow"),
                  value(OperationsAuditSource::kBackup, "backup"),
                  value(OperationsAuditSource::kTemplate, "template"),
                  value(OperationsAuditSource::kSkill, "skill"),
                  value(OperationsAuditSource::kConfig, "config"),
                  value(OperationsAuditSource::kSystem, "system"),
                  value(OperationsAuditSource::kOperations, "operations"))

enum class OperationsAuditLevel { kInfo, kWarning, kError };
NUVRA_STRING_ENUM(OperationsAuditLevel, "OperationsAuditLevel",
                  value(OperationsAuditLevel::kInfo, "info"),
                  value(OperationsAuditLevel::kWarning, "warning"),
                  value(OperationsAuditLevel::kError, "error"))

struct OperationsAuditEvent {
  std::string id;
  OperationsAuditSource source = OperationsAuditSource::kOperations;
  OperationsAuditLevel level = OperationsAuditLevel::kInfo;
  std::string action;
  std::string summary;
  std::optional<std::string> detail;
  // Embedded as a JSON value; a JSON null reads as absent.
  std::optional<boost::json::value> payload_json;
  std::string occurred_at;
  std::optional<std::string> related_resource_id;
  // The text of `payload_json` as the log line holds it, kept only when it names a key twice:
  // the payload is free, the records read out of it are not.
  std::optional<std::string> payload_text;
  friend bool operator==(const OperationsAuditEvent&, const OperationsAuditEvent&) = default;
};
NUVRA_RECORD(OperationsAuditEvent, "OperationsAuditEvent", field("id", &T::id),
             field("source", &T::source), field("level", &T::level), field("action", &T::action),
             field("summary", &T::summary), field("detail", &T::detail),
             field("payloadJson", &T::payload_json), field("occurredAt", &T::occurred_at),
             field("relatedResourceId", &T::related_resource_id),
             field("payloadText", &T::payload_text).skip())

// <data dir>/observability/operations/audit-events.jsonl.
std::filesystem::path operations_audit_log_path();

// Appends the event as one compact line ending in "\n", in a single append-mode write under an
// exclusive file lock, so lines from concurrent writers (threads or processes) stay whole.
// A last line left without "\n" gets one first. Errors: "创建 operations audit 目录失败: ",
// "序列化 operations audit 失败: " or "写入 operations audit 失败: " and the cause.
Status append_operations_audit_event(const OperationsAuditEvent& event);

// "<prefix><ms>": `ms` unless this process already gave it out for the prefix family, then
// the next millisecond not yet given, so two events built within one millisecond differ.
std::string next_operations_audit_id(std::string_view prefix, std::uint64_t ms);

// One line of the log as its event; nothing for a blank line or one that does not read as one.
std::optional<OperationsAuditEvent> decode_audit_log_line(std::string_view line);

// Every line that reads as an event, in file order; others are skipped. A missing or
// unreadable file gives no events.
std::vector<OperationsAuditEvent> read_operations_audit_log();

}  // namespace nuvra::domain::operations
