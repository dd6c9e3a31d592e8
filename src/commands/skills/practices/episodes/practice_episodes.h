// Practice episodes: the evidence practices are drafted from. The chat turns of a role or a
// project are read back from the chat store and each assistant turn yields observations
// (failed tools, delivery checks that did not pass, failed runs, corrections by the user,
// deliverables made again and again); observations sharing a fingerprint on at least two days
// make an episode. Everything here only reads app.db.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/skills/practices/practice_records.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::commands::skills::practices::episodes {

inline constexpr std::string_view kEpisodesUnavailable = "practice_episodes_unavailable";
inline constexpr std::size_t kMaxEpisodes = 12;
inline constexpr std::size_t kMaxEpisodeMessages = 8;
inline constexpr std::size_t kMaxEpisodeCandidates = 20;
inline constexpr std::int64_t kObservationWindowSeconds = 5184000;

enum class PracticeEpisodeKind {
  kToolFailed,
  kDeliveryCheckFailed,
  kRunFailed,
  kUserCorrected,
  kRepeatedTask
};
NUVRA_STRING_ENUM(PracticeEpisodeKind, "PracticeEpisodeKind",
                  value(PracticeEpisodeKind::kToolFailed, "tool_failed"),
                  value(PracticeEpisodeKind::kDeliveryCheckFailed, "delivery_check_failed"),
                  value(PracticeEpisodeKind::kRunFailed, "run_failed"),
                  value(PracticeEpisodeKind::kUserCorrected, "user_corrected"),
                  value(PracticeEpisodeKind::kRepeatedTask, "repeated_task"));

enum class CorrectionSignal { kWords, kUndone };
NUVRA_STRING_ENUM(CorrectionSignal, "CorrectionSignal", value(CorrectionSignal::kUndone, "undone"),
                  value(CorrectionSignal::kWords, "words"));

struct PracticeObservation {
  std::string message_id;
  std::string thread_id;
  std::string fingerprint;
  std::string day;
  std::string created_at;
  std::optional<std::string> reply;
  std::optional<CorrectionSignal> signal;
  PracticeEpisodeKind kind = PracticeEpisodeKind::kToolFailed;
  friend bool operator==(const PracticeObservation&, const PracticeObservation&) = default;
};

struct AssistantTurnOutcome {
  std::vector<std::pair<std::string, std::string>> tool_failures;  // (tool, error code)
  std::vector<std::pair<std::string, std::string>> failed_checks;  // (check, status)
  std::optional<std::string> task_tool;
  friend bool operator==(const AssistantTurnOutcome&, const AssistantTurnOutcome&) = default;
};

struct PracticeEpisodeCandidate {
  std::string message_id;
  std::string day;
  CorrectionSignal signal = CorrectionSignal::kWords;
  std::optional<std::string> reply;
  friend bool operator==(const PracticeEpisodeCandidate&,
                         const PracticeEpisodeCandidate&) = default;
};
NUVRA_RECORD(PracticeEpisodeCandidate, "PracticeEpisodeCandidate",
             field("messageId", &T::message_id), field("day", &T::day), field("signal", &T::signal),
             field("reply", &T::reply).omissible());

struct PracticeEpisode {
  std::string fingerprint;
  PracticeEpisodeKind kind = PracticeEpisodeKind::kToolFailed;
  std::vector<std::string> message_ids;
  std::vector<std::string> days;
  std::string latest_at;
  std::vector<PracticeEpisodeCandidate> candidates;
  bool covered = false;
  friend bool operator==(const PracticeEpisode&, const PracticeEpisode&) = default;
};
NUVRA_RECORD(PracticeEpisode, "PracticeEpisode", field("fingerprint", &T::fingerprint),
             field("kind", &T::kind), field("messageIds", &T::message_ids), field("days", &T::days),
             field("latestAt", &T::latest_at),
             field("candidates", &T::candidates).defaulted().omit_if_empty(),
             field("covered", &T::covered));

// The SQL condition on chat_threads t that picks the scope's threads, and its ?1.
std::pair<std::string, std::string> scope_thread_filter(const PracticeScope& scope);

// "%Y-%m-%d" of an RFC 3339 text in the machine's local time; none when it does not parse.
std::optional<std::string> local_day_of(std::string_view timestamp);
// The texts of the "text" parts, in order.
std::vector<std::string> message_text_parts(const boost::json::value& parts);
// A user message's text; empty for the prompts the program sends on its own.
std::string user_reply_text(const boost::json::value& parts);
std::string_view strip_leading_punctuation(std::string_view text);
// The error code of a failed tool part, from its "errorText".
std::string tool_error_code(const boost::json::value& part);
AssistantTurnOutcome read_assistant_turn(const boost::json::value& parts);
// A part's tool name: its "toolName", else what follows "tool-" in its "type"; none for a part
// that is no tool call.
std::optional<std::string> part_tool_name(const boost::json::value& part);

// The scope's observations of the 60 days before `now`, in the order they were made;
// "practice_episodes_unavailable" when the query fails.
Result<std::vector<PracticeObservation>> collect_practice_observations(storage::Connection& db,
                                                                       const PracticeScope& scope,
                                                                       Timestamp now);
// Episodes newest first; `today` is the local date ("%Y-%m-%d").
std::vector<PracticeEpisode> group_practice_episodes(
    const std::vector<PracticeObservation>& observations, std::string_view today);
// Whether the message is an assistant turn of a live thread of the scope.
Result<bool> is_scope_assistant_turn(storage::Connection& db, const PracticeScope& scope,
                                     std::string_view message_id);

// The body of practice_episodes: at most 12, each marked covered when every message it lists
// is cited by a draft or published practice of the scope.
Result<std::vector<PracticeEpisode>> list_practice_episodes(const PracticeScope& scope);

// White space runs made one space, credentials masked, then the first `max_chars` characters
// with "…" after a text that was cut.
std::string clip_turn_text(std::string_view text, std::size_t max_chars);
// The body of practice_turn_read: one assistant turn of the scope told as plain lines (what the
// user asked, the tool calls, the checks not passed, how a failed run ended, the answer and the
// user's next message). "practice_turn_unknown" for any other message.
Result<std::string> read_practice_turn(const PracticeScope& scope, std::string_view message_id);

// practice_episodes and practice_turn_read.
Status register_practice_episode_commands(invoke::CommandTable& table);
invoke::CommandFamily practice_episode_command_family();

}  // namespace nuvra::commands::skills::practices::episodes
