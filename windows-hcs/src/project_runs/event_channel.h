// The bounded queue of events between a run's guest session (on a worker thread) and its relay:
// a full queue makes the sender wait, a closed receiver makes its sends fail, and the receiving
// side can wait on it together with the pipe and the stop signal.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/wait.h"
#include "proto/sandbox_protocol.h"

namespace nuvra::sandbox_vm {

class EventChannel {
 public:
  explicit EventChannel(std::size_t capacity = 8) : capacity_(capacity) {}

  // Waits while the queue is full; false once the receiver has closed.
  bool send(proto::SandboxVmHelperEvent event);
  void close_sender();

  // Ready when an event waits or the sender has closed.
  platform::NativeHandle ready_handle() const { return ready_.handle(); }
  // An event, or nothing; `closed` tells whether nothing more will come.
  std::optional<proto::SandboxVmHelperEvent> try_receive(bool& closed);
  // Drops what is queued; later sends fail.
  void close_receiver();

 private:
  void update_ready();

  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::deque<proto::SandboxVmHelperEvent> queue_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  bool signaled_ = false;
  platform::WakeEvent ready_;
};

// The sending side; closing it (or dropping it) ends the stream.
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
  EventSender(EventSender&&) = default;
  EventSender& operator=(EventSender&&) = default;
  ~EventSender() {
    if (channel_) channel_->close_sender();
  }
  bool send(proto::SandboxVmHelperEvent event) { return channel_->send(std::move(event)); }

 private:
  std::shared_ptr<EventChannel> channel_;
};

}  // namespace nuvra::sandbox_vm
