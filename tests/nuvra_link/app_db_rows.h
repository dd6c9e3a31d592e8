// The phone link's process tests read app.db themselves, the desktop running or stopped.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace nuvra::testing {

// The first column of the first row of `sql` in "<data>/state/app.db"; -1 when unreadable.
inline std::int64_t count_app_db_rows(const std::filesystem::path& data_dir,
                                      const std::string& sql) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  const std::string path = (data_dir / "state" / "app.db").string();
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

}  // namespace nuvra::testing
