#include "machines/user_share.h"

#include "platform/file_handle.h"
#include "user_share/share_session.h"

namespace nuvra::sandbox_vm {

namespace {
constexpr std::uint32_t kWsaWouldBlock = 10035;
}  // namespace

IoResult<platform::HvListener> listen_user_share(const Uuid& runtime_id) {
  return platform::HvListener::bind_listen({runtime_id.text(), std::string(kWorkspaceShareService)},
                                           1);
}

namespace {
void serve_share(platform::HvListener& listener, const std::shared_ptr<WorkspaceRoot>& workspace,
                 const std::shared_ptr<std::atomic<bool>>& stop,
                 std::chrono::milliseconds command_timeout, IoStatus& outcome);
}  // namespace

UserShareThread::~UserShareThread() {
  if (!thread_.joinable()) return;
  stop_->store(true);
  thread_.join();
}

IoStatus UserShareThread::join() {
  if (thread_.joinable()) thread_.join();
  if (!outcome_) return platform::io_ok();
  return *outcome_;
}

UserShareThread spawn_user_share_thread(platform::HvListener listener,
                                        std::shared_ptr<WorkspaceRoot> workspace,
                                        std::shared_ptr<std::atomic<bool>> stop,
                                        std::chrono::milliseconds command_timeout) {
  UserShareThread share;
  share.outcome_ = std::make_shared<IoStatus>(platform::io_ok());
  share.stop_ = stop;
  share.thread_ =
      std::thread([listener = std::move(listener), workspace = std::move(workspace),
                   stop = std::move(stop), command_timeout, outcome = share.outcome_]() mutable {
        try {
          serve_share(listener, workspace, stop, command_timeout, *outcome);
        } catch (...) {
          // A share that failed this way is reported with the general refusal.
          *outcome = refuse(kGeneralRefusal);
        }
      });
  return share;
}

namespace {
void serve_share(platform::HvListener& listener, const std::shared_ptr<WorkspaceRoot>& workspace,
                 const std::shared_ptr<std::atomic<bool>>& stop,
                 std::chrono::milliseconds command_timeout, IoStatus& outcome) {
  const auto accept_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  std::optional<platform::StreamSocket> guest;
  while (!guest) {
    if (stop->load()) return;
    auto accepted = listener.try_accept();
    if (!accepted) {
      outcome = std::unexpected(accepted.error());
      return;
    }
    if (*accepted) {
      guest = std::move(**accepted);
      break;
    }
    if (std::chrono::steady_clock::now() >= accept_deadline) {
      outcome = platform::io_fail(IoError::os(kWsaWouldBlock));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // The guest cannot come back: the listener is gone once it has connected.
  listener.close();
  outcome = serve_share_connection(std::move(*guest), workspace->node, *stop, command_timeout);
}
}  // namespace

void spawn_stdin_cancel_watcher(std::shared_ptr<std::atomic<bool>> cancel) {
  auto input = platform::FileHandle::standard_stream(0);
  std::thread([input = std::move(input), cancel = std::move(cancel)]() mutable {
    char byte;
    if (input) [[maybe_unused]]
      auto read = input->read_some(&byte, 1);
    cancel->store(true);
  }).detach();
}

}  // namespace nuvra::sandbox_vm
