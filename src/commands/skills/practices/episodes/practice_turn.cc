// practice_turn_read: one assistant turn of a practice scope read back as plain text, so that an
// agent proposing a practice can see what a cited turn did before it cites it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "commands/skills/practices/episodes/practice_episodes.h"
#include "commands/skills/practices/practice_store.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/json_reader.h"
#include "utils/redaction.h"
#include "utils/text.h"
#include "utils/white_space.h"

namespace nuvra::commands::skills::practices::episodes {

namespace bj = boost::json;

namespace {

// Turns one stored assistant turn into plain text, one line per fact. read_practice_turn checks
// the scope, then that the message is an assistant turn within it, and only then loads the message
// row together with the state of its run. The row's thread id and creation time locate the user
// messages on either side, while its parsed parts supply the tool calls, the delivery checks and
// the answer. Message texts and tool errors go through clip_turn_text, which masks them before
// shortening them. A turn that cannot be loaded is an error, but a neighbouring message that
// cannot be read only leaves its line out.
constexpr std::string_view kTurnUnknown = "practice_turn_unknown";
constexpr std::size_t kAskedChars = 1200;
constexpr std::size_t kAnswerChars = 2000;
constexpr std::size_t kNextChars = 600;
constexpr std::size_t kToolParts = 30;
constexpr std::size_t kToolErrorChars = 200;

// A null column and text that does not parse both become JSON null, so callers need no error path:
// if_array() on the result finds nothing and the tool list stays empty.
bj::value parsed_parts(const storage::Statement& row, int column) {
  if (row.column_is_null(column)) return nullptr;
  auto parts = json::parse(row.column_text(column));
  return parts ? std::move(*parts) : bj::value(nullptr);
}

// The newline is added only once there is some output, so empty leading parts leave no blank line:
// "", "a", "b" gives "a\nb".
std::string joined_text(const bj::value& parts) {
  std::string out;
  for (const std::string& text : message_text_parts(parts)) {
    if (!out.empty()) out.push_back('\n');
    out += text;
  }
  return out;
}

// The text of the thread's user message nearest the turn on one side: the latest at or before
// it, or the earliest after it; none when it is blank or cannot be read.
std::optional<std::string> user_text_beside(storage::Connection& db,
                                                    std::string_view thread_id,
                                                    std::string_view created_at, bool before) {
  // The two queries split the thread at the turn's own timestamp: a user message with the same
  // created_at counts as before, so it can never show up on both sides. message_id settles ties
  // between messages of equal time.
  auto st = db.prepare(before ? "SELECT parts_json FROM chat_messages WHERE thread_id = ?1 AND "
                                "role = 'user' AND created_at <= ?2 ORDER BY created_at DESC, "
                                "message_id DESC LIMIT 1"
                              : "SELECT parts_json FROM chat_messages WHERE thread_id = ?1 AND "
                                "role = 'user' AND created_at > ?2 ORDER BY created_at ASC, "
                                "message_id ASC LIMIT 1");
  if (!st || !st->bind_text(1, thread_id) || !st->bind_text(2, created_at)) return std::nullopt;
  auto step = st->step();
  if (!step || *step != storage::StepResult::kRow) return std::nullopt;
  std::string text = joined_text(parsed_parts(*st, 0));
  // LIMIT 1 fetched only the nearest message, so a blank one gives none; there is no search for a
  // farther message that has text.
  if (is_blank(text)) return std::nullopt;
  return text;
}

// "name (state)", or "name failed: error" for a call that ended in an error.
std::string tool_call_description(const bj::value& part, const std::string& tool) {
  const bj::object* object = part.if_object();
  const bj::value* state = object ? object->if_contains("state") : nullptr;
  const std::string state_text = state && state->is_string() ? std::string(state->get_string())
                                                             : std::string("unknown");
  // A match implies that object is not null, because a missing object yields "unknown". The branch
  // relies on this when it dereferences object without a check.
  if (state_text == "output-error") {
    const bj::value* error = object->if_contains("errorText");
    const std::string error_text =
        error && error->is_string() ? std::string(error->get_string()) : std::string();
    return tool + " failed: " + clip_turn_text(error_text, kToolErrorChars);
  }
  return tool + " (" + state_text + ")";
}

}  // namespace

std::string clip_turn_text(std::string_view text, std::size_t max_chars) {
  // Masked before the cut, so a cut can never leave a credential unrecognised.
  const std::string masked = build_redaction_report(collapse_white_space(text)).text;
  if (char_count(masked) <= max_chars) return masked;
  // The ellipsis comes on top of the limit: with a limit of 200, a masked text of 250 characters
  // becomes 200 characters plus "…".
  return std::string(truncate_chars(masked, max_chars)) + "…";
}

Result<std::string> read_practice_turn(const PracticeScope& requested,
                                       std::string_view message_id) {
  // From here on use scope, not requested: the check returns the scope with its id trimmed.
  NUVRA_TRY_LET(const PracticeScope scope, check_practice_scope(requested));
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  // This has to come before the row is loaded, since the query below selects by message_id alone
  // and would return a turn of any scope.
  NUVRA_TRY_LET(bool in_scope, is_scope_assistant_turn(db, scope, message_id));
  if (!in_scope) return fail(std::string(kTurnUnknown));
  std::string thread_id, created_at;
  bj::value parts;
  std::optional<std::string> state, error_code;
  {
    // Past the scope check, a turn row that cannot be read is no turn.
    auto st = db.prepare(
        "SELECT m.thread_id, m.created_at, m.parts_json, r.state, r.error_code FROM "
        "chat_messages m LEFT JOIN chat_runs r ON r.run_id = m.run_id WHERE m.message_id = ?1");
    if (!st || !st->bind_text(1, message_id)) return fail(std::string(kTurnUnknown));
    auto step = st->step();
    if (!step || *step != storage::StepResult::kRow) return fail(std::string(kTurnUnknown));
    thread_id = st->column_text(0);
    created_at = st->column_text(1);
    parts = parsed_parts(*st, 2);
    // The LEFT JOIN keeps a turn that has no run row; both run columns are then null and the two
    // optionals stay empty.
    if (!st->column_is_null(3)) state = st->column_text(3);
    if (!st->column_is_null(4)) error_code = st->column_text(4);
  }
  const std::optional<std::string> asked = user_text_beside(db, thread_id, created_at, true);
  const std::optional<std::string> next = user_text_beside(db, thread_id, created_at, false);

  std::vector<std::string> lines;
  lines.push_back("Turn " + std::string(message_id) + " on " +
                  std::string(truncate_chars(created_at, 10)) + ".");
  if (asked) lines.push_back("The user asked: " + clip_turn_text(*asked, kAskedChars));
  std::string tools;
  if (const bj::array* array = parts.if_array()) {
    // The limit counts parts looked at, not tools listed. If parts 0 to 9 are text and 10 to 34
    // are tool calls, only the 20 calls at 10 to 29 are described.
    for (std::size_t i = 0; i < array->size() && i < kToolParts; ++i) {
      std::optional<std::string> tool = part_tool_name((*array)[i]);
      if (!tool) continue;
      if (!tools.empty()) tools += "; ";
      tools += tool_call_description((*array)[i], *tool);
    }
  }
  if (!tools.empty()) lines.push_back("Tool calls, in order: " + tools);
  const AssistantTurnOutcome outcome = read_assistant_turn(parts);
  if (!outcome.failed_checks.empty()) {
    std::string checks;
    for (const auto& [check, status] : outcome.failed_checks) {
      if (!checks.empty()) checks += ", ";
      checks += check + " " + status;
    }
    lines.push_back("Delivery checks not passed: " + checks);
  }
  // An empty optional equals neither string, so *state is dereferenced only when it holds a value.
  // A missing error code leaves empty parentheses.
  if (state == "blocked" || state == "error") {
    lines.push_back("The turn ended " + *state + " (" + error_code.value_or("") + ").");
  }
  lines.push_back("The answer: " + clip_turn_text(joined_text(parts), kAnswerChars));
  if (next) lines.push_back("The user's next message: " + clip_turn_text(*next, kNextChars));
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return out;
}

}  // namespace nuvra::commands::skills::practices::episodes
