// The worker's output: whole JSON-RPC lines on standard output from the loop and every prompt
// thread, the plain writer, the per-prompt writer that answers a prompt once, and the three
// message forms.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "runtime/nuvra_runtime/run_cancellation.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

inline constexpr std::string_view kModelRequestCancelled = "Nuvra Runtime model request cancelled";

// Where whole lines go. write_line gets one line with its "\n" and writes and flushes it under
// the sink's lock, so lines of different threads never interleave.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual Status write_line(std::string_view line) = 0;
};

// A file descriptor (standard output): write(2) until done; a closed pipe is an error
// (SIGPIPE must be ignored by the program).
class FdLineSink final : public LineSink {
 public:
  explicit FdLineSink(int fd) : fd_(fd) {}
  Status write_line(std::string_view line) override;

 private:
  int fd_;
  std::mutex mutex_;
};

// Lines kept in memory, for tests; fail_writes() makes every later write fail.
class MemoryLineSink final : public LineSink {
 public:
  Status write_line(std::string_view line) override;
  std::vector<std::string> lines() const;
  void fail_writes();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  bool failing_ = false;
};

// What the message writers write through: one JSON text, "\n" appended by the writer.
class RpcOutput {
 public:
  virtual ~RpcOutput() = default;
  virtual Status write_text(std::string_view bytes) = 0;
};

// The loop's writer (and the credential requests'): every line goes out.
class PlainWriter final : public RpcOutput {
 public:
  explicit PlainWriter(LineSink& sink) : sink_(sink) {}
  Status write_text(std::string_view bytes) override;

 private:
  LineSink& sink_;
  std::mutex mutex_;
  std::string pending_;
};

// One per prompt thread. Each complete line is checked, written and, when it is the prompt's
// final answer, marked answered, all under the RunCancellation lock that cancel() takes.
class PromptLineWriter final : public RpcOutput {
 public:
  PromptLineWriter(LineSink& sink, std::optional<boost::json::value> request_id,
                   RunCancellation cancellation)
      : sink_(sink), request_id_(std::move(request_id)), cancellation_(std::move(cancellation)) {}
  Status write_text(std::string_view bytes) override;

 private:
  Status write_one(std::string_view line);
  bool is_final_answer(std::string_view line) const;

  LineSink& sink_;
  std::optional<boost::json::value> request_id_;
  RunCancellation cancellation_;
  std::string pending_;
};

// Compact JSON text of `value` and a "\n".
std::string json_line(const boost::json::value& value);

// An absent id is written as null.
Status write_rpc_result(RpcOutput& out, const std::optional<boost::json::value>& id,
                        boost::json::value result);
Status write_rpc_error(RpcOutput& out, const std::optional<boost::json::value>& id,
                       std::int64_t code, std::string_view message);
Status write_rpc_notification(RpcOutput& out, std::string_view method, boost::json::value params);

// The agent_message_chunk update of session/update, optionally with a metadata object.
boost::json::value agent_message_chunk_params(std::string_view session_id, std::string_view text,
                                              const boost::json::value* metadata = nullptr);

}  // namespace nuvra::runtime::nuvra_runtime
