// The session projection for the phone.
#include "domain/nuvra_link/phone_projection.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/nuvra_link/json_reads.h"
#include "domain/nuvra_link/link_messages.h"

#include "domain/nuvra_link/phone_stream_events.h"
#include "domain/nuvra_link/phone_vocabulary.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_link {

namespace {

namespace bj = boost::json;

// Caps the messages project_session shows; project_stored_thread takes a list this long as a sign
// of older messages.
constexpr std::size_t kMessageLimit = 60;
// Both projections stop collecting result cards here, and since they walk from the first message
// on, earlier messages win.
constexpr std::size_t kCardLimit = 4;
// Tested only when a message part is about to add an event. Completion events count towards it
// too; approvals and the closing card events do not.
constexpr std::size_t kPartEventLimit = 17;

// Counts characters, not bytes, so a multi-byte character is not split. The dots come on top of n:
// seven letters cut at 4 give four letters and "...".
std::string cut_front(std::string_view text, std::size_t n) {
  if (char_count(text) <= n) return std::string(text);
  return std::string(truncate_chars(text, n)) + "...";
}

// The last `n` characters and "..." when longer.
std::string cut_back(std::string_view text, std::size_t n) {
  const std::size_t count = char_count(text);
  if (count <= n) return std::string(text);
  // The part to drop is measured in characters and then skipped by its byte size: of 10 characters
  // with n = 4, the first 6 go.
  const std::string_view head = truncate_chars(text, count - n);
  return std::string(text.substr(head.size())) + "...";
}

// Treats "\r\n", a lone "\r" and "\n" as one break each. "a\r\nb\rc\n" gives "a", "b", "c" and a
// last empty line; empty text gives one empty line, so the result has at least one entry.
std::vector<std::string> normalized_lines(std::string_view text) {
  std::string unified;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      unified += '\n';
      // Steps over the second half of a "\r\n" pair, which would otherwise count as another break.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unified += text[i];
    }
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = unified.find('\n', start);
    lines.push_back(
        unified.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    // Tested after the push, so the text behind the last break is kept.
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Embedded ids of the session projection's event ids keep their first 80 characters.
std::string event_id(std::string_view pattern_head, std::string_view id,
                     std::string_view pattern_tail) {
  // Only the id is cut. The tail stays whole, so a "_tool" and an "_error" event with the same
  // long id remain distinct.
  return fmt::format("{}{}{}", pattern_head, truncate_chars(id, 80), pattern_tail);
}

// Gives an explicit null, so the key stays in the document when there is no value.
bj::value nullable(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

// Collects a thread's events in the order they are added and hands out their sequence numbers from
// 1. The thread and run ids are copied into each envelope when it is made, so changing run_id
// affects later events only.
struct EventList {
  bj::array events;
  std::uint32_t next = 1;
  std::string thread_id;
  std::optional<std::string> run_id;

  // The envelope of the next event; each call takes the next sequence number.
  MobileChatEventEnvelope at(std::string id, const std::string& time, std::string_view display) {
    // The number is used up even if the envelope is not added afterwards, so callers make one only
    // for an event they will add.
    return {std::move(id), time, thread_id, run_id, next++, time, std::string(display)};
  }
  void add(MobileChatEvent event) { events.push_back(to_json_value(event)); }
  // The pending approvals' items after the events so far.
  void add_approvals(const std::vector<MobileApprovalCard>& approvals) {
    std::vector<MobileApprovalRequested> items;
    // The items are numbered from next, but next itself is not moved by the call. With next at 2
    // and three approvals they take 2, 3 and 4, and the line below sets it to 5.
    append_phone_approval_items(items, approvals, thread_id, run_id, next);
    next += static_cast<std::uint32_t>(items.size());
    for (MobileApprovalRequested& item : items) add(std::move(item));
  }
  std::optional<std::string> last_id() const {
    if (events.empty()) return std::nullopt;
    // Relies on each event carrying a string "id"; at() and as_string() throw otherwise.
    return std::string(events.back().at("id").as_string());
  }
};

// For records whose JSON form is an object; as_object() throws for any other kind. The object is
// moved out of the local value instead of being copied.
template <class R>
bj::object object_of(const R& record) {
  bj::value v = to_json_value(record);
  return std::move(v.as_object());
}

// Looks at the approvals found in the session itself, apart from those a caller holds as pending.
bool has_approval_request(const SessionSummary& session) {
  return !session_approval_cards(session).empty();
}

// Reads the last event, so it has to run before the event array is moved into the document.
// Without events the after cursor stays unset.
MobileChatThreadPagination empty_pagination_after(const EventList& events) {
  MobileChatThreadPagination p;
  if (auto last = events.last_id()) p.after_cursor = "event:" + *last;
  return p;
}

// The page's oldest message names the cursor for the page before it.
void set_before_cursor(MobileChatThreadPagination& p, const bj::array& messages) {
  if (messages.empty()) return;
  // Expects the messages oldest first. If the first has no string "createdAt", the cursor stays
  // unset and no later message is tried.
  const bj::value* created = messages.front().as_object().if_contains("createdAt");
  if (created != nullptr && created->is_string())
    p.before_cursor = std::string(created->get_string());
}

// Clamps instead of wrapping: a count of 2^32 becomes 4294967295, not 0.
std::uint32_t saturated_count(std::size_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// For sessions, which pass only a source id; stored threads also pass a runtime family and
// backend.
bj::value runtime_adapter_value(std::string_view source_id) {
  auto adapter = runtime_adapter_for(source_id, std::nullopt, std::nullopt);
  return adapter ? to_json_value(*adapter) : bj::value(nullptr);
}

// A live thread view, assembled in one place for its three sources.
bj::object projection_document(std::string_view thread_id, std::string_view title,
                               bj::value desktop_id, std::string_view updated_at,
                               std::string_view status, bj::array messages, bj::array events,
                               bj::value active_run, bj::array approvals, bj::array cards,
                               const MobileChatThreadPagination& pagination,
                               bj::value runtime_label, bj::value runtime_adapter) {
  // Missing values arrive as null and are still written, so each view has the same keys whichever
  // of the three sources built it.
  return bj::object{{"version", 1},
                    {"threadId", thread_id},
                    {"title", title},
                    {"source", "desktopLink"},
                    {"desktopId", std::move(desktop_id)},
                    {"updatedAt", updated_at},
                    {"status", status},
                    {"messages", std::move(messages)},
                    {"events", std::move(events)},
                    {"activeRun", std::move(active_run)},
                    {"approvals", std::move(approvals)},
                    {"resultCards", std::move(cards)},
                    {"pagination", to_json_value(pagination)},
                    {"runtimeLabel", std::move(runtime_label)},
                    {"runtimeAdapter", std::move(runtime_adapter)}};
}

}  // namespace

// Gives the k-th approval the sequence base_sequence + k and leaves moving the counter to the
// caller. The approval's request time serves as the event's time, and its id goes into the event
// id uncut.
void append_phone_approval_items(std::vector<MobileApprovalRequested>& items,
                                 const std::vector<MobileApprovalCard>& approvals,
                                 std::string_view thread_id,
                                 const std::optional<std::string>& run_id,
                                 std::uint32_t base_sequence) {
  for (std::size_t k = 0; k < approvals.size(); ++k) {
    const MobileApprovalCard& a = approvals[k];
    MobileChatEventEnvelope event{"event_approval_" + a.id,
                                  a.requested_at,
                                  std::string(thread_id),
                                  run_id,
                                  base_sequence + static_cast<std::uint32_t>(k),
                                  a.requested_at,
                                  "inline"};
    items.push_back({std::move(event), a});
  }
}

// Keeps the end of a text, first by lines and then by characters, so the newest output survives.
std::string tail_excerpt(std::string_view text, std::size_t n) {
  std::vector<std::string> lines = normalized_lines(text);
  // Of 20 lines the first 8 go. Dropping lines adds no dots; these appear only if the remaining
  // text is longer than n characters.
  if (lines.size() > 12) lines.erase(lines.begin(), lines.end() - 12);
  return cut_back(join(lines, "\n"), n);
}

// Folds white space inside each line but keeps the line breaks, then cuts the end. A line "  a \t
// b  " becomes "a b", and a blank line stays as an empty one. The limit applies after folding, so
// removed spaces do not count towards it.
std::string compact_text(std::string_view text, std::size_t n) {
  std::vector<std::string> lines = normalized_lines(text);
  for (std::string& line : lines) {
    std::string folded;
    std::size_t i = 0;
    bool pending_space = false;
    while (i < line.size()) {
      const std::size_t start = i;
      // Advances i past one character, so that Unicode spaces of several bytes are recognised; the
      // bytes from start to i are then copied unchanged.
      const char32_t c = next_utf8_scalar(line, i);
      if (is_unicode_white_space(c)) {
        // Only remembered here and written before the next visible character. Leading spaces are
        // dropped because folded is still empty, trailing ones because nothing follows them.
        pending_space = !folded.empty();
        continue;
      }
      if (pending_space) folded += ' ';
      pending_space = false;
      folded.append(line, start, i - start);
    }
    line = std::move(folded);
  }
  return cut_front(join(lines, "\n"), n);
}

// Any other role, or none, gives no value, which hides the message from the projection and from
// the summary's preview.
std::optional<std::string> session_message_role(const bj::value& message) {
  auto role = text_at(message, "/role");
  if (role == "assistant" || role == "system" || role == "user") return role;
  return std::nullopt;
}

// Joins the text parts with an empty line between them. Reasoning is a fallback: its first two
// parts are used only when no text part has content.
std::string session_message_text(const bj::value& message) {
  const bj::value* parts = at_pointer(message, "/parts");
  if (parts == nullptr || !parts->is_array()) return {};
  std::vector<std::string> texts;
  std::vector<std::string> reasoning;
  for (const auto& part : parts->get_array()) {
    auto type = text_at(part, "/type");
    auto text = text_at(part, "/text");
    // Blank parts are dropped before the choice, so a message whose text parts are all blank still
    // falls back to its reasoning.
    if (!text || is_blank(*text)) continue;
    if (type == "text") texts.push_back(*text);
    if (type == "reasoning" && reasoning.size() < 2) reasoning.push_back(*text);
  }
  if (!texts.empty()) return join(texts, "\n\n");
  return join(reasoning, "\n");
}

// Gives no value for a message that is not to be shown: one with an unknown role, without an id,
// or without text. Callers skip it and go on.
std::optional<bj::object> project_session_message(const bj::value& message) {
  auto role = session_message_role(message);
  if (!role) return std::nullopt;
  auto id = text_at(message, "/id");
  if (!id) return std::nullopt;
  const std::string text = session_message_text(message);
  // A system message is kept even without text; other roles need some.
  if (is_blank(text) && role != "system") return std::nullopt;
  std::string created;
  for (const char* key : {"/createdAt", "/updatedAt"}) {
    if (const auto* found = at_pointer(message, key)) {
      if (found->is_string()) created = std::string(found->get_string());
      // The first key present decides. A "createdAt" that is not a string leaves the time empty,
      // and "updatedAt" is not tried.
      break;
    }
  }
  MobileChatMessage out{*id, *role, created, compact_text(text, 4000), std::nullopt, {}};
  auto status = text_at(message, "/status");
  // The ordinary "complete" is left out, so a status is sent only when it says something else.
  if (status && *status != "complete") out.status = *status;
  return object_of(out);
}

// Derives one status from the whole session, strongest reason first: approvals, then messages
// still in progress, then broken ones. With one streaming and one failed message the session is
// "running"; once the stream ends it is "failed".
std::string session_run_status(const SessionSummary& session, std::size_t pending) {
  // Tests the session's own approvals as well, because build_thread_summary passes a count that
  // does not include them.
  if (pending > 0 || has_approval_request(session)) return "needsApproval";
  if (session.messages.empty()) return "idle";
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(session.messages.begin(), session.messages.end(), [&](const auto& m) {
      auto status = text_at(m, "/status");
      // A message without a status matches neither list, so a session made only of such messages
      // is "completed".
      return status && std::find(words.begin(), words.end(), *status) != words.end();
    });
  };
  if (any({"streaming", "pending"})) return "running";
  if (any({"interrupted", "cancelled", "failed"})) return "failed";
  return "completed";
}

// Any status not listed, "idle" among them, gets the last sentence.
std::string run_status_caption(std::string_view status) {
  if (status == "failed") return "Run did not complete";
  if (status == "running") return "Desktop is processing";
  if (status == "completed") return "Run updated";
  if (status == "needsApproval") return "Waiting for approval";
  return "Desktop session synced";
}

// Accepts both spellings of cancelled. A status not named here, such as "complete", counts as
// succeeded.
std::string tool_result_status(std::string_view status) {
  if (status == "error" || status == "failed") return "failed";
  if (status == "canceled" || status == "cancelled") return "cancelled";
  return "succeeded";
}

// Reads a number in any of the three forms the JSON library stores and brings it into range: -5
// gives 0, 1.9 gives 1. No value means the key is missing, the number is not one, or the input is
// not an object.
std::optional<std::uint64_t> json_get_u64(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  const bj::value* found = object ? object->if_contains(key) : nullptr;
  if (found == nullptr || !found->is_number()) return std::nullopt;
  if (found->is_uint64()) return found->get_uint64();
  if (found->is_int64()) {
    return found->get_int64() < 0 ? 0 : static_cast<std::uint64_t>(found->get_int64());
  }
  const double d = found->get_double();
  // Written as a negation so that NaN is caught with zero and negatives; converting NaN or a value
  // of -1 or less to an unsigned integer is undefined.
  if (!(d > 0)) return 0;
  // 2^64 is exact as a double; anything at or above it saturates.
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

// Takes the first of the three keys that holds a number, so the update time wins over the finish
// time and that over the creation time.
std::string activity_time_text(const bj::value& item, std::string_view fallback) {
  for (std::string_view key : {"updatedAt", "finishedAt", "createdAt"}) {
    const std::optional<std::uint64_t> found = json_get_u64(item, key);
    if (!found) continue;
    const std::uint64_t millis = *found;
    // Comes to 9223372036854, the largest millisecond count whose nanoseconds still fit a signed
    // 64-bit integer, a moment in the year 2262.
    constexpr std::uint64_t kLargest =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000;
    // A time that is too large ends the search with the fallback; the remaining keys are not
    // tried.
    if (millis > kLargest) return std::string(fallback);
    return format_rfc3339(Timestamp(std::chrono::milliseconds(static_cast<std::int64_t>(millis))));
  }
  return std::string(fallback);
}

namespace {

// Builds the card of one message part, or none when the part has no artifact. Every other missing
// field gets a default, so a sparse artifact still gives a complete card.
std::optional<MobileResultCard> part_result_card(std::string_view thread_id,
                                                 const bj::value& message, const bj::value& part,
                                                 const std::optional<std::string>& desktop_id,
                                                 const std::optional<std::string>& run_id) {
  const bj::value* artifact = at_pointer(part, "/artifact");
  if (artifact == nullptr) return std::nullopt;
  auto id = text_at(*artifact, "/artifactId");
  // The message's id stands in for a missing artifact id, and the fixed word "message" for both.
  if (!id) id = text_at(message, "/id");
  auto title = text_at(*artifact, "/title");
  auto status = text_at(part, "/status");
  MobileResultCard card;
  card.id = id.value_or("message");
  card.title = title ? one_line_excerpt_or(*title, "Deliverable") : "Deliverable";
  // Only "failed" changes the subtitle, while the status itself is passed on as it stands.
  card.subtitle = status == "failed" ? "Failed to create" : "From desktop";
  card.kind = text_at(*artifact, "/kind").value_or("artifact");
  card.status = status.value_or("created");
  card.action_label = "View";
  if (auto preview = text_at(*artifact, "/primaryPreview")) {
    card.preview_text = one_line_excerpt(*preview, 240);
  }
  card.route = "artifactPreview";
  card.source = {std::string(thread_id), run_id, desktop_id};
  return card;
}

}  // namespace

// The same card as JSON, for callers outside this file's anonymous namespace.
std::optional<bj::object> build_part_result_card(std::string_view thread_id,
                                                 const bj::value& message, const bj::value& part,
                                                 const std::optional<std::string>& desktop_id,
                                                 const std::optional<std::string>& run_id) {
  auto card = part_result_card(thread_id, message, part, desktop_id, run_id);
  if (!card) return std::nullopt;
  return object_of(*card);
}

// Builds the live view of a session. Approvals come first because the status depends on them, and
// the status then decides whether there is a status event and an active run. Events are added in
// the order the phone receives them: status, approvals, message parts, result cards. The sequence
// numbers follow that order, so moving a block renumbers the events.
bj::object project_session(const SessionSummary& s, const std::vector<MobileApprovalCard>& pending,
                           const std::optional<std::string>& desktop_id) {
  // Given approvals come before the session's own; the status, the events and the approval list
  // all use this combined list.
  std::vector<MobileApprovalCard> approvals = pending;
  for (auto& card : session_approval_cards(s)) approvals.push_back(std::move(card));
  const std::string status = session_run_status(s, approvals.size());
  const std::optional<std::string> run_id =
      s.active_run ? std::optional<std::string>(s.active_run->run_id) : std::nullopt;

  bj::array messages;
  // Walks from the newest message back and counts only those shown, so hidden messages do not use
  // up the limit.
  for (auto it = s.messages.rbegin(); it != s.messages.rend() && messages.size() < kMessageLimit;
       ++it) {
    if (auto shown = project_session_message(*it)) messages.push_back(std::move(*shown));
  }
  // The walk collected newest first, while the document and the before cursor need oldest first.
  std::reverse(messages.begin(), messages.end());

  // Cards are collected from the oldest message on, apart from the message limit, so a card can
  // belong to a message that is no longer shown.
  std::vector<MobileResultCard> cards;
  for (const auto& message : s.messages) {
    if (cards.size() == kCardLimit) break;
    const bj::value* parts = at_pointer(message, "/parts");
    if (parts == nullptr || !parts->is_array()) continue;
    for (const auto& part : parts->get_array()) {
      if (text_at(part, "/type") != "artifact") continue;
      if (auto card = part_result_card(s.session_id, message, part, desktop_id, run_id)) {
        cards.push_back(std::move(*card));
        // One card for each message: the first part that gives one ends the search in that
        // message.
        break;
      }
    }
  }

  EventList events{{}, 1, s.session_id, run_id};
  // An idle session has no run to report, so its event list starts without a status.
  if (status != "idle") {
    events.add(MobileRunStatus{
        events.at(event_id("event_chatv2_", s.session_id, "_status"), s.updated_at, "inline"),
        status, "Desktop run", run_status_caption(status)});
  }
  // Has to precede the part events, which continue with the sequence numbers after the approvals.
  events.add_approvals(approvals);
  std::size_t part_events = 0;
  bool stopped = false;
  for (const auto& message : s.messages) {
    if (stopped) break;
    // Only assistant messages give part and completion events; user and system messages appear in
    // the message list alone.
    if (text_at(message, "/role") != "assistant") continue;
    const std::string time = message_time_text(message);
    const std::string message_id = text_at(message, "/id").value_or("assistant");
    const bj::value* parts = at_pointer(message, "/parts");
    if (parts != nullptr && parts->is_array()) {
      // A part event that finds the list already at its limit ends the walk.
      auto room = [&] {
        if (part_events >= kPartEventLimit) stopped = true;
        return !stopped;
      };
      for (const auto& part : parts->get_array()) {
        if (stopped) break;
        const auto type = text_at(part, "/type");
        if (type == "tool") {
          if (!room()) break;
          const std::string call = text_at(part, "/toolCallId").value_or(message_id);
          const std::string title = phone_tool_call_title(text_at(part, "/name"));
          // A tool part without a status is taken as finished and becomes a result event.
          const std::string tool_status = text_at(part, "/status").value_or("complete");
          const std::string id = event_id("event_chatv2_", call, "_tool");
          // The status selects one of three event kinds: not begun, in progress, or a result for
          // anything else. All three share the same event id for one call.
          if (tool_status == "queued" || tool_status == "pending") {
            events.add(MobileToolStarted{events.at(id, time, "collapsed"), call, title, "Starting",
                                         "other"});
          } else if (tool_status == "streaming" || tool_status == "running") {
            events.add(MobileToolProgress{events.at(id, time, "collapsed"), call, title,
                                          phone_tool_call_summary(std::nullopt)});
          } else {
            auto summary = text_at(part, "/summary");
            events.add(MobileToolResult{
                events.at(id, time, "collapsed"), call, tool_result_status(tool_status), title,
                summary ? one_line_excerpt(*summary, 180) : "Tool status updated"});
          }
          ++part_events;
        } else if (type == "error") {
          if (!room()) break;
          auto text = text_at(part, "/message");
          events.add(MobileRuntimeError{
              events.at(event_id("event_chatv2_", message_id, "_error"), time, "collapsed"),
              "Runtime error", text ? one_line_excerpt(*text, 180) : "Run did not complete",
              false});
          ++part_events;
        } else if (type == "artifact") {
          // The card is built before the limit is tested, so an artifact part that yields none
          // does not end the walk. The desktop id is left out here, unlike in the cards collected
          // above.
          if (auto card = part_result_card(s.session_id, message, part, std::nullopt, run_id)) {
            if (!room()) break;
            // Made first because it reads the card's id, and the next statement moves the card
            // away.
            auto envelope =
                events.at(event_id("event_chatv2_", card->id, "_artifact"), time, "collapsed");
            events.add(MobileDeliverableReady{std::move(envelope), std::move(*card)});
            ++part_events;
          }
        } else if (type == "permission") {
          if (!room()) break;
          MobileApprovalCard card;
          card.id = text_at(part, "/permissionId").value_or(message_id);
          auto title = text_at(part, "/title");
          card.title =
              title ? one_line_excerpt_or(*title, "Approval required") : "Approval required";
          auto description = text_at(part, "/description");
          card.subtitle =
              description ? one_line_excerpt(*description, 120) : "Desktop needs confirmation";
          card.risk = "medium";
          card.requested_at = time;
          auto part_status = text_at(part, "/status");
          // A missing status and "requested" both mean that an answer is still awaited.
          card.status = !part_status || *part_status == "requested" ? "pending" : *part_status;
          auto envelope =
              events.at(event_id("event_chatv2_approval_", card.id, ""), time, "inline");
          events.add(MobileApprovalRequested{std::move(envelope), std::move(card)});
          ++part_events;
        } else if (type == "browser_task") {
          const bj::value* task = at_pointer(part, "/task");
          // Skipped before the limit is tested, so a part without a task object neither counts nor
          // ends the walk.
          if (task == nullptr || !task->is_object()) continue;
          if (!room()) break;
          const std::string task_id = text_at(*task, "/taskId").value_or(message_id);
          auto goal = text_at(*task, "/goal");
          // The current step stands in for a missing goal, as the observation below does for a
          // missing result summary.
          if (!goal) goal = text_at(*task, "/currentStep");
          auto summary = text_at(*task, "/resultSummary");
          if (!summary) summary = text_at(*task, "/observationSummary");
          events.add(MobileToolResult{
              events.at(event_id("event_chatv2_", task_id, "_browser"), time, "collapsed"), task_id,
              tool_result_status(text_at(*task, "/status").value_or("complete")),
              goal ? one_line_excerpt_or(*goal, "Browser task") : "Browser task",
              summary ? one_line_excerpt(*summary, 180) : "Browser task updated"});
          ++part_events;
        }
      }
    }
    // A message cut off by the limit gets no completion event, since part of its content was not
    // sent.
    if (stopped) break;
    const auto message_status = text_at(message, "/status");
    // Both spellings occur as a finished state; a message without a status gets no completion
    // event.
    if (message_status == "completed" || message_status == "complete") {
      events.add(MobileAssistantMessageCompleted{
          events.at(event_id("event_chatv2_", message_id, "_completed"), time, "collapsed"),
          message_id});
      ++part_events;
    }
  }
  bj::array card_values;
  for (const auto& card : cards) {
    // The tail "_ready" keeps this id apart from the "_artifact" event the walk may have added for
    // the same card.
    events.add(MobileDeliverableReady{
        events.at(event_id("event_chatv2_", card.id, "_ready"), s.updated_at, "collapsed"), card});
    card_values.push_back(object_of(card));
  }

  bj::value active_run = nullptr;
  // A session can still hold a run when its status is "completed" or "idle"; the view then shows
  // no active run.
  if ((status == "failed" || status == "running" || status == "needsApproval") && s.active_run) {
    active_run = to_json_value(MobileChatCurrentRun{
        s.active_run->run_id,
        {s.active_run->session_id, s.active_run->turn_id, s.active_run->run_id},
        "Desktop run",
        std::string(run_status_caption(status)),
        std::string(status),
        s.created_at,
        s.updated_at});
  }
  // Must come after the last event and before the arrays are moved into the document below.
  MobileChatThreadPagination pagination = empty_pagination_after(events);
  set_before_cursor(pagination, messages);
  pagination.has_more_before = s.messages.size() > kMessageLimit;
  bj::array approval_values;
  for (const auto& card : approvals) approval_values.push_back(object_of(card));
  auto label = runtime_label_for(s.source_id, std::nullopt, std::nullopt);
  return projection_document(
      s.session_id, one_line_excerpt_or(s.title, "Nuvra session"), nullable(desktop_id),
      s.updated_at, status, std::move(messages), std::move(events.events), std::move(active_run),
      std::move(approval_values), std::move(card_values), std::move(pagination), nullable(label),
      runtime_adapter_value(s.source_id));
}

// The view for a desktop without a session to show. Pending approvals still appear, as events and
// as cards, and turn the status from "idle" to "needsApproval", so they can be answered without a
// thread.
bj::object desktop_empty_projection(const std::vector<MobileApprovalCard>& pending,
                                    const std::optional<std::string>& desktop_id) {
  EventList events{{}, 1, "desktop-empty", std::nullopt};
  events.add_approvals(pending);
  bj::array approvals;
  for (const auto& card : pending) approvals.push_back(object_of(card));
  const MobileChatThreadPagination pagination = empty_pagination_after(events);
  // The stand-in's time is written like every other phone time: whole milliseconds at most.
  const Timestamp updated = std::chrono::floor<std::chrono::milliseconds>(now());
  return projection_document("desktop-empty", "Nuvra Desktop", nullable(desktop_id),
                             format_rfc3339(updated), pending.empty() ? "idle" : "needsApproval",
                             bj::array(), std::move(events.events), nullptr, std::move(approvals),
                             bj::array(), pagination, nullptr, nullptr);
}

// Each field has two possible keys and a fixed fallback. The position is used only to name an
// attachment without an id, as in "attachment_1".
MobileAttachmentSummary attachment_card(std::size_t position, const bj::value& a) {
  auto pick = [&](const char* first, const char* second, const char* fallback) {
    const bj::value* v = at_pointer(a, first);
    // The second key is tried only when the first is absent. A first key that holds something
    // other than a string leads to the fallback.
    if (v == nullptr) v = at_pointer(a, second);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string(fallback);
  };
  return MobileAttachmentSummary{text_at(a, "/id").value_or(fmt::format("attachment_{}", position)),
                                 pick("/kind", "/type", "file"),
                                 pick("/title", "/name", "Attachment"),
                                 pick("/subtitle", "/mimeType", "From desktop")};
}

// Takes at most the first n entries and keeps their order. Anything but an array gives an empty
// list.
std::vector<MobileAttachmentSummary> attachment_summaries(const bj::value& attachments,
                                                          std::size_t n) {
  std::vector<MobileAttachmentSummary> out;
  if (!attachments.is_array()) return out;
  const auto& list = attachments.get_array();
  for (std::size_t i = 0; i < list.size() && i < n; ++i) {
    // Positions are counted from 1.
    out.push_back(attachment_card(i + 1, list[i]));
  }
  return out;
}

// The same summaries as JSON, for callers that build the document themselves.
bj::array summarize_attachments(const bj::value& attachments, std::size_t n) {
  bj::array out;
  for (const auto& summary : attachment_summaries(attachments, n)) {
    out.push_back(to_json_value(summary));
  }
  return out;
}

// Maps a stored message to the phone's narrower set of roles and states: any role but system and
// assistant becomes "user", and any state that is neither failed nor in progress becomes "final".
bj::object phone_message_from_stored(const chat_store::ChatMessageRecord& m) {
  const std::string role = m.role == "system" || m.role == "assistant" ? m.role : "user";
  const std::string status = m.status == "error" || m.status == "failed"            ? "failed"
                             : m.status == "streaming" || m.status == "in_progress" ? "streaming"
                                                                                    : "final";
  MobileChatMessage out{m.message_id, role, m.created_at, message_text(m.parts_json), status, {}};
  if (m.attachments_json) {
    // At most six attachments are sent with a message; the rest are left out without a mark.
    out.attachments = attachment_summaries(*m.attachments_json, 6);
  }
  return object_of(out);
}

namespace {

// The card of a stored message's "/artifact", "/nuvra/artifact" or "/deliverable" object.
std::optional<MobileResultCard> stored_message_card(std::string_view thread_id,
                                                    const chat_store::ChatMessageRecord& m,
                                                    const std::optional<std::string>& desktop_id) {
  const bj::value* artifact = nullptr;
  for (const char* pointer : {"/artifact", "/nuvra/artifact", "/deliverable"}) {
    // The first pointer that leads to an object wins; a value of another kind is passed over and
    // the next pointer is tried.
    const bj::value* found = at_pointer(m.metadata_json, pointer);
    if (found != nullptr && found->is_object()) {
      artifact = found;
      break;
    }
  }
  if (artifact == nullptr) return std::nullopt;
  // Gives the first of several alternative keys that holds text, so their order in each call is
  // their priority.
  auto first_text = [&](std::initializer_list<const char*> pointers) -> std::optional<std::string> {
    for (const char* p : pointers) {
      if (auto v = text_at(*artifact, p)) return v;
    }
    return std::nullopt;
  };
  MobileResultCard card;
  card.id = first_text({"/id"}).value_or(m.message_id);
  card.title = first_text({"/title"}).value_or("Deliverable");
  card.subtitle = first_text({"/subtitle", "/summary"}).value_or("From desktop");
  card.kind = first_text({"/kind", "/type"}).value_or("summary");
  card.status = first_text({"/status"}).value_or("ready");
  card.action_label = "View";
  if (auto preview = first_text({"/previewText", "/preview"})) {
    // Cut without dots, unlike the shortened message texts.
    card.preview_text = std::string(truncate_chars(*preview, 240));
  }
  card.thumbnail_url = first_text({"/thumbnailUrl"});
  card.route = "artifactPreview";
  card.source = {std::string(thread_id), m.run_id, desktop_id};
  return card;
}

}  // namespace

// Builds the view from stored records instead of a live session. It expects the runs newest first
// and the messages oldest first, and does not sort them. The latest run gives the status event and
// the active run, and has a say in the status.
bj::object project_stored_thread(const chat_store::ChatThreadRecord& t,
                                 const std::vector<chat_store::ChatMessageRecord>& stored,
                                 const std::vector<chat_store::ChatRunRecord>& runs,
                                 const std::vector<MobileApprovalCard>& pending,
                                 const std::optional<std::string>& desktop_id) {
  // Points into the caller's list, as the error text below does, so the list must stay unchanged
  // until the function returns.
  const chat_store::ChatRunRecord* latest = runs.empty() ? nullptr : &runs.front();
  bj::array messages;
  for (const auto& m : stored) messages.push_back(phone_message_from_stored(m));
  const std::string status(
      thread_phone_status(latest ? std::optional<std::string_view>(latest->state) : std::nullopt,
                          !pending.empty(), t.status));
  std::vector<MobileResultCard> cards;
  for (const auto& m : stored) {
    if (cards.size() == kCardLimit) break;
    if (auto card = stored_message_card(t.thread_id, m, desktop_id))
      cards.push_back(std::move(*card));
  }
  const std::optional<std::string> run_id =
      latest ? std::optional<std::string>(latest->run_id) : std::nullopt;
  const std::optional<std::string_view> error =
      latest && latest->error_message ? std::optional<std::string_view>(*latest->error_message)
                                      : std::nullopt;
  EventList events{{}, 1, t.thread_id, run_id};
  // A thread that has not been run gets no status event, and its events start with the approvals.
  if (latest != nullptr) {
    events.add(MobileRunStatus{
        events.at("event_" + latest->run_id + "_status", latest->started_at, "inline"),
        std::string(phone_run_status(latest->state)), "Desktop run",
        run_preview_text(latest->state, error)});
  }
  events.add_approvals(pending);
  std::size_t state_events = 0;
  for (const auto& m : stored) {
    // Twelve state events are allowed for the whole thread, not for each message. The inner test
    // repeats this because a single message can bring several.
    if (state_events >= 12) break;
    if (m.role != "assistant") continue;
    const bj::value* state = at_pointer(m.metadata_json, "/nuvra/projection/state");
    if (state == nullptr || !state->is_object()) continue;
    // These events come back already built, so they bypass add(), and the counter has to be moved
    // by hand for each one kept.
    for (auto& e : build_projection_state_events(t.thread_id, m, *state, events.next)) {
      if (state_events >= 12) break;
      events.events.push_back(std::move(e));
      ++events.next;
      ++state_events;
    }
  }
  std::vector<const chat_store::ChatMessageRecord*> finished;
  for (const auto& m : stored) {
    // Pointers avoid copying the records; they stay valid because the stored list is not changed.
    if (m.role == "assistant" && m.status != "streaming") finished.push_back(&m);
  }
  // Only the last three finished messages are announced: with five, skip is 2 and the indexes 2, 3
  // and 4 remain.
  const std::size_t skip = finished.size() > 3 ? finished.size() - 3 : 0;
  for (std::size_t i = skip; i < finished.size(); ++i) {
    const auto& m = *finished[i];
    // Each completion event names the run of its own message, which may be older than the latest
    // run. The cards below do the same.
    events.run_id = m.run_id;
    events.add(MobileAssistantMessageCompleted{
        events.at("event_" + m.message_id + "_completed", m.updated_at, "collapsed"),
        m.message_id});
  }
  bj::array card_values;
  for (const auto& card : cards) {
    events.run_id = card.source.run_id;
    events.add(MobileDeliverableReady{
        events.at(fmt::format("event_{}_ready", card.id), t.updated_at, "collapsed"), card});
    card_values.push_back(object_of(card));
  }
  bj::value active_run = nullptr;
  // Filled whenever the thread has a run, even a finished one, whereas project_session limits it
  // to three statuses.
  if (latest != nullptr) {
    // The run id serves as the turn id unless the transport data holds one that is not blank.
    std::string turn = latest->run_id;
    if (latest->transport_meta_json) {
      for (const char* pointer : {"/nuvra/turnId", "/turnId"}) {
        auto v = text_at(*latest->transport_meta_json, pointer);
        if (v && !is_blank(*v)) {
          turn = *v;
          break;
        }
      }
    }
    active_run =
        to_json_value(MobileChatCurrentRun{latest->run_id,
                                           {latest->thread_id, turn, latest->run_id},
                                           "Desktop run",
                                           std::string(run_preview_text(latest->state, error)),
                                           std::string(phone_run_status(latest->state)),
                                           latest->started_at,
                                           latest->finished_at.value_or(latest->started_at)});
  }
  MobileChatThreadPagination pagination = empty_pagination_after(events);
  set_before_cursor(pagination, messages);
  // A full page is taken as a sign that older messages exist: 60 records give true, 59 give false.
  pagination.has_more_before = stored.size() >= kMessageLimit;
  bj::array approval_values;
  for (const auto& card : pending) approval_values.push_back(object_of(card));
  auto label = runtime_label_for(t.source, t.runtime_family, t.runtime_backend);
  auto adapter = runtime_adapter_for(t.source, t.runtime_family, t.runtime_backend);
  // Argument order matters: the many JSON arrays have the same type, so a swapped pair would still
  // compile.
  return projection_document(
      t.thread_id, t.title, nullable(desktop_id), t.last_message_at.value_or(t.updated_at), status,
      std::move(messages), std::move(events.events), std::move(active_run),
      std::move(approval_values), std::move(card_values), std::move(pagination), nullable(label),
      adapter ? to_json_value(*adapter) : bj::value(nullptr));
}

// Builds one row of the thread list from stored records. The text fields fall back step by step,
// so a thread without project, label or messages still has a subtitle and a preview. The messages
// are expected oldest first, since the last one gives the preview.
MobileThreadSummary stored_thread_summary(
    const chat_store::ChatThreadRecord& t,
    const std::vector<chat_store::ChatMessageRecord>& messages,
    const std::optional<chat_store::ChatRunRecord>& run, std::size_t n,
    const std::optional<std::string>& desktop_label) {
  const std::string status(thread_phone_status(
      run ? std::optional<std::string_view>(run->state) : std::nullopt, n > 0, t.status));
  std::optional<std::string> project;
  // A project id that is not blank wins over the names in the metadata; of those, "/project/name"
  // comes before "/projectLabel".
  if (t.project_id && !is_blank(*t.project_id)) {
    project = one_line_excerpt_or(trim(*t.project_id), "Project");
  } else {
    auto named = text_at(t.metadata_json, "/project/name");
    if (!named) named = text_at(t.metadata_json, "/projectLabel");
    if (named) project = one_line_excerpt_or(*named, "Project");
  }
  std::string preview;
  if (!messages.empty()) preview = one_line_excerpt(message_text(messages.back().parts_json), 120);
  // The text "Desktop message" says nothing about the content, so the sentence for the status
  // replaces it.
  if (messages.empty() || preview == "Desktop message")
    preview = std::string(status_sentence(status));
  // The thread's own last message time comes first, then the update time of the newest message
  // given, then that of the thread.
  std::string updated = t.last_message_at   ? *t.last_message_at
                        : !messages.empty() ? messages.back().updated_at
                                            : t.updated_at;
  std::optional<std::string> subtitle = project;
  if (!subtitle && t.label) subtitle = t.label;
  if (!subtitle && t.runtime_family) subtitle = t.runtime_family;
  if (!subtitle) subtitle = desktop_label;
  std::optional<std::string> active;
  if (run) {
    const std::string_view phase = phone_run_status(run->state);
    // Only a run that is still open gets a line about its activity; a finished or failed one
    // leaves it unset.
    if (phase == "queued" || phase == "running" || phase == "needsApproval") {
      active = run_preview_text(
          run->state,
          run->error_message ? std::optional<std::string_view>(*run->error_message) : std::nullopt);
    }
  }
  return {t.thread_id,
          one_line_excerpt_or(t.title, "Nuvra session"),
          subtitle.value_or("Nuvra Desktop"),
          project,
          desktop_label,
          preview,
          updated,
          status,
          saturated_count(n),
          active,
          runtime_label_for(t.source, t.runtime_family, t.runtime_backend),
          runtime_adapter_for(t.source, t.runtime_family, t.runtime_backend)};
}

// Sorts the threads into up to three groups, filled in turn: current, with project, recent. Each
// takes only threads that no earlier group holds and keeps the order of the candidates. With four
// running threads the fourth goes to the projects if it has a project label, otherwise to the
// recent ones.
std::vector<MobileThreadGroup> group_thread_summaries(
    const std::vector<MobileThreadSummary>& candidates) {
  std::vector<MobileThreadGroup> groups;
  if (candidates.empty()) return groups;
  std::vector<std::string> used;
  auto is_used = [&](const MobileThreadSummary& c) {
    return std::find(used.begin(), used.end(), c.thread_id) != used.end();
  };
  std::vector<MobileThreadSummary> current;
  for (const auto& c : candidates) {
    const std::string& status = c.status;
    if (current.size() < 3 && (status == "queued" || status == "running" ||
                               status == "needsApproval" || status == "failed")) {
      current.push_back(c);
    }
  }
  // With no active thread the first candidate stands in, so this group has an entry whenever there
  // are candidates.
  if (current.empty()) current.push_back(candidates.front());
  // The ids must be noted before the next line moves the list into its group.
  for (const auto& c : current) used.push_back(c.thread_id);
  groups.push_back({"currentDesktop", "Current desktop", std::move(current)});
  std::vector<MobileThreadSummary> projects;
  for (const auto& c : candidates) {
    // A seventh project thread is not lost here; it can still appear among the recent ones.
    if (projects.size() < 6 && c.project_label && !is_used(c)) projects.push_back(c);
  }
  for (const auto& c : projects) used.push_back(c.thread_id);
  if (!projects.empty()) groups.push_back({"projects", "Project thread", std::move(projects)});
  std::vector<MobileThreadSummary> recent;
  for (const auto& c : candidates) {
    // The last group has no successor, so threads beyond its twelve places are left out.
    if (recent.size() < 12 && !is_used(c)) recent.push_back(c);
  }
  if (!recent.empty()) groups.push_back({"recent", "Recent", std::move(recent)});
  return groups;
}

// The list row for a live session, matching what stored_thread_summary gives for a stored one. The
// approval count passed in must not include the session's own approvals, because they are added to
// it below.
MobileThreadSummary build_thread_summary(const SessionSummary& s,
                                         const std::optional<std::string>& desktop_label,
                                         std::size_t approval_cards) {
  const std::string status = session_run_status(s, approval_cards);
  std::string preview(status_sentence(status));
  for (auto it = s.messages.rbegin(); it != s.messages.rend(); ++it) {
    if (!session_message_role(*it)) continue;
    const std::string text = session_message_text(*it);
    if (!is_blank(text)) preview = one_line_excerpt(text, 120);
    // Only the newest message with a known role is looked at. If it has no text, the sentence for
    // the status stays, rather than the text of an older message.
    break;
  }
  // The same three statuses for which project_session shows an active run; the others get no
  // activity line.
  const bool active = status == "failed" || status == "running" || status == "needsApproval";
  return {s.session_id,
          one_line_excerpt_or(s.title, "Nuvra session"),
          desktop_label.value_or("Nuvra Desktop"),
          std::nullopt,
          desktop_label,
          preview,
          s.updated_at,
          status,
          saturated_count(approval_cards + session_approval_cards(s).size()),
          active ? std::optional<std::string>(run_status_caption(status)) : std::nullopt,
          runtime_label_for(s.source_id, std::nullopt, std::nullopt),
          runtime_adapter_for(s.source_id, std::nullopt, std::nullopt)};
}

}  // namespace nuvra::domain::nuvra_link
