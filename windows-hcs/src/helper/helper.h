// The helper mode: started by the desktop for one project command, it checks the setup request
// against the signed project profile, connects to the owner's service, serves the workspace
// share to the VM, relays the service's events and turns its result into the closing events
// and the exit status. The project setup checks and the capability record here are the ones
// the service repeats under the client's identity.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "machines/machine_store.h"
#include "machines/signed_image.h"
#include "platform/file_handle.h"
#include "proto/sandbox_protocol.h"
#include "service_profile/service_profile.h"
#include "session_transport/transport.h"

namespace nuvra::sandbox_vm {

inline constexpr std::size_t kOutputChunkBytes = 16'384;

// {"sid": the owner SID, "machine": true, "chatEgress": true}.
IoResult<boost::json::object> service_capabilities();

struct ProjectSetupCheck {
  boost::json::object request;  // canonical, with "kind"
  boost::json::object profile;  // {"store", "identity", "volumeImage"}
  bool desktop_store = false;
};
IoResult<ProjectSetupCheck> check_project_setup_request(std::string_view frame,
                                                        const boost::json::object& capabilities);
IoResult<std::shared_ptr<WorkspaceRoot>> open_project_workspace(const boost::json::object& request);
IoResult<BootAttachments> open_boot_image(const boost::json::object& profile,
                                          std::uint64_t minimum_release_sequence,
                                          bool desktop_store);

// Standard output for the run's event frames, held by one writer at a time.
class HelperOutput {
 public:
  explicit HelperOutput(platform::FileHandle out) : out_(std::move(out)) {}
  std::mutex& lock() { return mutex_; }
  platform::FileHandle& handle() { return out_; }

 private:
  std::mutex mutex_;
  platform::FileHandle out_;
};

IoStatus write_helper_event(HelperOutput& out, const proto::SandboxVmHelperEvent& event);

// Reads of the service pipe through a buffer; bytes already buffered count as waiting.
class BufferedPipe {
 public:
  explicit BufferedPipe(StreamSocket& pipe) : pipe_(pipe) {}
  IoResult<std::size_t> available();
  IoStatus read_exact(char* out, std::size_t size);
  // One byte, or nothing at the end of the stream.
  IoResult<std::optional<char>> read_byte();
  // Waits at most `limit` for bytes to arrive.
  void wait_readable(std::chrono::milliseconds limit);
  StreamSocket& socket() { return pipe_; }

 private:
  static constexpr std::size_t kBufferSize = 65'536;
  IoResult<std::size_t> fill();
  StreamSocket& pipe_;
  std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

// Byte 5, then events until the result frame, whose JSON it returns; a set `cancel` flag sends
// the byte 6 once.
IoResult<boost::json::value> relay_service_events(BufferedPipe& pipe, HelperOutput& out,
                                                  const std::shared_ptr<std::atomic<bool>>& cancel);

// The text cut into pieces of at most 16,384 bytes, never inside a UTF-8 character.
std::vector<std::string_view> output_chunks(std::string_view text);

// The "--minimum-release-sequence" value of the helper's arguments.
IoResult<std::uint64_t> minimum_release_sequence(const std::vector<std::string>& args);

// The helper mode; `args` are the arguments after the program path.
IoStatus run_sandbox_helper(const std::vector<std::string>& args);

}  // namespace nuvra::sandbox_vm
