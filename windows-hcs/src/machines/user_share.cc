/*
 * Starts two background threads: one serves the guest's share connection and leaves its outcome in
 * a shared slot, the other turns standard input into a cancellation flag. The slot is read only
 * after the share thread has been joined, so it needs no lock.
 */
#include "machines/user_share.h"

#include "platform/file_handle.h"
#include "user_share/share_session.h"

namespace nuvra::sandbox_vm {

UserShareThread::~UserShareThread() {
  // A default-constructed, moved-from or already joined handle stops here; its stop_ may be null.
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
  // Copied, because the lambda below takes the original and both sides need the flag.
  share.stop_ = stop;
  share.thread_ =
      std::thread([listener = std::move(listener), workspace = std::move(workspace),
                   stop = std::move(stop), command_timeout, outcome = share.outcome_]() mutable {
        // An exception leaving a thread function would end the whole process.
        try {
          *outcome = run_user_share_session(std::move(listener), workspace->node, *stop,
                                            command_timeout);
        } catch (...) {
          // A share that failed this way is reported with the general refusal.
          *outcome = refuse(kGeneralRefusal);
        }
      });
  return share;
}

void spawn_stdin_cancel_watcher(std::shared_ptr<std::atomic<bool>> cancel) {
  auto input = platform::FileHandle::standard_stream(0);
  std::thread([input = std::move(input), cancel = std::move(cancel)]() mutable {
    char byte;
    // An input that could not be opened skips the read and cancels at once.
    if (input) [[maybe_unused]]
      auto read = input->read_some(&byte, 1);
    cancel->store(true);
  }).detach();
}

}  // namespace nuvra::sandbox_vm
