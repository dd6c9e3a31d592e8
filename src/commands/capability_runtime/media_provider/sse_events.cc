/*
 * Turns the text of a finished event stream into JSON values and finds the error message among
 * them. parse_sse_json_events cuts the body into blocks and passes each to sse_block_data for its
 * payload; codex_stream_error_message then scans the parsed events in order.
 */
#include "commands/capability_runtime/media_provider/sse_events.h"

#include <boost/json.hpp>

#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::media_provider {

namespace bj = boost::json;

namespace {

std::string sse_block_data(std::string_view block) {
  std::string joined;
  bool first = true;
  while (!block.empty()) {
    const auto end = block.find('\n');
    std::string_view line = block.substr(0, end);
    // At the last line end is npos, and end + 1 would wrap to 0 and hand back the same block
    // forever, so the block is emptied instead.
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 1);
    line = trim_start(line);
    if (!line.starts_with("data:")) continue;
    if (!first) joined.push_back('\n');
    joined.append(trim(line.substr(5)));
    first = false;
  }
  return std::string(trim(joined));
}

}  // namespace

std::vector<bj::value> parse_sse_json_events(std::string_view body) {
  std::string text(body);
  replace_all(text, "\r\n", "\n");
  std::vector<bj::value> events;
  std::string_view rest = text;
  while (true) {
    const auto end = rest.find("\n\n");
    const std::string data = sse_block_data(rest.substr(0, end));
    if (!data.empty() && data != "[DONE]") {
      if (auto value = json::parse(data)) events.push_back(std::move(*value));
    }
    // Checked only after the parse, so a last block without a closing blank line still counts.
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 2);
  }
  return events;
}

std::optional<std::string> codex_stream_error_message(const std::vector<bj::value>& events) {
  for (const bj::value& event : events) {
    const bj::object* object = event.if_object();
    if (!object) continue;
    const bj::value* type = object->if_contains("type");
    if (!type || !type->is_string()) continue;
    if (type->get_string() == "response.failed") {
      // The error message is preferred to the incomplete reason; with neither, a failed response
      // still yields the fixed text below.
      for (const char* pointer : {"/response/error/message", "/response/incomplete_details/reason"}) {
        std::error_code ec;
        if (const bj::value* m = event.find_pointer(pointer, ec); m && m->is_string()) {
          return std::string(m->get_string());
        }
      }
      return std::string("Codex response failed");
    }
    // An error event with neither string is passed over, and the scan goes on to the next event.
    if (type->get_string() == "error") {
      for (const char* key : {"message", "code"}) {
        if (const bj::value* v = object->if_contains(key); v && v->is_string()) {
          return "Codex error: " + std::string(v->get_string());
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace nuvra::commands::capability_runtime::media_provider
