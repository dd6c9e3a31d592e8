// Line splitting, UTF-8 check and message split of the worker's input.
#include "runtime/nuvra_runtime/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include "platform/wait.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {

namespace bj = boost::json;

// Turns a byte stream into checked lines and a line into the parts of a JSON-RPC message.
// next_line() drains pop_line() before it waits or reads again, so lines that are already buffered
// come out first. `start_` marks how much of the buffer was handed out. parse_line() and
// split_message() keep no state, and drive_line_reader() chains them over bytes in memory.
Result<std::optional<std::string>> LineSplitter::pop_line() {
  const std::size_t nl = buffer_.find('\n', start_);
  if (nl == std::string::npos) {
    // Keep the buffer from growing by the lines already handed out.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    return std::optional<std::string>();
  }
  std::string line = buffer_.substr(start_, nl + 1 - start_);
  // Moved on before the UTF-8 check, so a refused line is consumed and the next call goes on
  // behind it.
  start_ = nl + 1;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  if (!is_valid_utf8(line)) return fail(std::string(kInvalidUtf8));
  return std::optional<std::string>(std::move(line));
}

bool LineReader::wait_readable() {
  if (!stopped_) return true;
  // The stop is asked before each wait, so once it is set, bytes still in the pipe are left
  // unread.
  while (!stopped_()) {
    // Hang-up and errors count as ready: the read reports them as the end or a failure.
    if (platform::wait_any(std::span(&fd_, 1), platform::deadline_after(poll_))) return true;
  }
  return false;
}

Result<std::optional<std::string>> LineReader::next_line() {
  char chunk[64 * 1024];
  while (true) {
    NUVRA_TRY_LET(auto line, splitter_.pop_line());
    if (line || eof_) return line;
    if (!wait_readable()) {
      // The next turn finds no whole line and returns nothing; with `eof_` set, later calls do not
      // touch the descriptor again.
      eof_ = true;
      continue;
    }
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because later library calls may overwrite errno.
      const int code = errno;
      return fail("{} (os error {})", std::strerror(code), code);
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    splitter_.push(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

ParsedLine parse_line(std::string_view line) {
  const std::string_view trimmed = trim(line);
  if (trimmed.empty()) return {};
  auto value = json::parse(trimmed);
  if (!value) return {LineKind::kInvalidJson, nullptr};
  return {LineKind::kValue, std::move(*value)};
}

IncomingMessage split_message(const bj::value& value) {
  IncomingMessage message;
  message.params = nullptr;
  if (!value.is_object()) return message;
  const bj::object& obj = value.as_object();
  if (const bj::value* m = obj.if_contains("method"); m != nullptr && m->is_string()) {
    message.method = std::string(m->as_string());
  }
  if (const bj::value* id = obj.if_contains("id")) message.id = *id;
  if (const bj::value* p = obj.if_contains("params")) message.params = *p;
  // Tests the presence of the members and not their values: {"id":1,"result":null} is a response.
  message.response = !obj.contains("method") && (obj.contains("result") || obj.contains("error"));
  return message;
}

void drive_line_reader(std::string_view bytes) {
  LineSplitter splitter;
  splitter.push(bytes);
  while (true) {
    auto line = splitter.pop_line();
    // Ends on a UTF-8 error as well as when no whole line is left.
    if (!line || !*line) return;
    const ParsedLine parsed = parse_line(**line);
    if (parsed.kind == LineKind::kValue) (void)split_message(parsed.value);
  }
}

}  // namespace nuvra::runtime::nuvra_runtime
