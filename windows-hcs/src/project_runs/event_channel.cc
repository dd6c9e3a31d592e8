/*
 * Passes events from one side to the other under a single mutex, with a condition variable for a
 * waiting sender and an event handle for the receiver. Each change to the queue or to the sender's
 * end is followed by update_ready under the same lock, except in close_receiver.
 */
#include "project_runs/event_channel.h"

namespace nuvra::sandbox_vm {

// The handle changes only when readiness does: a busy stream costs no system call per event.
void EventChannel::update_ready() {
  const bool ready = !queue_.empty() || sender_closed_;
  if (ready == signaled_) return;
  signaled_ = ready;
  if (ready) {
    ready_.set();
  } else {
    ready_.reset();
  }
}

bool EventChannel::send(proto::SandboxVmHelperEvent event) {
  std::unique_lock lock(mutex_);
  not_full_.wait(lock, [&] { return receiver_closed_ || queue_.size() < capacity_; });
  if (receiver_closed_) return false;
  queue_.push_back(std::move(event));
  update_ready();
  return true;
}

void EventChannel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_closed_ = true;
  update_ready();
}

std::optional<proto::SandboxVmHelperEvent> EventChannel::try_receive(bool& closed) {
  std::lock_guard lock(mutex_);
  closed = false;
  if (queue_.empty()) {
    // Closing is reported only once the queue is empty, so events sent before it still arrive.
    closed = sender_closed_;
    update_ready();
    return std::nullopt;
  }
  auto event = std::move(queue_.front());
  queue_.pop_front();
  update_ready();
  not_full_.notify_one();
  return event;
}

void EventChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  queue_.clear();
  // Wakes every waiting sender, since none will get a free place.
  not_full_.notify_all();
}

}  // namespace nuvra::sandbox_vm
