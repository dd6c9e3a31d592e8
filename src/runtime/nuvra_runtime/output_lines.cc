// Worker output lines: the sinks, the two writers and the three JSON-RPC message forms.
#include "runtime/nuvra_runtime/output_lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::runtime::nuvra_runtime {

namespace bj = boost::json;

// The sink's lock is held until the whole line is out, so a line that needs several write calls
// still can't be split by another thread's line.
Status FdLineSink::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // write(2) may take only part of the range: with 10 bytes left and n = 4, p moves on by 4 and
    // the next call offers the other 6.
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      // A signal that arrives before any byte was taken consumed nothing, so the same range is
      // offered again.
      if (errno == EINTR) continue;
      // errno is copied first because the calls that build the message may change it.
      const int code = errno;
      return fail("{} (os error {})", std::strerror(code), code);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return ok();
}

Status MemoryLineSink::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  // The same text FdLineSink builds for EPIPE on Linux, so tests see what a closed pipe gives.
  if (failing_) return fail("Broken pipe (os error 32)");
  lines_.emplace_back(line);
  return ok();
}

std::vector<std::string> MemoryLineSink::lines() const {
  std::lock_guard lock(mutex_);
  // A copy taken under the lock: the caller can walk it while other threads go on writing.
  return lines_;
}

void MemoryLineSink::fail_writes() {
  std::lock_guard lock(mutex_);
  failing_ = true;
}

Status PlainWriter::write_text(std::string_view bytes) {
  // This lock guards pending_; the sink has its own. The message writers below pass a whole line
  // in each call, so text of two threads doesn't meet inside the buffer.
  std::lock_guard lock(mutex_);
  pending_.append(bytes);
  std::size_t start = 0;
  Status status = ok();
  // With "a\nb\nc" pending, "a\n" and "b\n" go out, start ends at 4 and "c" waits for a later call
  // to finish it.
  for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    status = sink_.write_line(std::string_view(pending_).substr(start, nl + 1 - start));
    if (!status) break;
  }
  // After a failed write the whole buffer is dropped, lines not yet tried included, so the next
  // call doesn't send old text again.
  pending_.erase(0, status ? start : pending_.size());
  return status;
}

// Cuts lines as PlainWriter does but takes no lock for pending_, so one writer must stay with one
// thread.
Status PromptLineWriter::write_text(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t start = 0;
  Status status = ok();
  for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    status = write_one(std::string_view(pending_).substr(start, nl + 1 - start));
    if (!status) break;
  }
  pending_.erase(0, status ? start : pending_.size());
  return status;
}

bool PromptLineWriter::is_final_answer(std::string_view line) const {
  // Without a request id no line counts as the answer, not even one whose id is null.
  if (!request_id_) return false;
  // Outside a JSON string the text `"id"` is only ever the key, and inside one every quote is
  // escaped: a line without it (every streamed notification) is no answer, unparsed.
  if (line.find("\"id\"") == std::string_view::npos) return false;
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return false;
  const bj::object& obj = parsed->as_object();
  const bj::value* id = obj.if_contains("id");
  // The id must match in kind as well as value: neither "7" nor 7.0 answers a request with id 7.
  if (id == nullptr || *id != *request_id_) return false;
  // A line with a method is a request or notification, even if it also carries a result.
  if (obj.contains("method")) return false;
  return obj.contains("result") || obj.contains("error");
}

// Check, write and mark form one step under the lock. A cancel therefore comes either before the
// line, which is then refused, or after it has been written and marked.
Status PromptLineWriter::write_one(std::string_view line) {
  return cancellation_.with_lock([&](bool& stop_requested, bool& answered) -> Status {
    if (stop_requested) return fail(std::string(kModelRequestCancelled));
    const bool final_answer = is_final_answer(line);
    NUVRA_TRY(sink_.write_line(line));
    // Set only once the sink has taken the line; a failed write returns above and leaves the
    // prompt unanswered.
    if (final_answer) answered = true;
    return ok();
  });
}

// JSON escapes newlines inside strings, so in compact text the added one is the only raw newline
// and the writers can cut on it.
std::string json_line(const bj::value& value) {
  std::string text = json::write(value);
  text.push_back('\n');
  return text;
}

namespace {

Status write_message(RpcOutput& out, bj::object message) {
  return out.write_text(json_line(bj::value(std::move(message))));
}

bj::value id_or_null(const std::optional<bj::value>& id) { return id ? *id : bj::value(nullptr); }

}  // namespace

Status write_rpc_result(RpcOutput& out, const std::optional<bj::value>& id, bj::value result) {
  bj::object message;
  message["jsonrpc"] = "2.0";
  message["id"] = id_or_null(id);
  message["result"] = std::move(result);
  return write_message(out, std::move(message));
}

Status write_rpc_error(RpcOutput& out, const std::optional<bj::value>& id, std::int64_t code,
                       std::string_view message_text) {
  bj::object error;
  error["code"] = code;
  error["message"] = message_text;
  bj::object message;
  message["jsonrpc"] = "2.0";
  message["id"] = id_or_null(id);
  message["error"] = std::move(error);
  return write_message(out, std::move(message));
}

// Carries no top-level id, so it never ends a prompt. If params hold an "id" key, is_final_answer
// parses the line and then finds no id in the outer object.
Status write_rpc_notification(RpcOutput& out, std::string_view method, bj::value params) {
  bj::object message;
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = std::move(params);
  return write_message(out, std::move(message));
}

bj::value agent_message_chunk_params(std::string_view session_id, std::string_view text,
                                     const bj::value* metadata) {
  bj::object content;
  content["type"] = "text";
  content["text"] = text;
  bj::object update;
  update["sessionUpdate"] = "agent_message_chunk";
  update["content"] = std::move(content);
  // Metadata sits beside content in the update; with a null pointer the member is left out rather
  // than written as null.
  if (metadata != nullptr) update["metadata"] = *metadata;
  bj::object params;
  params["sessionId"] = session_id;
  params["update"] = std::move(update);
  return params;
}

}  // namespace nuvra::runtime::nuvra_runtime
