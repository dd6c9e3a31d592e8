// The credit-billed requests of a turn.
#include "domain/chat_store/credit_requests.h"

#include <set>

namespace nuvra::domain::chat_store {

using storage::Statement;
using storage::StepResult;

// Collects the attempt ids of one turn's credit-billed requests by querying the thread's run
// events and keeping the first sighting of an id. A set remembers which ids were seen while the
// vector keeps the query's order, so both are needed. A failed step leaves the lambda early and
// comes out as one fixed error code.
Result<std::vector<std::string>> list_turn_credit_attempt_ids(storage::Connection& c,
                                                              std::string_view session_id,
                                                              std::string_view turn_id) {
  auto ids = [&]() -> Result<std::vector<std::string>> {
    NUVRA_TRY_LET(
        Statement s,
        c.prepare("SELECT json_extract(e.payload_json, '$.attemptId') FROM chat_run_events e "
                  "JOIN chat_runs r ON r.run_id = e.run_id WHERE r.thread_id = ?1 AND "
                  "e.event_type = 'model.input.recorded' AND json_extract(e.payload_json, "
                  "'$.stage') = 'provider_http' AND json_extract(e.payload_json, '$.turnId') = ?2 "
                  "AND json_extract(e.payload_json, '$.creditBilled') = 1 ORDER BY e.occurred_at "
                  "ASC, e.sequence ASC LIMIT ?3"));
    NUVRA_TRY(s.bind_text(1, session_id));
    NUVRA_TRY(s.bind_text(2, turn_id));
    // The limit counts event rows before null and repeated ids are dropped, so 400 rows naming two
    // ids yield two.
    NUVRA_TRY(s.bind_int64(3, kTurnCreditRequestLimit));
    std::vector<std::string> out;
    std::set<std::string, std::less<>> seen;
    while (true) {
      NUVRA_TRY_LET(StepResult r, s.step());
      if (r != StepResult::kRow) break;
      // An event without attemptId extracts as SQL NULL and names no request.
      if (s.column_is_null(0)) continue;
      std::string id = s.column_text(0);
      if (seen.insert(id).second) out.push_back(std::move(id));
    }
    return out;
  }();
  if (!ids) return fail("chat_credit_requests_unavailable");
  return ids;
}

}  // namespace nuvra::domain::chat_store
