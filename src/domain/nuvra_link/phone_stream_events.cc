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
#include "domain/nuvra_link/phone_vocabulary.h"
#include "utils/text.h"

namespace nuvra::domain::nuvra_link {

namespace {

namespace bj = boost::json;

// The frame's payload value first, then the payload's own top-level key.
std::optional<std::string> frame_text(const bj::value& payload, std::string_view key) {
  if (auto v = text_at(payload, fmt::format("/streamFrame/payload/{}", key))) return v;
  if (payload.is_object()) return text_at(payload, fmt::format("/{}", key));
  return std::nullopt;
}

bj::object header(std::string_view type, std::string id, std::string time, std::string thread,
                  std::uint32_t sequence) {
  return bj::object{{"type", type},      {"id", std::move(id)},
                    {"createdAt", time}, {"threadId", std::move(thread)},
                    {"runId", nullptr},  {"sequence", sequence},
                    {"emittedAt", time}, {"display", "inline"}};
}

std::uint32_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) units += next_utf8_scalar(text, i) > 0xFFFF ? 2 : 1;
  return units;
}

std::uint64_t updated_at_of(const bj::value& item) {
  const bj::value* v = at_pointer(item, "/updatedAt");
  if (v == nullptr) return 0;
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
  std::stable_sort(items.begin(), items.end(), [](const bj::value* a, const bj::value* b) {
    return updated_at_of(*a) < updated_at_of(*b);
  });
  if (items.size() > 6) items.erase(items.begin(), items.end() - 6);
  return items;
}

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

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    if (is_unicode_white_space(next_utf8_scalar(text, i))) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(start, i - start));
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::string_view strip_ends(std::string_view w, bool (*keep)(char)) {
  while (!w.empty() && !keep(w.front())) w.remove_prefix(1);
  while (!w.empty() && !keep(w.back())) w.remove_suffix(1);
  return w;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_or_dot(char c) { return is_digit(c) || c == '.'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bj::array build_projection_state_events(std::string_view thread_id,
                                        const chat_store::ChatMessageRecord& message,
                                        const bj::value& state, std::uint32_t first_sequence) {
  bj::array out;
  std::uint32_t sequence = first_sequence;
  auto event = [&](std::string_view type, std::string id, const bj::value& item,
                   std::string_view display) -> bj::object& {
    const std::string time = activity_time_text(item, message.updated_at);
    auto run = text_at(item, "/runId");
    if (!run) run = message.run_id;
    out.push_back(bj::object{{"type", type},
                             {"id", std::move(id)},
                             {"createdAt", time},
                             {"threadId", thread_id},
                             {"runId", run ? bj::value(*run) : bj::value(nullptr)},
                             {"sequence", sequence++},
                             {"emittedAt", time},
                             {"display", display}});
    return out.back().as_object();
  };
  for (const bj::value* a : newest_six(state, "activities")) {
    const std::string title = text_at(*a, "/title").value_or("Tool call");
    const std::string status = text_at(*a, "/status").value_or("running");
    std::string detail = text_at(*a, "/detail").value_or(text_at(*a, "/meta/summary").value_or(""));
    std::string activity_id =
        text_at(*a, "/toolCallId")
            .value_or(text_at(*a, "/id").value_or("activity_" + message.message_id));
    const std::string short_id(truncate_chars(activity_id, 80));
    const std::string lower = ascii_lower(title + "\n" + detail);
    if (contains_any(lower, {" test", "tests", "cargo test", "npm run test", "vitest"})) {
      std::uint64_t passed = 0, failed = 0;
      std::optional<std::uint64_t> duration;
      const auto words = words_of(detail);
      for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const std::string w2 = ascii_lower(strip_ends(words[i + 1], &is_letter));
        const std::string_view digits = strip_ends(words[i], &is_digit);
        std::uint32_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
          if (w2 == "ok" || w2 == "pass" || w2 == "passed")
            passed = std::min<std::uint64_t>(passed + n, 4294967295u);
          if (w2 == "fail" || w2 == "failed" || w2 == "failures")
            failed = std::min<std::uint64_t>(failed + n, 4294967295u);
        }
        if (!duration) {
          const std::string number(strip_ends(words[i], &is_digit_or_dot));
          char* parse_end = nullptr;
          const double x = number.empty() ? 0 : std::strtod(number.c_str(), &parse_end);
          const bool parsed = !number.empty() && parse_end == number.c_str() + number.size();
          if (parsed && w2.starts_with("ms")) {
            duration = x <= 0 ? 0 : static_cast<std::uint64_t>(x);
          } else if (parsed && w2.starts_with("s")) {
            duration = x <= 0 ? 0 : static_cast<std::uint64_t>(x * 1000);
          }
        }
      }
      std::string test_status = failed > 0                                      ? "failed"
                                : status == "error" || status == "failed"       ? "failed"
                                : status == "canceled" || status == "cancelled" ? "cancelled"
                                                                                : "passed";
      auto& e = event("test_result", "event_" + short_id + "_test", *a, "collapsed");
      e["title"] = one_line_excerpt_or(title, "Test result");
      e["status"] = test_status;
      e["passed"] = passed;
      e["failed"] = failed;
      e["durationMs"] = duration ? bj::value(*duration) : bj::value(nullptr);
      e["summary"] = one_line_excerpt(tail_excerpt(detail, 220), 260);
      e["detailRef"] = activity_id;
      continue;
    }
    const bool terminal =
        !is_blank(detail) &&
        (trim_start(title).starts_with("$") ||
         contains_any(lower, {"command", "cargo ", "npm ", "pnpm ", "yarn ", "xcodebuild"}));
    if (terminal) {
      const std::string chunk = tail_excerpt(detail, 700);
      auto& e = event("terminal_chunk", "event_" + short_id + "_terminal", *a, "collapsed");
      e["title"] = one_line_excerpt_or(title, "Terminal output");
      e["text"] = compact_text(chunk, 760);
      e["stream"] = status == "failed" ? "stderr" : "summary";
      e["truncated"] = char_count(detail) > char_count(chunk);
      e["detailCursor"] = activity_id;
      continue;
    }
    const std::string id = "event_" + short_id + "_tool";
    const std::string tool_title = one_line_excerpt_or(title, "Tool call");
    if (status == "pending" || status == "queued") {
      auto& e = event("tool_call_started", id, *a, "collapsed");
      e["toolCallId"] = activity_id;
      e["title"] = tool_title;
      e["subtitle"] = is_blank(detail) ? std::string("Starting") : one_line_excerpt(detail, 120);
      e["toolKind"] = "other";
    } else if (status == "running" || status == "streaming") {
      auto& e = event("tool_call_progress", id, *a, "collapsed");
      e["toolCallId"] = activity_id;
      e["title"] = tool_title;
      e["progressLabel"] =
          is_blank(detail) ? std::string("Working") : one_line_excerpt(detail, 120);
    } else {
      auto& e = event("tool_call_result", id, *a, "collapsed");
      e["toolCallId"] = activity_id;
      e["status"] = tool_result_status(status);
      e["title"] = tool_title;
      e["summary"] =
          is_blank(detail) ? std::string("Tool status updated") : one_line_excerpt(detail, 180);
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
      if (!file) file = text_at(*r, "/preview/label").value_or(name);
      auto& e = event("diff_ready", "event_" + short_id + "_diff", *r, "collapsed");
      e["title"] = one_line_excerpt_or(*file, "Code changes");
      e["summary"] =
          fmt::format("{} · +{} -{}", one_line_excerpt_or(*file, "File"), additions, deletions);
      e["filesChanged"] = 1;
      e["additions"] = additions;
      e["deletions"] = deletions;
      e["detailRef"] = artifact_id;
    } else if (kind == "image") {
      std::vector<std::string> present;
      for (const char* p : {"/title", "/mimeType", "/preview/label", "/capabilityId"}) {
        if (auto v = text_at(*r, p)) present.push_back(*v);
      }
      std::string joined;
      for (const auto& v : present) joined += (joined.empty() ? "" : " ") + v;
      const std::string lower = ascii_lower(joined);
      if (!contains_any(lower, {"screenshot", "截屏", "截图", "browser.screenshot"})) continue;
      auto uri = text_at(*r, "/preview/uri");
      if (!uri) uri = text_at(*r, "/uri");
      const bool usable = uri && (uri->starts_with("https://") || uri->starts_with("http://") ||
                                  (uri->starts_with("data:image/") && uri->size() >= 11));
      auto& e = event("screenshot_added", "event_" + short_id + "_screenshot", *r, "detail");
      e["title"] = name;
      e["thumbnailUrl"] = usable ? bj::value(*uri) : bj::value(nullptr);
      e["fullSizeRef"] = artifact_id;
      e["alt"] = "Desktop screenshot";
    }
  }
  return out;
}

std::optional<bj::object> map_stream_event(const chat_store::ChatV2StreamEventRecord& e) {
  if (e.sequence < 0 || e.sequence > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto sequence = static_cast<std::uint32_t>(e.sequence);
  const bj::value& payload = e.payload_json;
  const std::string& type = e.event_type;
  auto make = [&](std::string_view kind) {
    return header(kind, e.id, e.occurred_at, e.session_id, sequence);
  };
  const auto name = frame_text(payload, "name");
  const auto summary = frame_text(payload, "summary");
  const std::string tool_call = frame_text(payload, "toolCallId").value_or(e.message_id);
  const std::string title = name ? one_line_excerpt_or(*name, "Tool call") : "Tool call";
  if (type == "message_started") {
    bj::object out = make("message_started");
    out["messageId"] = e.message_id;
    out["role"] = text_at(payload, "/role").value_or("assistant");
    if (auto text = text_at(payload, "/text")) out["text"] = *text;
    return out;
  }
  if (type == "message_delta") {
    auto delta = text_at(payload, "/delta");
    if (!delta) return std::nullopt;
    const std::int64_t offset = e.offset.value_or(0);
    const std::int64_t chunk = e.chunk_index.value_or(0);
    constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (offset < 0 || offset > kMax || chunk < 0 || chunk > kMax) return std::nullopt;
    bj::object out = make("message_delta");
    out["messageId"] = e.message_id;
    out["delta"] = *delta;
    out["offset"] = offset;
    out["chunkIndex"] = chunk;
    return out;
  }
  if (type == "message_completed") {
    bj::object out = make("message_completed");
    out["messageId"] = e.message_id;
    auto final_text = text_at(payload, "/finalText");
    if (!final_text) final_text = text_at(payload, "/final_text");
    out["finalText"] = final_text ? bj::value(*final_text) : bj::value(nullptr);
    return out;
  }
  if (type == "tool.queued" || type == "tool.started") {
    bj::object out = make("tool_started");
    out["toolCallId"] = tool_call;
    out["title"] = title;
    out["subtitle"] = summary ? one_line_excerpt(*summary, 120) : "Starting";
    out["toolKind"] = "other";
    return out;
  }
  if (type == "tool.progress") {
    bj::object out = make("tool_progress");
    out["toolCallId"] = tool_call;
    out["title"] = title;
    out["progressLabel"] = summary ? one_line_excerpt(*summary, 120) : "Working";
    return out;
  }
  if (type == "tool.output" || type == "tool.completed") {
    const auto* failed = at_pointer(payload, "/failed");
    bj::object out = make("tool_result");
    out["toolCallId"] = tool_call;
    out["status"] = type == "tool.completed" && failed && failed->is_bool() && failed->get_bool()
                        ? "failed"
                        : "succeeded";
    out["title"] = title;
    out["summary"] = summary ? one_line_excerpt(*summary, 180) : "Tool updated";
    return out;
  }
  if (type == "run.started") {
    bj::object out = make("run_status");
    out["status"] = "running";
    out["title"] = "Desktop run";
    out["subtitle"] = "Preparing work";
    return out;
  }
  if (type == "blocked" || type == "run.failed") {
    bj::object out = make("runtime_error");
    out["title"] = type == "blocked" ? "Run blocked" : "Run failed";
    auto message = text_at(payload, "/message");
    if (!message) message = text_at(payload, "/summary");
    out["message"] = message ? one_line_excerpt(*message, 180)
                             : "Desktop needs attention before this run can continue.";
    out["recoverable"] = type == "blocked";
    return out;
  }
  return std::nullopt;
}

bj::array synthesize_stream_events(const bj::object& projection,
                                   std::optional<std::uint32_t> after) {
  bj::array out;
  const std::string thread(projection.at("threadId").as_string());
  const auto& messages = projection.at("messages").as_array();
  for (std::size_t j = 0; j < messages.size(); ++j) {
    const bj::value& m = messages[j];
    if (text_at(m, "/role") != "assistant" || text_at(m, "/status") != "streaming") continue;
    const std::uint32_t base = saturating_add(10000, 1000ull * j);
    const std::string id = text_at(m, "/id").value_or("");
    const std::string id80(truncate_chars(id, 80));
    const std::string time = text_at(m, "/createdAt").value_or("");
    if (!after || *after < base) {
      bj::object started =
          header("message_started", fmt::format("stream_{}_started", id80), time, thread, base);
      started["messageId"] = id;
      started["role"] = "assistant";
      out.push_back(std::move(started));
    }
    const std::string text = text_at(m, "/text").value_or("");
    std::string_view rest = text;
    std::size_t offset = 0;
    for (std::uint64_t k = 0; !rest.empty(); ++k) {
      const std::string_view chunk = truncate_chars(rest, 80);
      rest.remove_prefix(chunk.size());
      const std::uint32_t sequence = saturating_add(static_cast<std::uint64_t>(base) + 1, k);
      if (!after || *after < sequence) {
        bj::object delta = header("message_delta", fmt::format("stream_{}_delta_{}", id80, k), time,
                                  thread, sequence);
        delta["messageId"] = id;
        delta["delta"] = std::string(chunk);
        delta["offset"] = offset;
        delta["chunkIndex"] = k;
        out.push_back(std::move(delta));
      }
      offset += utf16_units(chunk);
    }
  }
  return out;
}

std::optional<std::uint32_t> parse_sequence_cursor(std::string_view text) {
  std::string_view t = trim(text);
  if (!t.starts_with("seq:")) return std::nullopt;
  t.remove_prefix(4);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

std::string snapshot_version_text(const bj::object& projection) {
  const auto& events = projection.at("events").as_array();
  std::uint64_t last = 0;
  if (!events.empty()) last = events.back().at("sequence").to_number<std::uint64_t>();
  return fmt::format("{}:{}:{}", std::string_view(projection.at("threadId").as_string()),
                     std::string_view(projection.at("updatedAt").as_string()), last);
}

}  // namespace nuvra::domain::nuvra_link
