// Query-planner statistics refresh.
#include "domain/execution_ledger/planner_statistics.h"

namespace nuvra::domain::execution_ledger {

// Refreshes the statistics SQLite plans queries with. The analysis limit is set first because the
// optimize pass runs under it, and a failure of either statement ends the refresh with its error.
Status refresh_query_planner_statistics(storage::Connection& connection) {
  auto limited = [&]() -> Status {
    NUVRA_TRY_LET(auto s, connection.prepare("PRAGMA analysis_limit = 400"));
    return s.run();
  }();
  if (!limited) return fail("设置 SQLite analysis_limit 失败: {}", limited.error());
  if (Status optimized = connection.exec("PRAGMA optimize = 0x10002;"); !optimized) {
    return fail("刷新 SQLite 查询规划统计失败: {}", optimized.error());
  }
  return ok();
}

}  // namespace nuvra::domain::execution_ledger
