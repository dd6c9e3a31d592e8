// The process-wide registry of running command, shell and analysis runs by request id, so
// that one cancel stops any of them.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::domain::command_runs {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Held by the run that registered; dropping it removes the entry.
class CommandCancellation {
 public:
  CommandCancellation(std::string request_id, CancelFlag flag)
      : request_id_(std::move(request_id)), flag_(std::move(flag)) {}
  CommandCancellation(CommandCancellation&& other) noexcept;
  CommandCancellation& operator=(CommandCancellation&&) = delete;
  CommandCancellation(const CommandCancellation&) = delete;
  ~CommandCancellation();

  const std::string& request_id() const { return request_id_; }
  const CancelFlag& flag() const { return flag_; }

 private:
  std::string request_id_;
  CancelFlag flag_;
};

// "command_request_id_required" for a blank id, "command_request_already_active" while the
// trimmed id is registered.
Result<CommandCancellation> register_command_cancellation(std::string_view request_id);
// True when a run of the trimmed id was found and flagged; never waits for it to stop.
Result<bool> cancel_command_request(std::string_view request_id);

}  // namespace nuvra::domain::command_runs
