// The shot listing reads only the board rows; it stops parsing once the limit is reached.
#include "domain/design_boards/previs_shots.h"

#include <boost/json.hpp>

#include "domain/design_boards/board_document_check.h"
#include "domain/design_boards/board_store.h"
#include "domain/design_boards/store_paths.h"
#include "storage/app_database.h"
#include "utils/json_reader.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;

namespace {

// Lists a project's previs shots by walking its unarchived boards and filtering the nodes of each
// stored document. The listing function checks the project id, runs one query, then hands each
// node to a predicate that returns its scene or null. Rows arrive newest first, so the limit drops
// shots from the oldest boards.
bool non_empty_array(const bj::value* v) { return v && v->is_array() && !v->as_array().empty(); }

// The result points into the caller's document, so it must be copied before that document goes
// away. A non-null result also guarantees that the node has "data" and a string "id", which the
// caller dereferences unchecked.
const bj::value* shot_previs_of(const bj::value& node) {
  const auto* type = json_member(node, "type");
  const auto* data = json_member(node, "data");
  const auto* request = data ? json_member(*data, "request") : nullptr;
  if (!type || !type->is_string() || type->as_string() != "generation" || !request) return nullptr;
  const auto* capability = json_member(*request, "capabilityId");
  if (!capability || !capability->is_string() || capability->as_string() != "video.generate") {
    return nullptr;
  }
  const auto* shot = json_member(*request, "shotPrevis");
  if (!shot || !shot->is_object() || board_integer(json_member(*shot, "version")) != 3) {
    return nullptr;
  }
  // One non-empty list is enough: no actors and one prop qualifies, while two empty or absent
  // lists do not.
  if (!non_empty_array(json_member(*shot, "actors")) &&
      !non_empty_array(json_member(*shot, "props"))) {
    return nullptr;
  }
  const auto* id = json_member(node, "id");
  return id && id->is_string() ? shot : nullptr;
}

}  // namespace

Result<std::vector<DesignBoardPrevisShot>> list_design_board_previs_shots(
    std::string_view project_id) {
  NUVRA_TRY_LET(std::string project, check_design_board_project(project_id));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // The id breaks ties between equal timestamps, keeping the order, and so the cut at the limit,
  // repeatable.
  NUVRA_TRY_LET(auto s, c.prepare("SELECT id,title,updated_at,document_json FROM design_boards "
                                  "WHERE project_id=?1 AND archived_at IS NULL ORDER BY "
                                  "updated_at DESC,id"));
  NUVRA_TRY(s.bind_text(1, project));
  std::vector<DesignBoardPrevisShot> shots;
  while (shots.size() < kPrevisShotLimit) {
    NUVRA_TRY_LET(auto step, s.step());
    if (step != storage::StepResult::kRow) break;
    auto doc = json::parse(s.column_text(3));
    if (!doc) continue;
    const auto* nodes = json_member(*doc, "nodes");
    if (!nodes || !nodes->is_array()) continue;
    for (const auto& node : nodes->as_array()) {
      const auto* shot = shot_previs_of(node);
      if (shot == nullptr) continue;
      const auto* label = json_member(*json_member(node, "data"), "label");
      shots.push_back({s.column_text(0), s.column_text(1), s.column_text(2),
                       std::string(json_member(node, "id")->as_string()),
                       label && label->is_string() ? std::string(label->as_string()) : "", *shot});
    }
  }
  // The limit is tested only between boards, so the last one can overshoot: 195 shots plus 10
  // gives 205, trimmed here to 200.
  if (shots.size() > kPrevisShotLimit) shots.resize(kPrevisShotLimit);
  NUVRA_TRY(s.reset());
  return shots;
}

}  // namespace nuvra::domain::design_boards
