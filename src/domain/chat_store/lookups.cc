// Chat store lookups for other subsystems.
#include "domain/chat_store/lookups.h"

#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage/rows.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::chat_store {

using storage::Statement;
using storage::StepResult;

namespace {

// Answers small questions about threads, messages and runs, where the database ones prepare one
// statement, bind, step and read it. Functions that open the app database themselves turn a
// failure into false or an empty map, while those given a connection return an error. Event id
// matching touches no database: the second id is normalised and put into a fixed prefix, and
// compact_suffix checks what follows that prefix in the first id. Both steps share this character
// test, so normalised ids and segments keep to one alphabet.
bool event_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

// Each run of characters outside the alphabet becomes one dash, then the outer dashes go, so " two
// words " gives "two-words". Dashes already in the id are not merged: "a--b" stays as it is.
std::string normalize_event_id(std::string_view id) {
  std::string out;
  bool in_run = false;
  for (char c : id) {
    if (event_id_char(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "unknown";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  // The cut comes after the trim, so a long id may still end in a dash. Only ASCII is left by now,
  // so no character is split.
  if (out.size() > 160) out.resize(160);
  return out.empty() ? "unknown" : out;
}

// "<1 to 160 id characters>:<1 to 99>".
bool compact_suffix(std::string_view rest) {
  // A colon is itself an id character, so the last one divides: "a:b:7" gives the segment "a:b"
  // and the number "7".
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view segment = rest.substr(0, colon);
  const std::string_view number = rest.substr(colon + 1);
  if (segment.empty() || segment.size() > 160) return false;
  for (char c : segment) {
    if (!event_id_char(c)) return false;
  }
  // The first digit rules out "0" and "07", and the length rules out "100".
  if (number.empty() || number.size() > 2 || number[0] < '1' || number[0] > '9') return false;
  return number.size() == 1 || (number[1] >= '0' && number[1] <= '9');
}

}  // namespace

bool thread_user_message_mentions(std::string_view thread_id, std::string_view text) {
  // The search compares raw JSON text, so the needle must be escaped just as the stored columns
  // are.
  const std::string needle = json::string_text(text);
  auto c = storage::open_app_database();
  if (!c) return false;
  auto s = c->prepare(
      "SELECT 1 FROM chat_messages WHERE thread_id = ?1 AND role = 'user' AND "
      "(instr(parts_json, ?2) > 0 OR instr(COALESCE(attachments_json, ''), ?2) > 0) LIMIT 1");
  if (!s || !s->bind_text(1, thread_id) || !s->bind_text(2, needle)) return false;
  auto r = s->step();
  return r && *r == StepResult::kRow;
}

Result<std::optional<Timestamp>> last_user_message_time(storage::Connection& c,
                                                        std::string_view thread_id) {
  auto read = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(Statement s, c.prepare("SELECT MAX(created_at) FROM chat_messages WHERE "
                                         "thread_id = ?1 AND role = 'user'"));
    NUVRA_TRY(s.bind_text(1, thread_id));
    NUVRA_TRY_LET(StepResult r, s.step());
    // MAX without GROUP BY yields a row even when nothing matches, so a thread without user
    // messages comes back as a null column.
    if (r != StepResult::kRow) return std::optional<std::string>();
    return storage::optional_text(s, 0);
  };
  auto text = read();
  if (!text) return fail("personal_agent_session_unavailable");
  if (!*text) return std::optional<Timestamp>();
  auto parsed = parse_rfc3339(**text);
  if (!parsed) return std::optional<Timestamp>();
  return std::optional<Timestamp>(*parsed);
}

bool match_headless_event_id(std::string_view event_type, std::string_view first,
                             std::string_view second) {
  if (first == second) return true;
  if (event_type != "model.attempt.finished" && event_type != "model.input.recorded") return false;
  // Only the second id is normalised, so swapping the arguments changes the answer.
  const std::string prefix = "semantic-compact:" + normalize_event_id(second) + ":";
  if (!first.starts_with(prefix)) return false;
  return compact_suffix(first.substr(prefix.size()));
}

std::map<std::string, std::string> read_local_run_evidence() {
  std::map<std::string, std::string> out;
  auto c = storage::open_app_database();
  if (!c) return out;
  // Newest means the highest rowid, not the latest start. The state filter sits inside the
  // subquery, so a run still in progress does not hide an earlier finished one.
  auto s = c->prepare(
      "SELECT source, state FROM chat_runs WHERE rowid IN (\n"
      "        SELECT max(rowid) FROM chat_runs WHERE state IN ('complete', 'error') GROUP BY "
      "source)");
  if (!s) return out;
  while (true) {
    auto r = s->step();
    // A failed step drops the rows gathered so far, so a partial map is not taken for a full one.
    if (!r) return {};
    if (*r != StepResult::kRow) break;
    // A row that does not read as two texts says nothing of its source; the others still do.
    if (s->column_type(0) != storage::ColumnType::kText ||
        s->column_type(1) != storage::ColumnType::kText) {
      continue;
    }
    out[s->column_text(0)] = s->column_text(1);
  }
  return out;
}

Result<ChatThreadRoleAndProject> read_chat_thread_role_and_project(storage::Connection& c,
                                                                   std::string_view thread_id) {
  NUVRA_TRY_LET(Statement s,
                c.prepare("SELECT role_id, project_id FROM chat_threads WHERE thread_id = ?1"));
  NUVRA_TRY(s.bind_text(1, thread_id));
  NUVRA_TRY_LET(StepResult r, s.step());
  if (r != StepResult::kRow) return fail(std::string(storage::kNoRows));
  return ChatThreadRoleAndProject{.role_id = storage::optional_text(s, 0),
                                  .project_id = storage::optional_text(s, 1)};
}

boost::json::value chat_thread_record_to_json(const ChatThreadRecord& record) {
  return to_json_value(record);
}

boost::json::value chat_message_record_to_json(const ChatMessageRecord& record) {
  return to_json_value(record);
}

bool history_awaits_reply(const std::vector<ChatMessageRecord>& history) {
  if (history.empty()) return false;
  const ChatMessageRecord& last = history.back();
  if (last.role == "user") return true;
  // Other roles, such as "tool", give false whatever their status.
  return last.role == "assistant" && last.status != "complete";
}

}  // namespace nuvra::domain::chat_store
