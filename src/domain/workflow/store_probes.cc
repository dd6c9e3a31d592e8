/*
 * Looks up the latest connector action row of one node in one run and reduces its status and
 * dispatch mark to a yes or no, with a missing row answering false.
 */
#include "domain/workflow/store_probes.h"

namespace nuvra::domain::workflow {

Result<bool> connector_action_was_not_dispatched(storage::Connection& c, std::string_view run_id,
                                                 std::string_view node_id) {
  // The node id sits inside the JSON, and a row without that path yields NULL, which equals no
  // bound id.
  NUVRA_TRY_LET(auto st, c.prepare("SELECT status, json_extract(bounded_result_json, "
                                   "'$.detailJson.dispatch') FROM connector_action_invocations "
                                   "WHERE run_id = ?1 AND json_extract(bounded_result_json, "
                                   "'$.detailJson.actionRunner.nodeId') = ?2 ORDER BY created_at "
                                   "DESC LIMIT 1"));
  NUVRA_TRY(st.bind_text(1, run_id));
  NUVRA_TRY(st.bind_text(2, node_id));
  NUVRA_TRY_LET(auto step, st.step());
  if (step != storage::StepResult::kRow) return false;
  // An absent dispatch path also comes back as NULL, not as text.
  if (st.column_type(1) != storage::ColumnType::kText) return false;
  return st.column_text(0) == "failed" && st.column_text(1) == "not_dispatched";
}

}  // namespace nuvra::domain::workflow
