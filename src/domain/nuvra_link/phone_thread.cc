/*
 * Reads a chat thread from the database and shapes it as JSON: a page of messages, the state of
 * the latest run and a short version text. A snapshot selects rows newest first, turns each row's
 * stored parts into text, steps, artifacts and member replies, stops at a size budget and reverses
 * the page into reading order. Over the same connection it then looks up the latest run; an active
 * one is rebuilt by replaying its stored stream events in sequence order. Database errors go back
 * to the caller through Result, while malformed JSON in a row is treated as empty.
 */
#include "domain/nuvra_link/phone_thread.h"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include <boost/json.hpp>

#include "domain/nuvra_link/phone_home.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_link {

namespace bj = boost::json;

namespace {

constexpr std::uint32_t kDefaultPage = 30;
constexpr std::uint32_t kLargestPage = 60;
// The text cuts are measured in UTF-8 bytes, not characters, so Chinese text reaches them after
// about a third as many characters as English.
constexpr std::size_t kMessageTextCut = 6000;
constexpr std::size_t kPageBudget = 44000;
constexpr std::size_t kMemberReplyCut = 3000;
constexpr std::size_t kPermissionDetailCut = 1500;
constexpr std::size_t kLiveTextCut = 12000;
// Events are read in ascending order, so this limit covers the first 4000 from the run's start.
constexpr int kRunEventsRead = 4000;
// Ten minutes in milliseconds: how long a stopped or failed run is still reported.
constexpr std::int64_t kEndedRunVisibleMs = 600000;

// Calls to these tools are left out of the steps, both in stored messages and in a live run.
bool hidden_tool(std::string_view name) {
  return name == "report_outcome" || name == "load_tools" || name == "remember" || name == "forget";
}

// Returns null both for a missing key and for a value that is not an object, so lookups can be
// chained on input of unknown shape. The pointer refers into the given value.
const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}
// Null tells a missing or non-string value apart from an empty string; string_or_empty is for
// callers that need no such difference.
const bj::string* string_at(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  return m != nullptr ? m->if_string() : nullptr;
}
std::string string_or_empty(const bj::value& v, std::string_view key) {
  const bj::string* s = string_at(v, key);
  return s != nullptr ? std::string(*s) : std::string();
}

// A broken payload becomes JSON null, on which the lookups above find nothing, so one bad row
// cannot fail the whole read.
bj::value parse_or_null(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  return ec ? bj::value() : v;
}

// UTF-8 continuation bytes have the form 10xxxxxx; every other byte can begin a character.
bool is_char_start(unsigned char c) { return (c & 0xC0) != 0x80; }

bj::object step_object(const std::string& name, std::string_view status) {
  return bj::object{{"name", name}, {"status", status}};
}

// Looks for a group member's reply in the value itself, then in the metadata of its first display
// item, then in its summary. `inner` is set on the nested calls and limits the search to one
// level, so nested data cannot recurse any deeper.
std::optional<bj::object> parse_member_reply(const bj::value& given, bool inner) {
  // Declared outside the block because `value` points at it after a string has been parsed.
  bj::value parsed;
  const bj::value* value = &given;
  if (const bj::string* s = given.if_string()) {
    boost::system::error_code ec;
    parsed = bj::parse(std::string_view(*s), ec);
    if (ec) return std::nullopt;
    value = &parsed;
  }
  if (const bj::string* kind = string_at(*value, "kind");
      kind != nullptr && *kind == "group_member_reply") {
    const bj::string* reply = string_at(*value, "reply");
    const bj::string* role = string_at(*value, "roleId");
    const bj::string* name = string_at(*value, "name");
    // A reply needs its text, role id and name. A marked value lacking one of them is refused
    // without searching further inside it.
    if (reply == nullptr || role == nullptr || name == nullptr) return std::nullopt;
    auto [text, cut] = cut_at_char_boundary(trim(std::string_view(*reply)), kMemberReplyCut);
    const std::string status = string_or_empty(*value, "status");
    // Any status other than "waiting" or "failed", including a missing one, is shown as
    // "answered".
    return bj::object{{"assistantId", *role},
                      {"name", *name},
                      {"status", status == "waiting"  ? "waiting"
                                 : status == "failed" ? "failed"
                                                      : "answered"},
                      {"text", text},
                      {"truncated", cut}};
  }
  if (inner) return std::nullopt;
  if (const bj::value* items = member(*value, "displayItems");
      items != nullptr && items->is_array() && !items->get_array().empty()) {
    if (const bj::value* meta = member(items->get_array().front(), "metadata")) {
      if (auto found = parse_member_reply(*meta, true)) return found;
    }
  }
  if (const bj::value* summary = member(*value, "summary")) {
    return parse_member_reply(*summary, true);
  }
  return std::nullopt;
}

// Recognises prompts by their opening words. build_message uses it to blank such text in user
// messages, so they are not shown as if the user had typed them.
bool starts_desktop_prompt(std::string_view text) {
  for (std::string_view p : {"[nuvra:", "Do your scheduled check now.",
                             "Review our recent conversation and keep what is worth remembering.",
                             "整理一下最近的对话，把值得长期记住的记下来。"}) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

// One message of the page; none when it would show nothing.
std::optional<bj::object> build_message(const std::string& id, const std::string& role,
                                        std::string_view parts_json, std::string_view created) {
  const bj::value parts = parse_or_null(parts_json);
  std::string text;
  bj::array steps, artifacts, replies;
  if (const bj::array* list = parts.if_array()) {
    for (const bj::value& part : *list) {
      const std::string type = string_or_empty(part, "type");
      if (type == "text") {
        const std::string raw = string_or_empty(part, "text");
        const std::string_view piece = trim(raw);
        if (piece.empty()) continue;
        // Text parts are trimmed and joined by one blank line; parts that are blank after trimming
        // add no separator.
        if (!text.empty()) text += "\n\n";
        text += piece;
      } else if (type == "data-nuvra-artifact") {
        const bj::value* data = member(part, "data");
        const bj::string* artifact = data != nullptr ? string_at(*data, "artifactId") : nullptr;
        if (artifact == nullptr) continue;
        std::string kind = string_or_empty(*data, "primaryPreview");
        // Tests for presence rather than for emptiness: a stored preview kind is used as it is,
        // then the artifact's kind, and "file" only when neither is a string.
        if (string_at(*data, "primaryPreview") == nullptr) {
          kind = string_at(*data, "kind") != nullptr ? string_or_empty(*data, "kind") : "file";
        }
        artifacts.emplace_back(bj::object{
            {"id", *artifact}, {"title", string_or_empty(*data, "title")}, {"kind", kind}});
      } else if (type == "dynamic-tool") {
        const std::string name = string_or_empty(part, "toolName");
        if (name == "ask_member") {
          if (const bj::value* output = member(part, "output")) {
            // An answer that can be read moves to the replies and gives no step. One that cannot
            // be read falls through and is listed as an ordinary tool step.
            if (auto reply = parse_member_reply(*output, false)) {
              replies.emplace_back(std::move(*reply));
              continue;
            }
          }
        }
        if (name.empty() || hidden_tool(name)) continue;
        // States other than the three finished ones, including a missing state, show the step as
        // running.
        const std::string state = string_or_empty(part, "state");
        steps.emplace_back(step_object(name, state == "output-available" ? "done"
                                             : state == "output-denied" || state == "output-error"
                                                 ? "failed"
                                                 : "running"));
      }
    }
  }
  // Only the text is cleared, so the message disappears through the next check unless it also
  // carries steps, artifacts or replies.
  if (role == "user" && starts_desktop_prompt(text)) text.clear();
  if (text.empty() && steps.empty() && artifacts.empty() && replies.empty()) return std::nullopt;
  auto [cut_text, cut] = cut_at_char_boundary(text, kMessageTextCut);
  bj::object m{{"id", id},
               {"role", role},
               {"text", cut_text},
               {"steps", std::move(steps)},
               {"artifacts", std::move(artifacts)},
               {"createdAt", rfc3339_to_epoch_ms(created)},
               {"truncated", cut}};
  // The key is present only when there are replies, so readers must not expect an empty array.
  if (!replies.empty()) m["memberReplies"] = std::move(replies);
  return m;
}

// Finds the id that pairs a tool's start with its completion. The callers pass the tool name as
// fallback, so events without an id are paired by name.
std::string call_id_of(const bj::value& payload, const std::string& fallback) {
  if (const bj::value* frame = member(payload, "streamFrame")) {
    if (const bj::value* inner = member(*frame, "payload")) {
      if (const bj::string* id = string_at(*inner, "toolCallId")) return std::string(*id);
    }
  }
  return fallback;
}

Result<std::optional<bj::value>> live_run_events(storage::Connection& c,
                                                 const std::string& thread_id,
                                                 const std::string& run_id, std::string_view state,
                                                 std::string_view started_at) {
  NUVRA_TRY_LET(auto first, c.prepare("SELECT MIN(sequence) FROM chat_v2_stream_events WHERE "
                                      "session_id = ?1 AND turn_id = ?2 AND event_type = "
                                      "'run.started'"));
  NUVRA_TRY(first.bind_text(1, thread_id));
  NUVRA_TRY(first.bind_text(2, run_id));
  NUVRA_TRY_LET(auto row, first.step());
  std::optional<std::int64_t> from;
  // MIN gives one row even when no event matches, with NULL in it, so the null check is what
  // detects a run without a start event.
  if (row == storage::StepResult::kRow && !first.column_is_null(0)) from = first.column_int64(0);

  std::vector<std::string> finished;
  std::string current;
  bj::array steps;
  // Maps the id of each running call to its index in `steps`. An entry lives from tool.started to
  // tool.completed.
  std::map<std::string, std::size_t> positions;
  bj::array replies;
  std::vector<bj::object> asks;
  if (from) {
    NUVRA_TRY_LET(auto events,
                  c.prepare("SELECT event_type, payload_json FROM chat_v2_stream_events WHERE "
                            "session_id = ?1 AND turn_id = ?2 AND sequence >= ?3 ORDER BY "
                            "sequence ASC LIMIT ?4"));
    NUVRA_TRY(events.bind_text(1, thread_id));
    NUVRA_TRY(events.bind_text(2, run_id));
    NUVRA_TRY(events.bind_int64(3, *from));
    NUVRA_TRY(events.bind_int64(4, kRunEventsRead));
    for (;;) {
      NUVRA_TRY_LET(auto step, events.step());
      if (step != storage::StepResult::kRow) break;
      const std::string type = events.column_text(0);
      const bj::value payload = parse_or_null(events.column_text(1));
      if (type == "tool.started") {
        const std::string name = string_or_empty(payload, "name");
        // A hidden tool gets no position, so its completion is not found below and is skipped as
        // well.
        if (name.empty() || hidden_tool(name)) continue;
        const std::string call = call_id_of(payload, name);
        positions[call] = steps.size();
        steps.emplace_back(step_object(name, "running"));
      } else if (type == "tool.completed") {
        const std::string name = string_or_empty(payload, "name");
        const std::string call = call_id_of(payload, name);
        std::optional<bj::object> reply;
        // The reply may sit directly in the payload or inside the stream frame; the frame is tried
        // only if the first place gave none.
        if (name == "ask_member") {
          if (const bj::value* contract = member(payload, "resultContract")) {
            reply = parse_member_reply(*contract, false);
          }
          if (!reply) {
            const bj::value* frame = member(payload, "streamFrame");
            const bj::value* inner = frame != nullptr ? member(*frame, "payload") : nullptr;
            const bj::value* contract =
                inner != nullptr ? member(*inner, "resultContract") : nullptr;
            if (contract != nullptr) reply = parse_member_reply(*contract, false);
          }
        }
        auto found = positions.find(call);
        // A completion without a recorded start changes nothing, and because the entry is erased
        // below, a repeated completion is ignored too.
        if (found == positions.end()) continue;
        const std::size_t at = found->second;
        positions.erase(found);
        // A member's answer replaces its step. Removing the step moves later ones down, so their
        // stored indexes must follow: if step 1 of three is removed, a call at index 2 must point
        // to 1, or its completion would mark the wrong step or reach past the end.
        if (reply) {
          steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(at));
          for (auto& [_, pos] : positions) {
            if (pos > at) --pos;
          }
          replies.emplace_back(std::move(*reply));
        } else {
          const bj::value* failed = member(payload, "failed");
          const bool is_failed = failed != nullptr && failed->is_bool() && failed->get_bool();
          steps[at].as_object()["status"] = is_failed ? "failed" : "done";
        }
      } else if (type == "message_started") {
        // Text of an earlier message that was never completed is discarded when a new message
        // starts.
        current.clear();
      } else if (type == "message_delta") {
        if (const bj::string* delta = string_at(payload, "delta")) current += *delta;
      } else if (type == "message_completed") {
        const bj::string* final_text = string_at(payload, "finalText");
        // The final text replaces the collected deltas whenever it is present, even if empty; the
        // deltas count only when it is missing.
        const std::string done = final_text != nullptr ? std::string(*final_text) : current;
        const std::string_view trimmed = trim(done);
        if (!trimmed.empty()) finished.emplace_back(trimmed);
        current.clear();
      } else if (type == "permission.requested") {
        // Open requests are kept in order of arrival and removed when resolved. A request without
        // an id is skipped, since no later event could resolve it.
        const bj::string* id = string_at(payload, "permissionId");
        if (id == nullptr) continue;
        auto [detail, _] =
            cut_at_char_boundary(string_or_empty(payload, "description"), kPermissionDetailCut);
        asks.push_back(bj::object{
            {"id", *id}, {"title", string_or_empty(payload, "title")}, {"detail", detail}});
      } else if (type == "permission.resolved") {
        const std::string id = string_or_empty(payload, "permissionId");
        std::erase_if(asks, [&](const bj::object& a) { return a.at("id").as_string() == id; });
      }
    }
  }
  // The message still being written has no completion event yet, so its partial text is added
  // last.
  if (!trim(current).empty()) finished.emplace_back(trim(current));
  std::string joined;
  for (const auto& t : finished) {
    if (!joined.empty()) joined += "\n\n";
    joined += t;
  }
  std::string text(trim(joined));
  // Keeps the end of the text, where the newest output is. The start moves forward over
  // continuation bytes so that it does not fall inside a character, and the leading ellipsis comes
  // on top of the 12000 bytes.
  if (text.size() > kLiveTextCut) {
    std::size_t start = text.size() - kLiveTextCut;
    while (start < text.size() && !is_char_start(static_cast<unsigned char>(text[start]))) ++start;
    text = "…" + text.substr(start);
  }
  // An open permission request turns the state into "waiting" whatever the run's row says, and the
  // most recent request is the one shown.
  bj::object run{{"state", asks.empty() ? state : std::string_view("waiting")},
                 {"startedAt", rfc3339_to_epoch_ms(started_at)},
                 {"text", text},
                 {"steps", std::move(steps)},
                 {"permission", asks.empty() ? bj::value() : bj::value(asks.back())}};
  if (!replies.empty()) run["memberReplies"] = std::move(replies);
  return std::optional<bj::value>(std::move(run));
}

}  // namespace

// Cuts to at most max_bytes without splitting a character, and reports whether anything was lost.
// "aé" is three bytes; with a limit of 2 the cut would land inside the second character, so it
// moves back to 1 and returns "a" and true.
std::pair<std::string, bool> cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return {std::string(text), false};
  std::size_t end = max_bytes;
  while (end > 0 && !is_char_start(static_cast<unsigned char>(text[end]))) --end;
  return {std::string(text.substr(0, end)), true};
}

// Text that cannot be parsed and times before 1970 both give 0, so callers cannot tell them from
// the epoch itself.
std::int64_t rfc3339_to_epoch_ms(std::string_view text) {
  auto ms = parse_rfc3339_epoch_millis(text);
  return !ms || *ms < 0 ? 0 : *ms;
}

// Takes the part between the prefix and the next colon: "personal-agent:a1:x" gives "a1", and with
// no further colon the whole rest is used. An empty id, as in "personal-agent::x", gives none.
std::optional<std::string> personal_agent_id_from_thread(std::string_view thread_id) {
  constexpr std::string_view kPrefix = "personal-agent:";
  if (thread_id.size() < 15 || !thread_id.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = thread_id.substr(kPrefix.size());
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// Only the run that started last is considered, so an older run that is still active is not
// reported. An empty optional means there is nothing to show, which is different from a database
// error.
Result<std::optional<bj::value>> read_link_live_run(storage::Connection& c,
                                                    const std::string& thread_id,
                                                    std::int64_t now_ms) {
  NUVRA_TRY_LET(auto s, c.prepare("SELECT run_id, state, started_at, finished_at FROM chat_runs "
                                  "WHERE thread_id = ?1 ORDER BY started_at DESC LIMIT 1"));
  NUVRA_TRY(s.bind_text(1, thread_id));
  NUVRA_TRY_LET(auto row, s.step());
  if (row != storage::StepResult::kRow) return std::optional<bj::value>();
  const std::string run_id = s.column_text(0);
  const std::string stored = s.column_text(1);
  const std::string started = s.column_text(2);
  const bool has_finished = !s.column_is_null(3);
  const std::string finished = has_finished ? s.column_text(3) : std::string();
  std::string_view state;
  // Maps the stored state to the reported one. A state not listed here, such as that of a run that
  // ended normally, gives no run, because its result is read from the messages.
  if (stored == "in_progress")
    state = "running";
  else if (stored == "blocked")
    state = "waiting";
  else if (stored == "cancelled")
    state = "stopped";
  else if (stored == "error")
    state = "failed";
  else
    return std::optional<bj::value>();
  // An ended run is reported only with a readable finish time, and without text or steps, so its
  // events are not read.
  if (state == "stopped" || state == "failed") {
    if (!has_finished) return std::optional<bj::value>();
    auto at = parse_rfc3339_epoch_millis(finished);
    if (!at) return std::optional<bj::value>();
    const std::int64_t finished_ms = *at;
    // A finish time ahead of now_ms counts as an age of 0. At exactly 600000 ms the run is still
    // shown; one millisecond later it is not.
    if (std::max<std::int64_t>(0, now_ms - finished_ms) > kEndedRunVisibleMs) {
      return std::optional<bj::value>();
    }
    return std::optional<bj::value>(bj::object{{"state", state},
                                               {"startedAt", rfc3339_to_epoch_ms(started)},
                                               {"text", ""},
                                               {"steps", bj::array()},
                                               {"permission", nullptr}});
  }
  return live_run_events(c, thread_id, run_id, state, started);
}

Result<std::optional<bj::value>> read_link_thread_run(const OpenDatabase& open,
                                                      const std::string& thread_id,
                                                      std::int64_t now_ms) {
  NUVRA_TRY_LET(auto c, open());
  return read_link_live_run(c, thread_id, now_ms);
}

// The message count and the latest update time form the version, so adding a message or giving one
// a later update time changes it. COALESCE is needed because MAX is NULL for an empty thread and
// would turn the joined text into NULL; the result is then "0:".
Result<std::string> link_thread_version(const OpenDatabase& open, const std::string& thread_id) {
  NUVRA_TRY_LET(auto c, open());
  NUVRA_TRY_LET(auto s, c.prepare("SELECT COUNT(*) || ':' || COALESCE(MAX(updated_at), '') FROM "
                                  "chat_messages WHERE thread_id = ?1"));
  NUVRA_TRY(s.bind_text(1, thread_id));
  NUVRA_TRY_LET(auto row, s.step());
  if (row != storage::StepResult::kRow) return std::string("0:");
  return s.column_text(0);
}

Result<bj::value> read_link_thread_snapshot(const OpenDatabase& open, const std::string& thread_id,
                                            const std::optional<std::string>& before,
                                            std::optional<std::uint32_t> limit,
                                            std::int64_t now_ms) {
  // A limit of 0 becomes 1 and a limit of 500 becomes 60.
  const std::int64_t page =
      limit ? std::clamp<std::uint32_t>(*limit, 1, kLargestPage) : kDefaultPage;
  NUVRA_TRY_LET(auto c, open());
  // These start values lie behind the newest message: "9999" sorts after timestamps of earlier
  // years, and rank 2 is above both real ranks. The query can then be the same with and without a
  // cursor.
  std::string cursor_created = "9999";
  std::int64_t cursor_rank = 2;
  std::int64_t cursor_rowid = std::numeric_limits<std::int64_t>::max();
  if (before) {
    NUVRA_TRY_LET(auto s, c.prepare("SELECT created_at, CASE role WHEN 'assistant' THEN 1 ELSE 0 "
                                    "END, rowid FROM chat_messages WHERE message_id = ?1 AND "
                                    "thread_id = ?2"));
    NUVRA_TRY(s.bind_text(1, *before));
    NUVRA_TRY(s.bind_text(2, thread_id));
    NUVRA_TRY_LET(auto row, s.step());
    // If `before` names no message of this thread, the start values stay and the newest page is
    // returned.
    if (row == storage::StepResult::kRow) {
      cursor_created = s.column_text(0);
      cursor_rank = s.column_int64(1);
      cursor_rowid = s.column_int64(2);
    }
  }
  // Selects rows strictly before the cursor, compared by time, then rank, then rowid. The filter
  // and the ORDER BY must use the same three keys, or messages sharing a timestamp could be
  // repeated or lost between pages. An assistant message ranks after a user message of the same
  // time, so the question comes before its answer.
  NUVRA_TRY_LET(auto q,
                c.prepare("SELECT message_id, role, parts_json, created_at FROM ("
                          "SELECT message_id, role, parts_json, created_at, rowid AS rid, "
                          "CASE role WHEN 'assistant' THEN 1 ELSE 0 END AS rank FROM chat_messages "
                          "WHERE thread_id = ?1 AND role IN ('user', 'assistant')) "
                          "WHERE created_at < ?2 OR (created_at = ?2 AND rank < ?3) "
                          "OR (created_at = ?2 AND rank = ?3 AND rid < ?4) "
                          "ORDER BY created_at DESC, rank DESC, rid DESC LIMIT ?5"));
  NUVRA_TRY(q.bind_text(1, thread_id));
  NUVRA_TRY(q.bind_text(2, cursor_created));
  NUVRA_TRY(q.bind_int64(3, cursor_rank));
  NUVRA_TRY(q.bind_int64(4, cursor_rowid));
  // One row more than the page is requested; it is not shown and only tells that older messages
  // exist.
  NUVRA_TRY(q.bind_int64(5, page + 1));
  struct Row {
    std::string id, role, parts, created;
  };
  std::vector<Row> rows;
  for (;;) {
    NUVRA_TRY_LET(auto step, q.step());
    if (step != storage::StepResult::kRow) break;
    rows.push_back(Row{q.column_text(0), q.column_text(1), q.column_text(2), q.column_text(3)});
  }
  bool more = static_cast<std::int64_t>(rows.size()) > page;
  bj::array messages;
  std::size_t total = 0;
  for (std::size_t i = 0; i < rows.size() && static_cast<std::int64_t>(i) < page; ++i) {
    auto m = build_message(rows[i].id, rows[i].role, rows[i].parts, rows[i].created);
    // A row with nothing to show still uses a place in the page, so fewer messages than the limit
    // can come back.
    if (!m) continue;
    total += built_order_text(*m).size();
    // The size is that of the built JSON. Rows run from newest to oldest, so it is the older ones
    // that are left out, and `more` tells the caller to fetch them. The first message is kept even
    // if it alone exceeds the budget, since otherwise the page would be empty.
    if (total > kPageBudget && !messages.empty()) {
      more = true;
      break;
    }
    messages.emplace_back(std::move(*m));
  }
  // The query returned newest first; readers get the oldest message of the page first.
  std::reverse(messages.begin(), messages.end());
  NUVRA_TRY_LET(auto run, read_link_live_run(c, thread_id, now_ms));
  return bj::value(bj::object{{"threadId", thread_id},
                              {"messages", std::move(messages)},
                              {"hasMoreBefore", more},
                              {"run", run ? std::move(*run) : bj::value()}});
}

}  // namespace nuvra::domain::nuvra_link
