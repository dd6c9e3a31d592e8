// Stream events for the phone.
#include "domain/nuvra_link/phone_stream_events.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/nuvra_link/json_reads.h"

#include "domain/nuvra_link/phone_projection.h"
#include "domain/nuvra_link/phone_records.h"
#include "domain/nuvra_link/phone_vocabulary.h"
#include "utils/text.h"

namespace nuvra::domain::nuvra_link {

namespace {

namespace bj = boost::json;

// The frame's payload value first, then the payload's own top-level key.
std::optional<std::string> frame_text(const bj::value& payload, std::string_view key) {
  // The frame wins when both places hold the key: a payload with "grep" under
  // streamFrame.payload.name and "other" as its own name gives "grep".
  if (auto v = text_at(payload, fmt::format("/streamFrame/payload/{}", key))) return v;
  if (payload.is_object()) return text_at(payload, fmt::format("/{}", key));
  return std::nullopt;
}

// Stream events carry no run and are shown inline.
MobileChatEventEnvelope stream_envelope(std::string id, const std::string& time, std::string thread,
                                        std::uint32_t sequence) {
  return {std::move(id), time, std::move(thread), std::nullopt, sequence, time, "inline"};
}

// as_object needs to_json_value to have produced a JSON object; its contents are then moved out of
// the local value instead of being copied.
bj::object stream_object(MobileChatStreamEvent event) {
  bj::value v = to_json_value(event);
  return std::move(v.as_object());
}

// Values above 4294967295 stay at that maximum, where a plain cast would keep only the low 32 bits
// and jump back to a small number.
std::uint32_t clamp_u32(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// The sum is formed in 64 bits and capped afterwards, so two operands near the 32-bit maximum end
// at 4294967295 instead of wrapping round to a low sequence.
std::uint32_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// Counts the text's length in UTF-16 code units. next_utf8_scalar moves i forward as it decodes,
// and a scalar above 0xFFFF needs a surrogate pair, so an emoji adds 2 where a letter adds 1.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) units += next_utf8_scalar(text, i) > 0xFFFF ? 2 : 1;
  return units;
}

// Reads updatedAt as a sort key. A missing, negative or non-integer value becomes 0, which places
// the item among the oldest and makes it the first to be dropped by newest_six.
std::uint64_t updated_at_of(const bj::value& item) {
  const bj::value* v = at_pointer(item, "/updatedAt");
  if (v == nullptr) return 0;
  // The parser stores an integer as signed when it fits and as unsigned only above that range, so
  // both kinds have to be checked.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) return v->get_int64() < 0 ? 0 : static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

// The values of a map, the six most recently updated, oldest of them first.
std::vector<const bj::value*> newest_six(const bj::value& state, std::string_view key) {
  std::vector<const bj::value*> items;
  const bj::value* map = at_pointer(state, fmt::format("/{}", key));
  if (map == nullptr || !map->is_object()) return items;
  for (const auto& entry : map->get_object()) items.push_back(&entry.value());
  // The sort is stable, so items with equal times keep the order they have in the map and repeated
  // calls on the same state give the same events.
  std::stable_sort(items.begin(), items.end(), [](const bj::value* a, const bj::value* b) {
    return updated_at_of(*a) < updated_at_of(*b);
  });
  // The sort is ascending, so the surplus is cut from the front: with seven items only the first,
  // the oldest, goes.
  if (items.size() > 6) items.erase(items.begin(), items.end() - 6);
  return items;
}

// Only A to Z change. Bytes of multi-byte UTF-8 characters pass through untouched, so the Chinese
// needles used for screenshots still match after lowering.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Splits at Unicode white space and keeps punctuation attached, so "0 failed; finished" gives "0",
// "failed;" and "finished". Runs of white space produce no empty words.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    if (is_unicode_white_space(next_utf8_scalar(text, i))) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word.append(text.substr(start, i - start));
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Trims from both ends up to the first character that `keep` accepts and leaves the inside alone:
// "passed;" becomes "passed" with is_letter, and "1.5s" becomes "1.5" with is_digit. A word with
// no accepted character becomes empty.
std::string_view strip_ends(std::string_view w, bool (*keep)(char)) {
  while (!w.empty() && !keep(w.front())) w.remove_prefix(1);
  while (!w.empty() && !keep(w.back())) w.remove_suffix(1);
  return w;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_or_dot(char c) { return is_digit(c) || c == '.'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Each activity becomes exactly one event, tried as a test result first, then as terminal output,
// and otherwise as a tool event chosen by status. The order matters: "cargo test" also contains
// "cargo " and would count as a plain command if the terminal check came first. Artifacts give an
// event only when they are diffs, file snapshots or screenshots.
bj::array build_projection_state_events(std::string_view thread_id,
                                        const chat_store::ChatMessageRecord& message,
                                        const bj::value& state, std::uint32_t first_sequence) {
  bj::array out;
  std::uint32_t sequence = first_sequence;
  // Takes the next sequence number each time it is called, so it must run only for an event that
  // is really added; items skipped before this point leave no gap. The item's own runId goes
  // before the message's run.
  auto envelope = [&](std::string id, const bj::value& item,
                      std::string_view display) -> MobileChatEventEnvelope {
    const std::string time = activity_time_text(item, message.updated_at);
    auto run = text_at(item, "/runId");
    if (!run) run = message.run_id;
    return {std::move(id), time, std::string(thread_id), run,
            sequence++,    time, std::string(display)};
  };
  auto add = [&](MobileChatEvent event) { out.push_back(to_json_value(event)); };
  for (const bj::value* a : newest_six(state, "activities")) {
    // The optional is kept next to the filled-in title because the tool events below pass the
    // given title, or its absence, to phone_tool_call_title themselves.
    const std::optional<std::string> given_title = text_at(*a, "/title");
    // An activity without a title goes by an untitled tool call's name, also as a test or a
    // command.
    const std::string title = given_title.value_or(phone_tool_call_title(std::nullopt));
    const std::string status = text_at(*a, "/status").value_or("running");
    std::string detail = text_at(*a, "/detail").value_or(text_at(*a, "/meta/summary").value_or(""));
    // The id falls back from toolCallId to id and then to one built from the message, such as
    // "activity_m1". The full value goes into the event's own field, while the event id carries at
    // most 80 characters of it.
    std::string activity_id =
        text_at(*a, "/toolCallId")
            .value_or(text_at(*a, "/id").value_or("activity_" + message.message_id));
    const std::string short_id(truncate_chars(activity_id, 80));
    const std::string lower = ascii_lower(title + "\n" + detail);
    // The space in " test" keeps a word such as "latest" from matching on its own. Title and
    // detail are searched together, so either can mark the activity as a test run.
    if (contains_any(lower, {" test", "tests", "cargo test", "npm run test", "vitest"})) {
      std::uint64_t passed = 0, failed = 0;
      std::optional<std::uint64_t> duration;
      const auto words = words_of(detail);
      // Looks at neighbouring pairs, a number and the word after it. For "ok. 12 passed; 0
      // failed;" the pair "12" and "passed;" adds 12 to passed, and "0" and "failed;" adds 0 to
      // failed. Repeated summaries add up. The last word has no successor and is read only as a
      // label.
      for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const std::string w2 = ascii_lower(strip_ends(words[i + 1], &is_letter));
        const std::string_view digits = strip_ends(words[i], &is_digit);
        std::uint32_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // The whole stripped word must be a number. from_chars stops at the dot of "1.5", so that
        // word is no count, and a number too large for 32 bits sets ec and is ignored.
        if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
          if (w2 == "ok" || w2 == "pass" || w2 == "passed")
            passed = std::min<std::uint64_t>(passed + n, 4294967295u);
          if (w2 == "fail" || w2 == "failed" || w2 == "failures")
            failed = std::min<std::uint64_t>(failed + n, 4294967295u);
        }
        // Only the first duration found is kept. The number and its unit must be separate words:
        // "1.5 s" gives 1500 milliseconds, while "1.5s" at the end of the text gives none.
        if (!duration) {
          const std::string number(strip_ends(words[i], &is_digit_or_dot));
          char* parse_end = nullptr;
          const double x = number.empty() ? 0 : std::strtod(number.c_str(), &parse_end);
          // strtod must consume the entire string. "ok." is stripped to a lone dot, which parses
          // as nothing and is rejected here.
          const bool parsed = !number.empty() && parse_end == number.c_str() + number.size();
          // "ms" is tested before the "s" branch, and its value is already in milliseconds;
          // fractions are cut off by the cast.
          if (parsed && w2.starts_with("ms")) {
            duration = x <= 0 ? 0 : static_cast<std::uint64_t>(x);
          } else if (parsed && w2.starts_with("s")) {
            duration = x <= 0 ? 0 : static_cast<std::uint64_t>(x * 1000);
          }
        }
      }
      // A counted failure outranks the stored status, so an activity marked done with "1 failed"
      // in its detail is still reported as failed.
      std::string test_status = failed > 0                                      ? "failed"
                                : status == "error" || status == "failed"       ? "failed"
                                : status == "canceled" || status == "cancelled" ? "cancelled"
                                                                                : "passed";
      add(MobileTestResult{envelope("event_" + short_id + "_test", *a, "collapsed"),
                           one_line_excerpt_or(title, "Test result"), test_status,
                           clamp_u32(passed), clamp_u32(failed), duration,
                           one_line_excerpt(tail_excerpt(detail, 220), 260), activity_id});
      continue;
    }
    // A command needs some output to show. "$ make" with a blank detail fails this test and
    // becomes a tool event instead.
    const bool terminal =
        !is_blank(detail) &&
        (trim_start(title).starts_with("$") ||
         contains_any(lower, {"command", "cargo ", "npm ", "pnpm ", "yarn ", "xcodebuild"}));
    if (terminal) {
      // The chunk is compared with the detail further down: the event is marked truncated when
      // tail_excerpt returned fewer characters than it was given.
      const std::string chunk = tail_excerpt(detail, 700);
      add(MobileTerminalChunk{envelope("event_" + short_id + "_terminal", *a, "collapsed"),
                              one_line_excerpt_or(title, "Terminal output"),
                              compact_text(chunk, 760), status == "failed" ? "stderr" : "summary",
                              char_count(detail) > char_count(chunk), activity_id});
      continue;
    }
    // The three tool events below share this id, so one activity keeps the same event id as it
    // moves from queued to running to done.
    const std::string id = "event_" + short_id + "_tool";
    const std::string tool_title = phone_tool_call_title(given_title);
    // An activity without a status was given "running" above and so reports progress. Statuses not
    // named in these two checks, "done" among them, end as a result.
    if (status == "pending" || status == "queued") {
      add(MobileToolStarted{
          envelope(id, *a, "collapsed"), activity_id, tool_title,
          is_blank(detail) ? std::string("Starting") : one_line_excerpt(detail, 120), "other"});
    } else if (status == "running" || status == "streaming") {
      add(MobileToolProgress{
          envelope(id, *a, "collapsed"), activity_id, tool_title,
          phone_tool_call_summary(
              is_blank(detail) ? std::nullopt : std::optional(one_line_excerpt(detail, 120)))});
    } else {
      add(MobileToolResult{
          envelope(id, *a, "collapsed"), activity_id, tool_result_status(status), tool_title,
          is_blank(detail) ? std::string("Tool status updated") : one_line_excerpt(detail, 180)});
    }
  }
  for (const bj::value* r : newest_six(state, "artifacts")) {
    const std::string kind = text_at(*r, "/kind").value_or("artifact");
    const std::string artifact_id =
        text_at(*r, "/artifactId")
            .value_or(text_at(*r, "/id").value_or("artifact_" + message.message_id));
    const std::string short_id(truncate_chars(artifact_id, 80));
    auto title = text_at(*r, "/title");
    const std::string name = title ? one_line_excerpt_or(*title, "Result") : "Result";
    if (kind == "file-snapshot" || kind == "diff") {
      std::uint32_t additions = 0, deletions = 0;
      std::optional<std::string> file;
      // Stored counts are used when a snapshot exists, even if they are missing and read as 0; the
      // preview text is counted only when there is no snapshot at all.
      if (const bj::value* snapshot = at_pointer(*r, "/fileSnapshot")) {
        auto count = [&](const char* key) -> std::uint32_t {
          const bj::value* v = at_pointer(*snapshot, key);
          if (v == nullptr) return 0;
          if (v->is_uint64()) return static_cast<std::uint32_t>(v->get_uint64());
          if (v->is_int64() && v->get_int64() > 0)
            return static_cast<std::uint32_t>(v->get_int64());
          return 0;
        };
        additions = count("/additions");
        deletions = count("/deletions");
        file = text_at(*snapshot, "/fileName");
      } else {
        const std::string preview = text_at(*r, "/preview/text").value_or("");
        std::size_t start = 0;
        // Walks the preview line by line, including a last line without a newline. "+++" and "---"
        // are file headers in a diff and are not counted: "+++ b/x", "+a", "-b", "--- a/x" gives
        // one addition and one deletion.
        while (true) {
          const std::size_t lf = preview.find('\n', start);
          const std::string_view line = std::string_view(preview).substr(
              start, lf == std::string::npos ? std::string::npos : lf - start);
          if (line.starts_with('+') && !line.starts_with("+++")) ++additions;
          if (line.starts_with('-') && !line.starts_with("---")) ++deletions;
          if (lf == std::string::npos) break;
          start = lf + 1;
        }
      }
      // Without a snapshot name the preview's label is used, then the artifact's title, and
      // finally "Result".
      if (!file) file = text_at(*r, "/preview/label").value_or(name);
      add(MobileDiffReady{
          envelope("event_" + short_id + "_diff", *r, "collapsed"),
          one_line_excerpt_or(*file, "Code changes"), 1, additions, deletions,
          fmt::format("{} · +{} -{}", one_line_excerpt_or(*file, "File"), additions, deletions),
          artifact_id});
    } else if (kind == "image") {
      std::vector<std::string> present;
      for (const char* p : {"/title", "/mimeType", "/preview/label", "/capabilityId"}) {
        if (auto v = text_at(*r, p)) present.push_back(*v);
      }
      std::string joined;
      for (const auto& v : present) joined += (joined.empty() ? "" : " ") + v;
      const std::string lower = ascii_lower(joined);
      // Other images, such as a chart, are left out here, before envelope runs, so they use up no
      // sequence number.
      if (!contains_any(lower, {"screenshot", "截屏", "截图", "browser.screenshot"})) continue;
      auto uri = text_at(*r, "/preview/uri");
      if (!uri) uri = text_at(*r, "/uri");
      // A link of another form, for example a local file path, is dropped, but the screenshot
      // event is still sent without it.
      const bool usable = uri && (uri->starts_with("https://") || uri->starts_with("http://") ||
                                  (uri->starts_with("data:image/") && uri->size() >= 11));
      add(MobileScreenshotAdded{envelope("event_" + short_id + "_screenshot", *r, "detail"), name,
                                usable ? uri : std::nullopt, artifact_id, "Desktop screenshot"});
    }
  }
  return out;
}

// Translates one stored event by its type. The fields shared by several branches are read up
// front, and the result is empty for an unknown type, an out-of-range sequence or a delta without
// text.
std::optional<bj::object> map_stream_event(const chat_store::ChatV2StreamEventRecord& e) {
  // The phone's sequence is 32 bits wide. An event outside 0 to 4294967295 is skipped rather than
  // clamped, since clamping would give different events the same number.
  if (e.sequence < 0 || e.sequence > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto sequence = static_cast<std::uint32_t>(e.sequence);
  const bj::value& payload = e.payload_json;
  const std::string& type = e.event_type;
  auto make = [&] { return stream_envelope(e.id, e.occurred_at, e.session_id, sequence); };
  const auto name = frame_text(payload, "name");
  const auto summary = frame_text(payload, "summary");
  // Without a tool call id the message id stands in, so queued, progress and result events of that
  // message still share an id.
  const std::string tool_call = frame_text(payload, "toolCallId").value_or(e.message_id);
  const std::string title = phone_tool_call_title(name);
  if (type == "message_started") {
    return stream_object(MobileMessageStarted{make(), e.message_id,
                                              text_at(payload, "/role").value_or("assistant"),
                                              text_at(payload, "/text")});
  }
  if (type == "message_delta") {
    auto delta = text_at(payload, "/delta");
    if (!delta) return std::nullopt;
    const std::int64_t offset = e.offset.value_or(0);
    const std::int64_t chunk = e.chunk_index.value_or(0);
    constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Missing values count as 0, but a negative or too large one drops the delta, because a
    // clamped offset would place its text at the wrong position.
    if (offset < 0 || offset > kMax || chunk < 0 || chunk > kMax) return std::nullopt;
    return stream_object(MobileMessageDelta{make(), e.message_id, *delta,
                                            static_cast<std::uint32_t>(offset),
                                            static_cast<std::uint32_t>(chunk)});
  }
  if (type == "message_completed") {
    // Both spellings of the key are accepted, with finalText first. If neither is there, the event
    // is still sent without a text.
    auto final_text = text_at(payload, "/finalText");
    if (!final_text) final_text = text_at(payload, "/final_text");
    return stream_object(MobileMessageCompleted{make(), e.message_id, final_text});
  }
  if (type == "tool.queued" || type == "tool.started") {
    return stream_object(MobileToolStarted{
        make(), tool_call, title, summary ? one_line_excerpt(*summary, 120) : "Starting", "other"});
  }
  if (type == "tool.progress") {
    return stream_object(MobileToolProgress{
        make(), tool_call, title,
        phone_tool_call_summary(summary ? std::optional(one_line_excerpt(*summary, 120))
                                        : std::nullopt)});
  }
  if (type == "tool.output" || type == "tool.completed") {
    const auto* failed = at_pointer(payload, "/failed");
    // The flag counts only on completion; tool.output with failed set to true still reports
    // success. A value that is not a boolean is treated as false.
    const bool did_fail =
        type == "tool.completed" && failed && failed->is_bool() && failed->get_bool();
    return stream_object(
        MobileToolResult{make(), tool_call, did_fail ? "failed" : "succeeded", title,
                         summary ? one_line_excerpt(*summary, 180) : "Tool updated"});
  }
  if (type == "run.started") {
    return stream_object(MobileRunStatus{make(), "running", "Desktop run", "Preparing work"});
  }
  if (type == "blocked" || type == "run.failed") {
    auto message = text_at(payload, "/message");
    if (!message) message = text_at(payload, "/summary");
    return stream_object(
        MobileRuntimeError{make(), type == "blocked" ? "Run blocked" : "Run failed",
                           message ? one_line_excerpt(*message, 180)
                                   : "Desktop needs attention before this run can continue.",
                           type == "blocked"});
  }
  return std::nullopt;
}

// The projection must hold threadId, messages and events of the expected JSON types as far as they
// are read here, since at() and the as_ calls throw otherwise. The result can be rebuilt on each
// request because ids and sequences derive only from message position and text.
bj::array synthesize_stream_events(const bj::object& projection,
                                   std::optional<std::uint32_t> after) {
  bj::array out;
  const std::string thread(projection.at("threadId").as_string());
  const auto& messages = projection.at("messages").as_array();
  for (std::size_t j = 0; j < messages.size(); ++j) {
    const bj::value& m = messages[j];
    // A missing role or status is an empty optional, which differs from every string, so such
    // messages are skipped too.
    if (text_at(m, "/role") != "assistant" || text_at(m, "/status") != "streaming") continue;
    // Spaces messages 1000 apart by their index in the whole list, so the third message starts at
    // 12000 even if the first two are not streaming.
    const std::uint32_t base = saturating_add(10000, 1000ull * j);
    const std::string id = text_at(m, "/id").value_or("");
    const std::string id80(truncate_chars(id, 80));
    const std::string time = text_at(m, "/createdAt").value_or("");
    if (!after || *after < base) {
      out.push_back(stream_object(MobileMessageStarted{
          stream_envelope(fmt::format("stream_{}_started", id80), time, thread, base), id,
          "assistant", std::nullopt}));
    }
    const std::string text = text_at(m, "/text").value_or("");
    std::string_view rest = text;
    std::size_t offset = 0;
    // Cuts the text into pieces of up to 80 characters. For 200 letters at base 12000 the deltas
    // are 12001, 12002 and 12003, with offsets 0, 80 and 160.
    for (std::uint64_t k = 0; !rest.empty(); ++k) {
      const std::string_view chunk = truncate_chars(rest, 80);
      rest.remove_prefix(chunk.size());
      const std::uint32_t sequence = saturating_add(static_cast<std::uint64_t>(base) + 1, k);
      if (!after || *after < sequence) {
        out.push_back(stream_object(MobileMessageDelta{
            stream_envelope(fmt::format("stream_{}_delta_{}", id80, k), time, thread, sequence), id,
            std::string(chunk), clamp_u32(offset), clamp_u32(k)}));
      }
      // The offset advances for pieces the caller already has as well; otherwise the first delta
      // sent after a cursor would start at 0.
      offset += utf16_units(chunk);
    }
  }
  return out;
}

std::optional<std::uint32_t> parse_sequence_cursor(std::string_view text) {
  std::string_view t = trim(text);
  if (!t.starts_with("seq:")) return std::nullopt;
  t.remove_prefix(4);
  // from_chars accepts no plus sign, so one is removed by hand. A second plus or a minus sign
  // still fails below.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Overflow shows up in ec, and trailing characters show up as an early end; both reject the
  // cursor.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

// Joins thread, update time and the last event's sequence, for example "s1:u:9". The last array
// element is taken as it stands, so it is the highest sequence only if events are in ascending
// order; no events give 0.
std::string snapshot_version_text(const bj::object& projection) {
  const auto& events = projection.at("events").as_array();
  std::uint64_t last = 0;
  if (!events.empty()) last = events.back().at("sequence").to_number<std::uint64_t>();
  return fmt::format("{}:{}:{}", std::string_view(projection.at("threadId").as_string()),
                     std::string_view(projection.at("updatedAt").as_string()), last);
}

}  // namespace nuvra::domain::nuvra_link
