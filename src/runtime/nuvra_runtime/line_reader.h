// The worker's input side: bytes split into "\n"-ended lines, and each line trimmed, parsed
// and split into method, id and params. Kept apart from the loop so it can be fuzzed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// Collects bytes and hands back whole lines, "\n" included. What follows the last "\n" stays
// pending; at the end of input it is dropped unhandled.
class LineSplitter {
 public:
  void push(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete line, or nothing until more bytes arrive. A line that is not valid
  // UTF-8 is an error, as a read failure would be.
  Result<std::optional<std::string>> pop_line();
  bool has_partial() const { return start_ < buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

// Reads lines from a file descriptor (standard input). Nothing at the end of input, also when
// the input ends inside a line.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // A reader its owner can end: while no byte arrives, `stopped` is asked every `poll`, and
  // once it answers true the input counts as ended. A pipe that some other process keeps
  // open then cannot hold the reading thread past its owner's stop.
  LineReader(int fd, std::function<bool()> stopped,
             std::chrono::milliseconds poll = std::chrono::milliseconds(50))
      : fd_(fd), stopped_(std::move(stopped)), poll_(poll) {}
  Result<std::optional<std::string>> next_line();

 private:
  // False once the owner has stopped the reader.
  bool wait_readable();

  int fd_;
  std::function<bool()> stopped_;
  std::chrono::milliseconds poll_{0};
  LineSplitter splitter_;
  bool eof_ = false;
};

enum class LineKind { kBlank, kInvalidJson, kValue };

struct ParsedLine {
  LineKind kind = LineKind::kBlank;
  boost::json::value value;
};

// Trims white space and parses what is left as one JSON value.
ParsedLine parse_line(std::string_view line);

// One JSON-RPC message: `method` when it is a string (else empty), `id` when present (a null
// id counts), `params` (null when absent). A value that is not an object has none of them.
struct IncomingMessage {
  std::string method;
  std::optional<boost::json::value> id;
  boost::json::value params;
  // No `method` member but a `result` or an `error`: an answer to a request, which is never
  // answered itself.
  bool response = false;
};

IncomingMessage split_message(const boost::json::value& value);

// Splits `bytes` into lines and takes each through parse_line and split_message, as the loop
// does; stops at the first line that is not valid UTF-8. For the fuzz target and its test.
void drive_line_reader(std::string_view bytes);

}  // namespace nuvra::runtime::nuvra_runtime
