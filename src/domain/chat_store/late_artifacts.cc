// Late artifact reconciliation of a late tool result.
#include "domain/chat_store/late_artifacts.h"

#include <boost/json/object.hpp>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/json_compaction.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bj = boost::json;
using storage::Statement;
using storage::StepResult;

// Looks for a ready live artifact whose id contains a reduced form of the tool call id, and
// appends one event about it to the run's journal. The call id is first reduced to a search token,
// then the newest matching row is read, the journal is checked for the same artifact, and only
// then are the preview, sequence number and payload worked out and inserted. Finding nothing to do
// counts as success; a failed database step returns an error. The duplicate check, the numbering
// and the insert are separate statements, so they rely on the caller's transaction to belong
// together.
std::string search_token(std::string_view tool_call_id) {
  std::string token;
  for (char ch : tool_call_id) {
    // Letters are lowered because the query compares with lower(artifact_id). Other characters are
    // dropped, not replaced: "Call:ABC/12" becomes "callabc12".
    if ((ch >= 'A' && ch <= 'Z')) {
      token.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
               ch == '_') {
      token.push_back(ch);
    }
  }
  return token;
}

// A kind not listed here, such as "live_chart", falls through to "file". The results point at
// literals, so they do not depend on the lifetime of the column text passed in.
std::string_view display_kind(std::string_view kind) {
  if (kind == "live_table" || kind == "live_document" || kind == "live_dashboard" ||
      kind == "live_workflow_console") {
    return "html";
  }
  return kind == "live_media_board" ? "image" : "file";
}

std::string primary_preview(std::string_view summary_text, std::string_view tool_id) {
  auto parsed = json::parse(summary_text);
  // A summary that is empty or does not parse counts as an empty object, so both lookups miss and
  // the tool id decides.
  const bj::value summary = parsed ? *parsed : bj::value(bj::object());
  // The order is the priority: the delivery contract wins over the document format. A missing path
  // or a value that is not a string moves on to the next pointer, so {"document":{"format":"pdf"}}
  // gives "pdf".
  for (std::string_view pointer : {"/deliveryContract/primaryPreview", "/document/format"}) {
    boost::system::error_code ec;
    const bj::value* v = summary.find_pointer(pointer, ec);
    if (v != nullptr && v->is_string()) return std::string(v->as_string());
  }
  return tool_id == "presentation.workflow.run" ? "html_deck_v1" : "single_html";
}

// Keeps a NULL column apart from an empty text in the payload.
bj::value text_or_null(const Statement& s, int column) {
  return s.column_is_null(column) ? bj::value(nullptr) : bj::value(s.column_text(column));
}

}  // namespace

// A successful status does not mean that an event was written; it also covers an empty token, an
// absent table, no matching row and an artifact already in the journal.
Status reconcile_late_tool_artifact(storage::Connection& c, std::string_view run_id,
                                    std::string_view thread_id, std::string_view turn_id,
                                    std::string_view tool_call_id, std::string_view tool_id,
                                    std::string_view occurred_at) {
  const std::string token = search_token(tool_call_id);
  // An empty token would turn the pattern into "%%", which matches any id, and an unrelated
  // artifact of the turn would be announced.
  if (token.empty()) return ok();
  // Live artifacts come with their own store; a database without its table holds none.
  auto present = storage::table_exists(c, "live_artifacts");
  if (!present) return fail("读取 late tool artifact 失败: {}", present.error());
  if (!*present) return ok();

  std::string artifact_id;
  bj::object artifact;
  std::string summary_text;
  {
    // The lambda gathers the early returns of the macros into one result, so the error prefix is
    // added in one place. It also ends the statement's life before the journal is read and
    // written.
    auto read = [&]() -> Result<bool> {
      NUVRA_TRY_LET(Statement s,
                    c.prepare("SELECT artifact_id, title, kind, preview_path, manifest_path, "
                              "manifest_summary_json FROM live_artifacts WHERE session_id = ?1 "
                              "AND turn_id = ?2 AND status = 'ready' AND lower(artifact_id) LIKE "
                              "'%' || ?3 || '%' ORDER BY updated_at DESC LIMIT 1"));
      // The artifact table's session_id is matched against the chat thread's id.
      NUVRA_TRY(s.bind_text(1, thread_id));
      NUVRA_TRY(s.bind_text(2, turn_id));
      NUVRA_TRY(s.bind_text(3, token));
      NUVRA_TRY_LET(StepResult r, s.step());
      if (r != StepResult::kRow) return false;
      artifact_id = s.column_text(0);
      summary_text = s.column_is_null(5) ? std::string() : s.column_text(5);
      // The preview stays null until the duplicate check has passed, so a repeated call does not
      // parse the summary.
      artifact = bj::object{{"artifactId", artifact_id},
                            {"title", s.column_text(1)},
                            {"kind", display_kind(s.column_text(2))},
                            {"primaryPreview", bj::value()},
                            {"previewPath", text_or_null(s, 3)},
                            {"manifestPath", text_or_null(s, 4)}};
      return true;
    };
    auto found = read();
    if (!found) return fail("读取 late tool artifact 失败: {}", found.error());
    if (!*found) return ok();
  }
  // The check goes by run and artifact id, not by tool call, so a second call that leads to the
  // same artifact adds nothing, while a different artifact still gets its own event.
  auto shown = query_text(c,
                          "SELECT 1 FROM chat_run_events WHERE run_id = ?1 AND event_type = "
                          "'artifact.created' AND json_extract(payload_json, "
                          "'$.artifact.artifactId') = ?2 LIMIT 1",
                          {run_id, artifact_id});
  if (!shown) return fail("检查 late artifact reconciliation 失败: {}", shown.error());
  if (*shown) return ok();
  artifact["primaryPreview"] = primary_preview(summary_text, tool_id);

  // A run without events starts at 1, and one whose highest number is 1 gets 2. Using the maximum
  // and not a count keeps gaps from causing a number to be reused.
  auto sequence = query_text(
      c, "SELECT COALESCE(MAX(sequence), 0) + 1 FROM chat_run_events WHERE run_id = ?1", {run_id});
  if (!sequence) return fail("计算 late artifact reconciliation 序号失败: {}", sequence.error());
  auto at = parse_rfc3339(occurred_at);
  // A time that cannot be parsed gives the current clock for "ts", while the occurred_at column
  // still receives the caller's text.
  const std::uint64_t ts = at ? epoch_millis(*at) : now_epoch_millis();
  // The payload passes through the bounded copy before storage, so an overlong title is cut and
  // secret-looking text is replaced.
  const bj::value payload = compact_json_for_storage(
      bj::object{{"type", "artifact.created"},
                 {"turnId", turn_id},
                 {"artifact", std::move(artifact)},
                 {"reconciliation", bj::object{{"schemaVersion", 1},
                                               {"source", "late_tool_effect_receipt"},
                                               {"toolCallId", tool_call_id},
                                               {"toolId", tool_id},
                                               {"parentTerminalPreserved", true}}},
                 {"ts", ts}});
  // The id is new on each call and so cannot stop a duplicate; only the journal lookup above does.
  if (Status s =
          run_with_texts(c,
                         "INSERT INTO chat_run_events (id, run_id, sequence, event_type, "
                         "payload_json, occurred_at) VALUES (?1, ?2, ?3, "
                         "'artifact.created', ?4, ?5)",
                         {"chat-late-artifact-" + new_uuid_v4(), run_id, sequence->value_or("1"),
                          chat_store_json_text(payload), occurred_at});
      !s) {
    return fail("写入 late artifact reconciliation 失败: {}", s.error());
  }
  return ok();
}

}  // namespace nuvra::domain::chat_store
