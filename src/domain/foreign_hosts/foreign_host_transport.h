// The byte channel to a foreign host process, the host binding that opens it, and the line
// transport the Codex app-server wire runs over: one line per message, at most 65,536 bytes,
// usable for 15 seconds after it was opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/connection_actions/foreign_host_catalog.h"

namespace nuvra::platform {
class ChildProcess;
}

namespace nuvra::domain::foreign_hosts {

using connection_actions::ForeignHostFailure;
using connection_actions::ForeignHostResult;
using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kForeignHostLineLimit = 65536;
inline constexpr std::chrono::seconds kForeignHostTimeLimit{15};
inline constexpr std::string_view kTransportUnavailable =
    "Codex app-server process is unavailable.";

ForeignHostFailure session_unavailable();
ForeignHostFailure identity_mismatch();

// A byte stream to the host process; closed when released.
class ForeignHostChannel {
 public:
  virtual ~ForeignHostChannel() = default;
  // One byte, or none at the end of the stream; fails when nothing arrives by `deadline`.
  virtual std::expected<std::optional<char>, std::string> read_byte(Deadline deadline) = 0;
  virtual std::expected<void, std::string> write_all(std::string_view bytes, Deadline deadline) = 0;
  virtual std::expected<void, std::string> flush() = 0;
};

// A channel over two pipe ends, owning them and, when given, the process behind them (killed
// and reaped when the channel goes).
class PipeChannel : public ForeignHostChannel {
 public:
  PipeChannel(int read_fd, int write_fd, std::unique_ptr<platform::ChildProcess> process = nullptr);
  ~PipeChannel() override;
  PipeChannel(const PipeChannel&) = delete;
  PipeChannel& operator=(const PipeChannel&) = delete;
  std::expected<std::optional<char>, std::string> read_byte(Deadline deadline) override;
  std::expected<void, std::string> write_all(std::string_view bytes, Deadline deadline) override;
  std::expected<void, std::string> flush() override;

 private:
  int read_fd_;
  int write_fd_;
  std::unique_ptr<platform::ChildProcess> process_;
};

// What the session endpoint's binding says of its host.
struct ForeignHostIdentityRecord {
  std::string version;
  std::string endpoint_identity_digest;
  std::string host_identity_digest;
  friend bool operator==(const ForeignHostIdentityRecord&,
                         const ForeignHostIdentityRecord&) = default;
};

// A host binding granted by a session endpoint. What runs behind its channel is its business.
class ForeignHostBinding {
 public:
  virtual ~ForeignHostBinding() = default;
  virtual ForeignHostIdentityRecord identity() const = 0;
  virtual ForeignHostResult<std::unique_ptr<ForeignHostChannel>> open_channel() = 0;
};

// One line transport: the channel (none once shut down) and its deadline. Every failure
// carries "Codex app-server process is unavailable.".
class ForeignHostLineTransport {
 public:
  ForeignHostLineTransport(std::unique_ptr<ForeignHostChannel> channel, Deadline deadline);
  // The bytes must end with the line feed. `limit` is the caller's own deadline.
  ForeignHostResult<void> write_line(std::string_view bytes, Deadline limit);
  // A line without its line feed; none at the end of the stream between lines.
  ForeignHostResult<std::optional<std::string>> read_line(Deadline limit);
  ForeignHostResult<void> finish();
  ForeignHostResult<void> shut_down();
  Deadline deadline() const { return deadline_; }

 private:
  std::unique_ptr<ForeignHostChannel> channel_;
  Deadline deadline_;
};

}  // namespace nuvra::domain::foreign_hosts
