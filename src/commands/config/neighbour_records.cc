// JSON forms of small records other subsystems store.
#include "commands/config/neighbour_records.h"

namespace nuvra::commands::config {

std::string write_storage_safety_table_report(const StorageSafetyTableReport& report) {
  return to_json_text(report, json::Style::kPretty);
}

Result<StorageSafetyTableReport> read_storage_safety_table_report(std::string_view text) {
  return from_json_text<StorageSafetyTableReport>(text);
}

std::string write_id_created_at_record(const IdCreatedAtRecord& record) {
  return to_json_text(record, json::Style::kPretty);
}

Result<IdCreatedAtRecord> read_id_created_at_record(std::string_view text) {
  return from_json_text<IdCreatedAtRecord>(text);
}

}  // namespace nuvra::commands::config
