// Stream events for the phone.
#include "domain/nuvra_link/phone_stream_events.h"

#include <charconv>
#include <limits>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/nuvra_link/phone_vocabulary.h"
#include "utils/text.h"

namespace nuvra::domain::nuvra_link {

namespace {

namespace bj = boost::json;

const bj::value* at_pointer(const bj::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  const bj::value* found = value.find_pointer(pointer, ec);
  return ec ? nullptr : found;
}

std::optional<std::string> text_at(const bj::value& value, std::string_view pointer) {
  const bj::value* found = at_pointer(value, pointer);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

// The frame's payload value first, then the payload's own top-level key.
std::optional<std::string> frame_text(const bj::value& payload, std::string_view key) {
  if (auto v = text_at(payload, fmt::format("/streamFrame/payload/{}", key))) return v;
  if (payload.is_object()) return text_at(payload, fmt::format("/{}", key));
  return std::nullopt;
}

bj::object header(std::string_view type, std::string id, std::string time, std::string thread,
                  std::uint32_t sequence) {
  return bj::object{{"type", type},         {"id", std::move(id)},         {"createdAt", time},
                    {"threadId", std::move(thread)}, {"runId", nullptr}, {"sequence", sequence},
                    {"emittedAt", time},    {"display", "inline"}};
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

}  // namespace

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
      bj::object started = header("message_started", fmt::format("stream_{}_started", id80), time,
                                  thread, base);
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
