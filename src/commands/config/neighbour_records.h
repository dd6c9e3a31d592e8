// JSON forms of two small records other subsystems store: one table's line of the storage
// safety report, and the shared id-and-creation-time record; both are written indented.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::config {

struct StorageSafetyTableReport {
  std::string table;
  std::int64_t archived_rows = 0;
  std::int64_t deleted_rows = 0;
  friend bool operator==(const StorageSafetyTableReport&,
                         const StorageSafetyTableReport&) = default;
};
NUVRA_RECORD(StorageSafetyTableReport, "StorageSafetyTableReport", field("table", &T::table),
             field("archivedRows", &T::archived_rows), field("deletedRows", &T::deleted_rows))

struct IdCreatedAtRecord {
  std::string id;
  std::string created_at;
  friend bool operator==(const IdCreatedAtRecord&, const IdCreatedAtRecord&) = default;
};
NUVRA_RECORD(IdCreatedAtRecord, "IdCreatedAtRecord", field("id", &T::id),
             field("createdAt", &T::created_at))

std::string write_storage_safety_table_report(const StorageSafetyTableReport& report);
Result<StorageSafetyTableReport> read_storage_safety_table_report(std::string_view text);
std::string write_id_created_at_record(const IdCreatedAtRecord& record);
Result<IdCreatedAtRecord> read_id_created_at_record(std::string_view text);

}  // namespace nuvra::commands::config
