// The helper's side of the VM while the command runs: the workspace share listener for the VM
// and the thread that takes the guest's share connection and holds it until told to stop, and
// the standard-input watcher that turns any byte, the end of input or a read failure into a
// cancellation.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "machines/machine_store.h"
#include "platform/hyperv_socket.h"
#include "session_transport/transport.h"

namespace nuvra::sandbox_vm {

class UserShareThread {
 public:
  UserShareThread() = default;
  UserShareThread(UserShareThread&&) = default;
  UserShareThread& operator=(UserShareThread&&) = default;
  ~UserShareThread();
  // The thread's outcome; nothing more is served after it. Dropping the thread without a join
  // sets its stop flag first, so an early end of the helper never waits on the share.
  IoStatus join();

 private:
  friend UserShareThread spawn_user_share_thread(platform::HvListener,
                                                 std::shared_ptr<WorkspaceRoot>,
                                                 std::shared_ptr<std::atomic<bool>>,
                                                 std::chrono::milliseconds);
  std::thread thread_;
  std::shared_ptr<IoStatus> outcome_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// The share thread: run_user_share_session with the workspace root; its outcome is taken by
// join.
UserShareThread spawn_user_share_thread(platform::HvListener listener,
                                        std::shared_ptr<WorkspaceRoot> workspace,
                                        std::shared_ptr<std::atomic<bool>> stop,
                                        std::chrono::milliseconds command_timeout);

// A detached thread: one byte, the end or a failure on standard input sets `cancel`.
void spawn_stdin_cancel_watcher(std::shared_ptr<std::atomic<bool>> cancel);

}  // namespace nuvra::sandbox_vm
