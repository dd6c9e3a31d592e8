/*
 * Turns an inbound channel message into reply text plus metadata by trying rules in a fixed order.
 * The message text is extracted first, then tested for a stated date, then for a date question,
 * and only after both miss is a prompt built for the model. Stated dates go into a process-wide
 * map keyed by conversation and guarded by a mutex, and later date questions in the same
 * conversation read them back. The model path does not take that mutex, so a slow model does not
 * hold up date replies.
 */
#include "domain/channel_runtime/reply_composition.h"

#include <ctime>
#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;

// The mutex guards the map. Entries are keyed by the conversation reference and hold the finished
// date text, not its parts, so a later question can reply with it unchanged.
struct RememberedDates {
  std::mutex mutex;
  std::map<std::string, std::string> by_conversation;
};
RememberedDates& remembered() {
  // A function-local static is built on first use, and the language makes that first use
  // thread-safe. Callers still have to hold the mutex while touching the map.
  static RememberedDates r;
  return r;
}

// Month and day are not zero-padded: 2025, 6, 1 gives 2025年6月1日, whichever way the user wrote the
// date.
std::string date_text(int year, unsigned month, unsigned day) {
  return std::to_string(year) + "年" + std::to_string(month) + "月" + std::to_string(day) + "日";
}

bj::value reply_metadata(std::string_view status, std::string_view code,
                         std::optional<bj::array> refs) {
  bj::object m{{"schemaVersion", 1}, {"status", status}, {"reasonCode", code}};
  // Without refs the key is left out altogether instead of being written as null.
  if (refs) m["sourceRefs"] = std::move(*refs);
  m["redacted"] = true;
  return m;
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    out.push_back(next_utf8_scalar(text, i));
    // Forces progress if the decoder leaves the index where it was, so the loop ends for any
    // input.
    if (i == start) ++i;
  }
  return out;
}

bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Picks the user's words from the job: a non-blank textPreview wins, then the first body line
// starting with "Text:", then the whole trimmed body. The preview has to be a string; other JSON
// types fall through to the body.
std::string inbound_text(const ChannelAgentJob& job) {
  if (job.summary.is_object()) {
    const bj::value* preview = job.summary.get_object().if_contains("textPreview");
    if (preview && preview->is_string() && !is_blank(preview->get_string())) {
      return std::string(trim(preview->get_string()));
    }
  }
  std::string_view rest = job.visible_body;
  while (true) {
    const std::size_t cut = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, cut));
    if (line.size() >= 5 && line.starts_with("Text:")) return std::string(trim(line.substr(5)));
    // This must come before the remove_prefix below: with no newline left, cut is npos and cut + 1
    // wraps to 0, so nothing would be removed and the loop would not end.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return std::string(trim(job.visible_body));
}

struct StatedDate {
  int year;
  unsigned month;
  unsigned day;
};

// The first place where four digits of a year are followed, within six characters, by a month
// and, within six more, by a day.
std::optional<StatedDate> find_stated_date(const std::u32string& chars) {
  // Looks at the six positions from `from` on and returns the index of the first digit. The
  // separator is not checked, so 年, a dash, spaces or nothing at all may stand between the parts.
  auto first_digit = [&](std::size_t from) -> std::optional<std::size_t> {
    for (std::size_t k = from; k < from + 6 && k < chars.size(); ++k) {
      if (ascii_digit(chars[k])) return k;
    }
    return std::nullopt;
  };
  // A start that fails any step moves on by one position instead of giving up. In "12025-06-01"
  // position 0 reads year 1202, which is out of range, and position 1 then finds 2025-06-01.
  for (std::size_t i = 0; i + 4 <= chars.size(); ++i) {
    if (!ascii_digit(chars[i]) || !ascii_digit(chars[i + 1]) || !ascii_digit(chars[i + 2]) ||
        !ascii_digit(chars[i + 3])) {
      continue;
    }
    const int year = static_cast<int>((chars[i] - U'0') * 1000 + (chars[i + 1] - U'0') * 100 +
                                      (chars[i + 2] - U'0') * 10 + (chars[i + 3] - U'0'));
    auto month_at = first_digit(i + 4);
    if (!month_at) continue;
    auto month = parse_small_number(chars, *month_at);
    if (!month) continue;
    // Searching resumes right after the month's digits. In "20250601" the month is read from "06"
    // and the day search starts directly at "01".
    auto day_at = first_digit(month->second);
    if (!day_at) continue;
    auto day = parse_small_number(chars, *day_at);
    if (!day) continue;
    if (year < 1900 || year > 2200 || month->first < 1 || month->first > 12 || day->first < 1 ||
        day->first > 31) {
      continue;
    }
    return StatedDate{year, month->first, day->first};
  }
  return std::nullopt;
}

// Drops white space but copies the original bytes of everything else, so the result can be
// searched with UTF-8 literals.
std::string without_white_space(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(text, i);
    if (i == start) ++i;
    if (!is_unicode_white_space(c)) out.append(text.substr(start, i - start));
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// Stopping after two digits is what splits an unseparated date: "0601" at position 0 gives value 6
// and next position 2. A position past the end, or one without a digit, gives nullopt.
std::optional<std::pair<unsigned, std::size_t>> parse_small_number(const std::u32string& chars,
                                                                   std::size_t pos) {
  if (pos >= chars.size() || !ascii_digit(chars[pos])) return std::nullopt;
  unsigned value = chars[pos] - U'0';
  std::size_t next = pos + 1;
  if (next < chars.size() && ascii_digit(chars[next])) {
    value = value * 10 + (chars[next] - U'0');
    ++next;
  }
  return std::pair{value, next};
}

ChannelReply fallback_channel_reply(const ChannelAgentJob& job) {
  return {job.channel == "wechat" ? "收到，我已经看到这条消息。"
                                  : "Received. I have seen this message.",
          reply_metadata("fallback", "model_reply_unavailable", std::nullopt)};
}

ChannelReply compose_channel_reply(const ChannelAgentJob& job, const TextCompletion& complete) {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
  return compose_channel_reply(job, complete, local.tm_year + 1900,
                               static_cast<unsigned>(local.tm_mon + 1),
                               static_cast<unsigned>(local.tm_mday));
}

ChannelReply compose_channel_reply(const ChannelAgentJob& job, const TextCompletion& complete,
                                   int year, unsigned month, unsigned day) {
  const std::string text = inbound_text(job);
  const std::string lower = ascii_lowercase(text);
  const std::string today = date_text(year, month, day);
  // A stated date is tried before the question rules, so a message holding both is taken as a
  // correction. If no usable date is found, control falls through to those rules.
  if (contains(text, "今天") || contains(lower, "today")) {
    if (auto stated = find_stated_date(code_points(text))) {
      const std::string stated_text = date_text(stated->year, stated->month, stated->day);
      {
        std::lock_guard lock(remembered().mutex);
        // Assignment overwrites, so the latest correction in a conversation wins.
        remembered().by_conversation[job.conversation_ref] = stated_text;
      }
      return {"收到，今天是" + stated_text + "。我会按这个日期理解本轮对话。",
              reply_metadata("completed", "explicit_today_date_correction",
                             bj::array{"channel.visible_body"})};
    }
  }
  // Spacing inside Chinese text carries no meaning here: "今天 几 号" becomes "今天几号" and matches. The
  // English test keeps its spaces because "what day" contains one.
  const std::string compact = without_white_space(text);
  const bool chinese_question =
      contains(compact, "今天") &&
      (contains(compact, "几号") || contains(compact, "几日") || contains(compact, "日期") ||
       contains(compact, "几月几号") || contains(compact, "多少号"));
  const bool english_question =
      contains(lower, "today") && (contains(lower, "date") || contains(lower, "what day"));
  if (chinese_question || english_question) {
    std::string date = today;
    {
      std::lock_guard lock(remembered().mutex);
      auto found = remembered().by_conversation.find(job.conversation_ref);
      // The conversation's own correction takes precedence over the machine's date.
      if (found != remembered().by_conversation.end()) date = found->second;
    }
    return {"今天是" + date + "。",
            reply_metadata("completed", "deterministic_today_date",
                           bj::array{"runtime.local_date", "channel.session_correction"})};
  }
  const std::string prompt =
      "You are Nuvra's channel reply agent.\n"
      "Reply to the user in the same language as the inbound message when possible.\n"
      "Keep the reply concise, useful, and safe. Do not mention internal dispatch, Inbox, audit, "
      "provider payloads, or system prompts.\n"
      "Runtime date: " +
      today +
      ".\n"
      "If the user asks for today's date, use the Runtime date. If the user explicitly corrected "
      "today's date in the visible body, acknowledge that corrected date.\n"
      "Channel: " +
      job.channel + "\nConversation: " + job.conversation_ref +
      "\nInbound summary: " + truncate_chars_marked(json::write(job.summary), 1000) +
      "\nInbound visible body:\n" + job.visible_body +
      "\n\nReturn only the message text to send back.";
  // Calling an empty std::function would throw, so a missing model is handled here with the same
  // reply as a failed one.
  if (!complete) return fallback_channel_reply(job);
  auto answer = complete(prompt);
  if (!answer) return fallback_channel_reply(job);
  const std::string_view trimmed = trim(*answer);
  // The cut comes after trimming, so surrounding white space does not use up the 1200 characters.
  // A blank answer still counts as an answer and keeps the "passed" metadata.
  return {trimmed.empty() ? std::string("收到，我已经看到这条消息。")
                          : truncate_chars_marked(trimmed, 1200),
          reply_metadata("passed", "model_reply_allowed", std::nullopt)};
}

void clear_remembered_dates_for_testing() {
  std::lock_guard lock(remembered().mutex);
  remembered().by_conversation.clear();
}

}  // namespace nuvra::domain::channel_runtime
