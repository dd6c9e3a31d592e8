// Practice observations, episodes and the practice_episodes command.
#include "commands/skills/practices/episodes/practice_episodes.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <set>
#include <utility>

#include <boost/json.hpp>

#include "commands/skills/practices/practice_store.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "utils/json_list_steps.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/text_split.h"

namespace nuvra::commands::skills::practices::episodes {

namespace bj = boost::json;

namespace {

// Finds recurring troubles and tasks in a scope's chat history. collect_practice_observations
// walks the stored messages in thread and time order and turns each assistant turn into
// observations: failed tools, failed delivery checks, failed runs, finished artifacts, and
// corrections read from the user's next message. Each observation carries a fingerprint, and
// group_practice_episodes keeps the fingerprints that recur on at least two days.
// list_practice_episodes joins these steps, limits the result and marks the episodes whose
// messages are already cited by drafts or published practices. The tables below decide which
// tools, codes and wordings count.
constexpr auto kArtifactTools = std::to_array<std::string_view>(
    {"create_page", "create_presentation", "create_document", "create_spreadsheet", "run_analysis",
     "deliver_images", "deliver_files", "generate_image", "video_export", "audio_speak",
     "research_report", "board_apply", "ledger_upsert", "outbox_draft", "write_file", "edit_file"});
// The count is pinned, so adding or removing an entry fails to compile until the number is changed
// with it.
static_assert(kArtifactTools.size() == 16);
// Errors from these tools are skipped before their error code is even worked out.
constexpr auto kQuietTools = std::to_array<std::string_view>(
    {"report_outcome", "load_tools", "todo_write", "remember", "forget", "recall", "note_reading",
     "propose_practice", "practice_episodes", "practice_turn_read"});
static_assert(kQuietTools.size() == 10);
// Matched whole against the result of tool_error_code, so entries must be in its form: lower case,
// without trailing digits. "denied_by_the" and "the_user_has" are what it builds from the first
// three words of a plain sentence.
constexpr auto kQuietToolCodes = std::to_array<std::string_view>(
    {"browser_automation_provider_not_ready", "browser_headless_failed",
     "nuvra_chrome_extension_invocation_failed", "browser_capture_project_grant_required",
     "connection_action_outcome_unknown", "connection_action_terminal_failed",
     "tool_execution_failed", "denied_by_the", "storyboard_vision_unavailable", "the_user_has"});
static_assert(kQuietToolCodes.size() == 10);
// Compared whole with the run's error code; codes that begin with "model_transport" are left out
// separately, where runs are read.
constexpr auto kQuietRunCodes = std::to_array<std::string_view>(
    {"lean_run_orphaned_by_page_reload", "lean_run_orphaned_by_restart", "chat_run_owner_exited",
     "missing_chat_run_owner_repaired", "desktop-runtime-handoff-timeout", "lean_model_failed",
     "chat_history_not_loaded"});
static_assert(kQuietRunCodes.size() == 7);
// Matched as prefixes, with case, against a user message after its leading white space. A match
// makes the message count as no reply at all.
constexpr auto kAutomaticPrompts = std::to_array<std::string_view>(
    {"[nuvra:job:", "Do your scheduled check now.",
     "Review our recent conversation and keep what is worth remembering.",
     "整理一下最近的对话，把值得长期记住的记下来。"});
static_assert(kAutomaticPrompts.size() == 4);
// Matched at the start of a reply that has been lowercased and stripped of leading punctuation, so
// an entry with capitals or a leading mark could never match. "no," and "no." keep their mark so
// that "now" or "nothing" is not taken for a refusal.
constexpr auto kCorrectionOpenings = std::to_array<std::string_view>(
    {"不对",          "不對",          "错了",       "錯了",        "不是这样",   "不是這樣",
     "不是这个",      "不是這個",      "不是我要",   "重新",        "重做",       "重来",
     "重來",          "搞错",          "搞錯",       "弄错",        "弄錯",       "不行",
     "没对",          "還是不對",      "还是不",     "還是不",      "还是没",     "還是沒",
     "不要再",        "别再",          "別再",       "怎么又",      "怎麼又",     "wrong",
     "that's wrong",  "that is wrong", "that's not", "that is not", "not what i", "redo",
     "try again",     "incorrect",     "nope",       "no,",         "no.",        "still not",
     "still doesn't", "still wrong",   "it's still", "it is still", "don't",      "do not",
     "why did you",   "you didn't",    "you did not"});
static_assert(kCorrectionOpenings.size() == 51);
// Searched anywhere in the lowercased reply, but only in replies of up to kPhraseSearchChars
// characters.
constexpr auto kCorrectionPhrases = std::to_array<std::string_view>(
    {"不要再",      "别再",         "別再",          "don't do that again",
     "太多了",      "太长了",       "太長了",        "太短了",
     "太小了",      "太大了",       "太暗了",        "太亮了",
     "太快了",      "太慢了",       "看不清",        "看不到",
     "没有改",      "沒有改",       "没改",          "沒改",
     "没生效",      "沒生效",       "还是有",        "還是有",
     "有问题",      "有問題",       "不满意",        "不滿意",
     "不好看",      "不清楚",       "被裁",          "被挡",
     "被擋",        "对不上",       "對不上",        "漏了",
     "少了",        "多了一",       "too long",      "too short",
     "too many",    "too small",    "too big",       "too dark",
     "too fast",    "too slow",     "is cut off",    "is missing",
     "are missing", "doesn't work", "does not work", "didn't work",
     "not working", "still has",    "still shows"});
static_assert(kCorrectionPhrases.size() == 55);
// Each entry is a single code point, because strip_leading_punctuation compares one scalar at a
// time.
constexpr auto kLeadingPunctuation = std::to_array<std::string_view>(
    {"，", ",", "。", ".", "!", "！", "?", "？", "~", "～", "…", "\"", "'", "“", "”"});
static_assert(kLeadingPunctuation.size() == 15);

constexpr std::size_t kErrorTextChars = 160;
constexpr std::size_t kReplyExcerptChars = 200;
// A longer reply is judged by its opening alone, so "too long" in the middle of a 161-character
// message is no correction.
constexpr std::size_t kPhraseSearchChars = 160;
// The message parts themselves are depth 0; values at depth 8 are still read and anything deeper
// is ignored, which bounds the recursion.
constexpr int kCheckScanDepth = 8;

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

template <std::size_t N>
bool starts_with_any(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view p) { return !p.empty() && text.starts_with(p); });
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view p) {
    return !p.empty() && text.find(p) != std::string_view::npos;
  });
}

// Gives nothing when the value is no object, the key is absent or the member is no string. The
// view points into the value, so it must not outlive it.
std::optional<std::string_view> string_member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  const bj::value* member = object ? object->if_contains(key) : nullptr;
  if (!member || !member->is_string()) return std::nullopt;
  return std::string_view(member->get_string());
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Walks arrays and objects and gathers the checks marked "needs_review" or "failed". An object's
// own checks are stored before its other members are visited, and a later find overwrites an
// earlier one of the same name. The map also puts the names in sorted order.
void collect_failed_checks(const bj::value& value, int depth,
                           std::map<std::string, std::string>& found) {
  if (depth > kCheckScanDepth) return;
  if (const bj::array* array = value.if_array()) {
    for (const bj::value& element : *array) collect_failed_checks(element, depth + 1, found);
    return;
  }
  const bj::object* object = value.if_object();
  if (!object) return;
  if (const bj::value* checks = object->if_contains("deliveryChecks");
      checks && checks->is_object()) {
    for (const auto& entry : checks->get_object()) {
      if (!entry.value().is_string()) continue;
      const std::string_view status = entry.value().get_string();
      if (status == "needs_review" || status == "failed") {
        found.insert_or_assign(std::string(entry.key()), std::string(status));
      }
    }
  }
  for (const auto& entry : *object) {
    // This member was dealt with above and is not searched for further nested checks.
    if (entry.key() == "deliveryChecks") continue;
    collect_failed_checks(entry.value(), depth + 1, found);
  }
}

// Every run of white space made one space, cut to 200 characters with "…" after a longer one.
std::string reply_excerpt(std::string_view reply) {
  const std::string words = normalize_practice_text(reply);
  if (char_count(words) <= kReplyExcerptChars) return words;
  return std::string(truncate_chars(words, kReplyExcerptChars)) + "…";
}

// The latest assistant turn of the thread being read, held until the next message shows whether
// the user corrected it.
struct PendingTurn {
  std::string message_id;
  std::string thread_id;
  std::string created_at;
  std::optional<std::string> task_tool;
  bool rewound = false;
};

// Settles the held turn and leaves `pending` empty, whether or not an observation comes of it.
// `reply` is absent when the thread ended or another assistant message came next. A rewound turn
// counts as undone even without a reply; otherwise the words decide. For example, "，不对" after a
// turn that made a file with write_file gives "corrected:write_file", and after a turn without an
// artifact "corrected:answer".
void close_pending_turn(std::optional<PendingTurn>& pending,
                        const std::optional<std::string>& reply,
                        std::vector<PracticeObservation>& out) {
  if (!pending) return;
  const PendingTurn turn = std::move(*pending);
  pending.reset();
  const bool counts = reply && !is_blank(*reply);
  std::optional<CorrectionSignal> signal;
  if (turn.rewound) {
    signal = CorrectionSignal::kUndone;
  } else if (counts) {
    const std::string lowered = lowercase_unicode(strip_leading_punctuation(*reply));
    // A reply that starts with "/" is not searched for correction wordings.
    if (!lowered.empty() && !lowered.starts_with("/")) {
      if (starts_with_any(lowered, kCorrectionOpenings) ||
          (char_count(lowered) <= kPhraseSearchChars &&
           contains_any(lowered, kCorrectionPhrases))) {
        signal = CorrectionSignal::kWords;
      }
    }
  }
  if (!signal) return;
  // The day is that of the assistant's turn, not of the reply, which may come on a later one.
  auto day = local_day_of(turn.created_at);
  if (!day) return;
  PracticeObservation o;
  o.message_id = turn.message_id;
  o.thread_id = turn.thread_id;
  o.fingerprint = "corrected:" + turn.task_tool.value_or("answer");
  o.day = std::move(*day);
  o.created_at = turn.created_at;
  // The excerpt comes from the reply as written, not from the lowercased text, and goes with an
  // undone turn as well.
  if (counts) o.reply = reply_excerpt(*reply);
  o.signal = signal;
  o.kind = PracticeEpisodeKind::kUserCorrected;
  out.push_back(std::move(o));
}

// The day `today` ("%Y-%m-%d") minus `days`, in the same form; none when it does not parse.
std::optional<std::string> day_before(std::string_view today, int days) {
  unsigned y = 0, m = 0, d = 0;
  // The copy supplies the terminating null that sscanf needs and a string_view does not promise.
  if (today.size() != 10 ||
      std::sscanf(std::string(today).c_str(), "%4u-%2u-%2u", &y, &m, &d) != 3) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)),
                                        std::chrono::month(m), std::chrono::day(d)};
  // Rejects dates that have the right form but do not exist, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  // Going through sys_days lets the subtraction cross months and years: 1 March less 30 days is 30
  // January in a common year.
  const std::chrono::year_month_day cut{std::chrono::sys_days(ymd) - std::chrono::days(days)};
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(cut.year()),
                static_cast<unsigned>(cut.month()), static_cast<unsigned>(cut.day()));
  return std::string(buffer);
}

}  // namespace

// Returns an SQL condition and the text to bind as ?1. The caller's query must name chat_threads
// `t` and keep ?1 for this value. The outer brackets matter, since callers append further AND
// terms after the OR.
std::pair<std::string, std::string> scope_thread_filter(const PracticeScope& scope) {
  if (scope.kind == PracticeScopeKind::kRole) {
    // For a role with id "x" this takes the thread "personal-agent:x" and those that begin with
    // "personal-agent:x:c:".
    return {"(t.thread_id = ?1 OR t.thread_id LIKE ?1 || ':c:%')", "personal-agent:" + scope.id};
  }
  return {"(t.project_id = ?1 AND t.thread_id NOT LIKE 'personal-agent:%')", scope.id};
}

// Days are counted in local time, so two messages on one UTC date can fall on different days here.
// A timestamp that does not parse gives none.
std::optional<std::string> local_day_of(std::string_view timestamp) {
  auto parsed = parse_rfc3339(trim(timestamp));
  if (!parsed) return std::nullopt;
  return local_date_text(*parsed);
}

std::vector<std::string> message_text_parts(const bj::value& parts) {
  std::vector<std::string> out;
  const bj::array* array = parts.if_array();
  if (!array) return out;
  for (const bj::value& part : *array) {
    if (string_member(part, "type") != "text") continue;
    if (auto text = json_text_field(part)) out.push_back(std::move(*text));
  }
  return out;
}

// Joins the text parts with line breaks. An automatic prompt comes back empty, which
// close_pending_turn treats as a blank reply, so it can never be read as a correction.
std::string user_reply_text(const bj::value& parts) {
  std::string joined;
  const std::vector<std::string> texts = message_text_parts(parts);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += texts[i];
  }
  if (starts_with_any(trim_start(joined), kAutomaticPrompts)) return {};
  return joined;
}

// Drops white space and listed marks one scalar at a time until something else comes first. The
// result is the tail of the same text, so "… ，不对" gives "不对"; it is empty when nothing else is
// left.
std::string_view strip_leading_punctuation(std::string_view text) {
  for (;;) {
    if (text.empty()) return text;
    std::size_t i = 0;
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_white_space(c) || one_of(text.substr(0, i), kLeadingPunctuation)) {
      text.remove_prefix(i);
      continue;
    }
    return text;
  }
}

// Reduces an error message to a short code, so that repeats of one failure share a fingerprint.
// The first word that looks like an identifier wins; without one, up to three plain words are
// joined. "Error: Denied by the user" becomes "denied_by_the".
std::string tool_error_code(const bj::value& part) {
  std::string_view text = trim(string_member(part, "errorText").value_or(""));
  // The cut comes before "Error:" is removed, so the prefix uses up part of the 160 characters.
  text = truncate_chars(text, kErrorTextChars);
  if (text.starts_with("Error:")) text.remove_prefix(6);
  text = trim_start(text);
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_word_char(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_word_char(text[i])) ++i;
    words.push_back(text.substr(start, i - start));
  }
  for (std::string_view word : words) {
    // An identifier has an underscore, at least five characters and a letter in front. That letter
    // also keeps the trimming below from emptying the word.
    if (word.find('_') == std::string_view::npos || word.size() < 5 || !is_ascii_letter(word[0])) {
      continue;
    }
    // Trailing numbers go, so "slot_busy_1" and "slot_busy_2" both become "slot_busy".
    while (!word.empty() && (word.back() == '_' || (word.back() >= '0' && word.back() <= '9'))) {
      word.remove_suffix(1);
    }
    return ascii_lowercase(word);
  }
  std::string code;
  int taken = 0;
  for (std::string_view word : words) {
    if (!is_ascii_letters(word)) continue;
    if (taken > 0) code.push_back('_');
    code += ascii_lowercase(word);
    if (++taken == 3) break;
  }
  // A message without any usable word, such as one wholly in Chinese, ends up as "error".
  return code.empty() ? "error" : code;
}

// An explicit toolName wins; otherwise the name is taken from the type, so "tool-edit_file" gives
// "edit_file". Parts with neither are not tool calls.
std::optional<std::string> part_tool_name(const bj::value& part) {
  if (auto name = string_member(part, "toolName")) return std::string(*name);
  if (auto type = string_member(part, "type"); type && type->starts_with("tool-")) {
    return std::string(type->substr(5));
  }
  return std::nullopt;
}

// Sums up one assistant message. Parts that are no array, including the null used for unreadable
// JSON, give an empty outcome, and tool calls in other states than the two tested are passed over.
AssistantTurnOutcome read_assistant_turn(const bj::value& parts) {
  AssistantTurnOutcome out;
  const bj::array* array = parts.if_array();
  if (!array) return out;
  for (const bj::value& part : *array) {
    std::optional<std::string> named = part_tool_name(part);
    if (!named) continue;
    std::string tool = std::move(*named);
    const std::optional<std::string_view> state = string_member(part, "state");
    if (state == "output-available") {
      // The first artifact tool that succeeded names the task; later ones in the same turn do not
      // change it.
      if (!out.task_tool && one_of(tool, kArtifactTools)) out.task_tool = tool;
    } else if (state == "output-error") {
      if (one_of(tool, kQuietTools)) continue;
      std::string code = tool_error_code(part);
      if (one_of(code, kQuietToolCodes) || code.starts_with("visual_review_")) continue;
      std::pair<std::string, std::string> failure{std::move(tool), std::move(code)};
      // The same tool failing with the same code several times in a turn is kept once, in order of
      // first appearance.
      if (std::find(out.tool_failures.begin(), out.tool_failures.end(), failure) ==
          out.tool_failures.end()) {
        out.tool_failures.push_back(std::move(failure));
      }
    }
  }
  std::map<std::string, std::string> checks;
  collect_failed_checks(parts, 0, checks);
  for (auto& [name, status] : checks) out.failed_checks.emplace_back(name, status);
  return out;
}

// Reads the scope's messages inside the observation window in one pass, holding at most one
// assistant turn open. Database failures all come back as kEpisodesUnavailable.
Result<std::vector<PracticeObservation>> collect_practice_observations(storage::Connection& db,
                                                                       const PracticeScope& scope,
                                                                       Timestamp now) {
  const auto [condition, value] = scope_thread_filter(scope);
  const std::string since = format_rfc3339(now - std::chrono::seconds(kObservationWindowSeconds));
  // The order by thread and then time is what lets a single held turn meet its reply. The LEFT
  // JOIN keeps messages without a run, whose state and error code are then null.
  const std::string sql =
      "SELECT m.message_id, m.thread_id, m.role, m.parts_json, m.created_at, r.state, "
      "r.error_code, CASE WHEN m.run_id IS NOT NULL AND EXISTS (SELECT 1 FROM audit_events a "
      "WHERE a.scope_kind = 'chat_run' AND a.scope_id = m.run_id AND a.event_type = "
      "'chat.files.rewound') THEN 1 ELSE 0 END FROM chat_messages m JOIN chat_threads t ON "
      "t.thread_id = m.thread_id LEFT JOIN chat_runs r ON r.run_id = m.run_id WHERE " +
      condition +
      " AND t.deleted_at IS NULL AND t.status <> 'deleted' AND t.source = 'nuvra_runtime' AND "
      "m.role IN ('user', 'assistant') AND m.created_at >= ?2 ORDER BY m.thread_id ASC, "
      "m.created_at ASC, m.message_id ASC";
  auto statement = db.prepare(sql);
  if (!statement || !statement->bind_text(1, value) || !statement->bind_text(2, since)) {
    return fail(std::string(kEpisodesUnavailable));
  }
  std::vector<PracticeObservation> out;
  std::optional<PendingTurn> pending;
  for (;;) {
    auto step = statement->step();
    if (!step) return fail(std::string(kEpisodesUnavailable));
    if (*step != storage::StepResult::kRow) break;
    const std::string message_id = statement->column_text(0);
    const std::string thread_id = statement->column_text(1);
    const std::string role = statement->column_text(2);
    auto parsed = json::parse(statement->column_text(3));
    // Unreadable JSON becomes null rather than an error, so one bad row does not stop the listing,
    // and an assistant row can still be held as a turn.
    const bj::value parts = parsed ? std::move(*parsed) : bj::value(nullptr);
    const std::string created_at = statement->column_text(4);
    const std::optional<std::string> run_state =
        statement->column_is_null(5) ? std::nullopt
                                     : std::optional<std::string>(statement->column_text(5));
    const std::optional<std::string> run_error =
        statement->column_is_null(6) ? std::nullopt
                                     : std::optional<std::string>(statement->column_text(6));
    const bool rewound = statement->column_int64(7) != 0;

    // Done before the timestamp is tested, so even a row that is skipped next cannot let a turn
    // meet a reply from another thread.
    if (pending && pending->thread_id != thread_id) close_pending_turn(pending, std::nullopt, out);
    const std::optional<std::string> day = local_day_of(created_at);
    if (!day) continue;
    if (role == "user") {
      // Only the first user message after a turn is taken as its reply; a second one finds nothing
      // pending.
      if (pending) close_pending_turn(pending, user_reply_text(parts), out);
      continue;
    }
    // An assistant message directly after another leaves the earlier one without a reply, so that
    // one can only count if it was rewound.
    close_pending_turn(pending, std::nullopt, out);
    const AssistantTurnOutcome turn = read_assistant_turn(parts);
    auto observe = [&](std::string fingerprint, PracticeEpisodeKind kind) {
      PracticeObservation o;
      o.message_id = message_id;
      o.thread_id = thread_id;
      o.fingerprint = std::move(fingerprint);
      o.day = *day;
      o.created_at = created_at;
      o.kind = kind;
      out.push_back(std::move(o));
    };
    for (const auto& [tool, code] : turn.tool_failures) {
      observe("tool:" + tool + ":" + code, PracticeEpisodeKind::kToolFailed);
    }
    for (const auto& [check, status] : turn.failed_checks) {
      observe("check:" + check + ":" + status, PracticeEpisodeKind::kDeliveryCheckFailed);
    }
    if (run_state == "blocked" || run_state == "error") {
      // A run without an error code falls back to its state, giving for example "run:blocked".
      const std::string code = run_error && !run_error->empty() ? *run_error : *run_state;
      if (!one_of(code, kQuietRunCodes) && !code.starts_with("model_transport")) {
        observe("run:" + code, PracticeEpisodeKind::kRunFailed);
      }
    }
    if (turn.task_tool) observe("task:" + *turn.task_tool, PracticeEpisodeKind::kRepeatedTask);
    pending = PendingTurn{message_id, thread_id, created_at, turn.task_tool, rewound};
  }
  // The last turn read has no later row to settle it.
  close_pending_turn(pending, std::nullopt, out);
  return out;
}

// Gathers observations by fingerprint and returns the recurring ones, newest first. The groups
// hold pointers and views into `observations`, while the returned episodes own their text. The
// fingerprint's prefix goes with the kind, so the first member's kind stands for the whole group.
std::vector<PracticeEpisode> group_practice_episodes(
    const std::vector<PracticeObservation>& observations, std::string_view today) {
  const std::optional<std::string> cut_off = day_before(today, 30);
  std::map<std::string, std::vector<const PracticeObservation*>> groups;
  for (const PracticeObservation& o : observations) groups[o.fingerprint].push_back(&o);
  std::vector<PracticeEpisode> out;
  for (auto& [fingerprint, members] : groups) {
    const PracticeEpisodeKind kind = members.front()->kind;
    if (kind == PracticeEpisodeKind::kRepeatedTask) {
      // Repeated tasks count only for the last 30 days, the cut-off day included. If `today` does
      // not parse there is no cut-off, and all of them are dropped while the other kinds stay.
      std::erase_if(members, [&](const PracticeObservation* o) {
        return !cut_off || !day_before(o->day, 0) || o->day < *cut_off;
      });
    }
    std::set<std::string_view> days;
    std::set<std::string_view> ids;
    for (const PracticeObservation* o : members) {
      days.insert(o->day);
      ids.insert(o->message_id);
    }
    // Also catches a group emptied by the filter above, before front() is called on it again.
    if (days.size() < 2) continue;
    // A task needs three different messages as well as two days: two on Monday and one on Tuesday
    // are enough, one on each day is not.
    if (kind == PracticeEpisodeKind::kRepeatedTask && ids.size() < 3) continue;
    std::stable_sort(members.begin(), members.end(),
                     [](const PracticeObservation* a, const PracticeObservation* b) {
                       return a->created_at > b->created_at;
                     });
    PracticeEpisode e;
    e.fingerprint = fingerprint;
    e.kind = kind;
    e.latest_at = members.front()->created_at;
    // Takes the newest distinct messages up to the limit, since one message can appear several
    // times in a group. The days below still cover every member, so they may outnumber the
    // messages.
    for (const PracticeObservation* o : members) {
      if (e.message_ids.size() == kMaxEpisodeMessages) break;
      if (std::find(e.message_ids.begin(), e.message_ids.end(), o->message_id) ==
          e.message_ids.end()) {
        e.message_ids.push_back(o->message_id);
      }
    }
    e.days.assign(days.begin(), days.end());
    if (kind == PracticeEpisodeKind::kUserCorrected) {
      for (const PracticeObservation* o : members) {
        if (e.candidates.size() == kMaxEpisodeCandidates) break;
        e.candidates.push_back(PracticeEpisodeCandidate{
            o->message_id, o->day, o->signal.value_or(CorrectionSignal::kWords), o->reply});
      }
    }
    out.push_back(std::move(e));
  }
  // Episodes with the same latest time keep the fingerprint order they got from the map.
  std::stable_sort(out.begin(), out.end(), [](const PracticeEpisode& a, const PracticeEpisode& b) {
    return a.latest_at > b.latest_at;
  });
  return out;
}

// Tells whether the message is an assistant turn in an undeleted thread of the scope. A user
// message, an unknown id or another scope's message gives false, not an error.
Result<bool> is_scope_assistant_turn(storage::Connection& db, const PracticeScope& scope,
                                     std::string_view message_id) {
  const auto [condition, value] = scope_thread_filter(scope);
  auto statement = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM chat_messages m JOIN chat_threads t ON t.thread_id = "
      "m.thread_id WHERE " +
      condition + " AND t.deleted_at IS NULL AND m.message_id = ?2 AND m.role = 'assistant')");
  if (!statement || !statement->bind_text(1, value) || !statement->bind_text(2, message_id)) {
    return fail(std::string(kEpisodesUnavailable));
  }
  auto step = statement->step();
  // EXISTS yields one row whatever it finds, so having no row here is a failure and not a "no".
  if (!step || *step != storage::StepResult::kRow) return fail(std::string(kEpisodesUnavailable));
  return statement->column_int64(0) != 0;
}

Result<std::vector<PracticeEpisode>> list_practice_episodes(const PracticeScope& requested) {
  NUVRA_TRY_LET(const PracticeScope scope, check_practice_scope(requested));
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  // Read once, so the query window and the day used for grouping come from the same moment.
  const Timestamp now = nuvra::now();
  NUVRA_TRY_LET(std::vector<PracticeObservation> observations,
                collect_practice_observations(db, scope, now));
  const std::string today = local_date_text(now).value_or("");
  std::vector<PracticeEpisode> episodes = group_practice_episodes(observations, today);
  std::set<std::string> cited;
  for (const PracticeDraft& draft : list_scope_drafts(scope)) {
    cited.insert(draft.evidence.begin(), draft.evidence.end());
  }
  NUVRA_TRY_LET(std::vector<PublishedPractice> published, list_published_practices(scope));
  for (const PublishedPractice& practice : published) {
    cited.insert(practice.content.evidence.begin(), practice.content.evidence.end());
  }
  // The list is already sorted, so the cut drops the oldest episodes, and coverage is worked out
  // only for those that stay.
  if (episodes.size() > kMaxEpisodes) episodes.resize(kMaxEpisodes);
  for (PracticeEpisode& e : episodes) {
    // One uncited message is enough to leave the episode uncovered, so a fresh occurrence can
    // reopen it. The list is never empty here, because an episode spans at least two days.
    e.covered = std::all_of(e.message_ids.begin(), e.message_ids.end(),
                            [&](const std::string& id) { return cited.contains(id); });
  }
  return episodes;
}

Status register_practice_episode_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "practice_episodes", "practice_episodes",
      [](const PracticeScope& scope) { return list_practice_episodes(scope); },
      invoke::json_arg<PracticeScope>("scope")));
  // The argument entries follow the order of the lambda's parameters, and "messageId" is the name
  // the caller has to send.
  return invoke::add_blocking_command(
      table, "practice_turn_read", "practice_turn_read",
      [](const PracticeScope& scope, std::string message_id) {
        return read_practice_turn(scope, message_id);
      },
      invoke::json_arg<PracticeScope>("scope"), invoke::json_arg<std::string>("messageId"));
}

// Hands over the registration function by address; no command is added until it is called with a
// table.
invoke::CommandFamily practice_episode_command_family() {
  return invoke::CommandFamily{"practice episodes", &register_practice_episode_commands, {}};
}

}  // namespace nuvra::commands::skills::practices::episodes
